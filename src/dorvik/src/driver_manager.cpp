/*
 * Keeps drivers in a map from id to owning pointer and passes calls on to them. A driver enters
 * only after its init succeeded, and leaves either by being destroyed here or by being handed to
 * the caller. Configuring several drivers runs one task per entry against a shared time budget.
 */
#include "driver_manager.h"

#include <future>
#include <stdexcept>

#include "utility/log.h"

namespace dorvik {

namespace {

constexpr std::chrono::seconds kMinimumReconnectTimeout{30};

}  // namespace

DriverManager::DriverManager() : next_id(1) {}

// A moved-from map has unspecified contents, hence the explicit clear. The factory holds no state,
// so it is not moved. Ids are unique within one manager only.
DriverManager::DriverManager(DriverManager&& other) noexcept
    : next_id(other.next_id), drivers(std::move(other.drivers)) {
  other.drivers.clear();
}

DriverManager& DriverManager::operator=(DriverManager&& other) noexcept {
  // Without this check, self-assignment would destroy the manager's own drivers in clear().
  if (this != &other) {
    clear();
    drivers = std::move(other.drivers);
    other.drivers.clear();
    next_id = other.next_id;
  }
  return *this;
}

DriverManager::~DriverManager() { clear(); }

unsigned DriverManager::add_driver(const std::string& type, const Json::Value& settings) {
  return add_created_driver(factory.create(type), type, settings);
}

unsigned DriverManager::add_created_driver(std::unique_ptr<ConnectionDriver> driver, const std::string& type,
                                           const Json::Value& settings) {
  // Init comes before the id is taken, so a failure uses up no number: after id 1 and a failed
  // attempt, the next driver gets 2. The rejected driver is destroyed as the exception leaves.
  if (!driver->init(settings)) throw std::invalid_argument("Error initializing driver of type: " + type);
  const unsigned id = next_id++;
  // Must come before the emplace, which empties the driver pointer.
  LOG_INFO("Added driver {} with id {} and type {}", driver->name(), id, driver->get_type());
  drivers.emplace(id, std::move(driver));
  return id;
}

ConnectionDriver& DriverManager::at(const unsigned& id) const {
  const auto found = drivers.find(id);
  if (found == drivers.end()) throw std::out_of_range("No driver with id " + std::to_string(id));
  return *found->second;
}

bool DriverManager::contains(const unsigned& id) const { return drivers.count(id) != 0; }

bool DriverManager::configure(const unsigned& id, const Json::Value& settings) const {
  return at(id).configure(settings);
}

bool DriverManager::configure_many(const std::vector<std::pair<unsigned, Json::Value>>& settings,
                                   const std::chrono::milliseconds& timeout,
                                   std::chrono::seconds& reconnect_timeout) const {
  reconnect_timeout = kMinimumReconnectTimeout;
  // Destroying a future of std::async waits for its task, so this returns only after every
  // configure call it started has ended, however long that takes; the budget decides the result.
  std::vector<std::future<bool>> tasks;
  tasks.reserve(settings.size());
  for (const auto& [id, document] : settings) {
    // An id that is not held adds nothing here, yet its task still starts and ends with the
    // exception from at(). Drivers asking for 20 s and 45 s give 45 s; 20 s alone gives 30 s.
    if (const auto found = drivers.find(id); found != drivers.end())
      reconnect_timeout = std::max(reconnect_timeout, found->second->get_reconnect_timeout());
    try {
      // Each task owns copies of its id and document, so it does not depend on the loop variables.
      tasks.push_back(std::async(std::launch::async,
                                 [this, id = id, document = document] { return configure(id, document); }));
    } catch (const std::exception& e) {
      LOG_ERROR("Could not start configuring driver {}: {}", id, e.what());
    }
  }

  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds remaining = timeout;
  bool any_finished = false;
  for (std::future<bool>& task : tasks) {
    // A result, a false or an exception all count as finished; none of them is read.
    if (task.wait_for(remaining) == std::future_status::ready) any_finished = true;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The budget is shared: with 1000 ms and a first wait of 700 ms, the second task gets 300 ms.
    // Once it is used up, each later task still gets 1 ms, so finished ones are counted.
    remaining = timeout - elapsed;
    if (remaining <= std::chrono::milliseconds::zero()) remaining = std::chrono::milliseconds(1);
  }
  return any_finished;
}

std::size_t DriverManager::erase(const unsigned& id) {
  // Out of the map first, destroyed after: the map never holds a driver being destroyed.
  auto node = drivers.extract(id);
  return node.empty() ? 0 : 1;
}

std::vector<unsigned> DriverManager::ids() const {
  std::vector<unsigned> result;
  result.reserve(drivers.size());
  for (const auto& [id, driver] : drivers) result.push_back(id);
  return result;
}

void DriverManager::stop() const {
  // One driver's failure must not leave the others running.
  for (const auto& [id, driver] : drivers) {
    try {
      driver->stop();
    } catch (const std::exception& e) {
      LOG_ERROR("Stopping driver {} failed: {}", id, e.what());
    }
  }
}

void DriverManager::clear() {
  // The map is already empty while the destructors run, as in erase.
  std::unordered_map<unsigned, std::unique_ptr<ConnectionDriver>> held;
  held.swap(drivers);
  held.clear();
}

std::unique_ptr<ConnectionDriver> DriverManager::take(const unsigned& id) {
  auto node = drivers.extract(id);
  if (node.empty()) return nullptr;
  return std::move(node.mapped());
}

std::vector<std::unique_ptr<ConnectionDriver>> DriverManager::take_all() {
  std::vector<std::unique_ptr<ConnectionDriver>> taken;
  // Reserving first means that running out of memory fails before any driver has been moved.
  taken.reserve(drivers.size());
  for (auto& [id, driver] : drivers) taken.push_back(std::move(driver));
  // Until this line the map holds null pointers, which at() and stop() would dereference.
  drivers.clear();
  return taken;
}

}  // namespace dorvik
