#include "ps_mpu5/ps_mpu5_driver.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "driver_creators.h"
#include "driver_keys.h"
#include "driver_templates.h"
#include "settings_schema_keys.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/utility.h"

namespace ps_mpu5 {

const std::string ConnectionDriverPsMpu5::type_name = driver_templates::ps_mpu5().type_name;
const std::string ConnectionDriverPsMpu5::settings_template = driver_templates::ps_mpu5().settings_template;
const std::string ConnectionDriverPsMpu5::defaults_template = driver_templates::ps_mpu5().defaults_template;

namespace {

// The first entry of that name wins; a missing key and an empty value look the same to the caller.
std::string setting_text(const Settings& settings, const std::string& key) {
  for (const auto& [name, value] : settings)
    if (name == key) return value;
  return std::string();
}

// A radio value for the settings list: the number at the start of its text (a text the radio
// did not return counts as empty). One that cannot be read leaves its entries out, with a word.
template <typename Number>
std::optional<Number> radio_number(const Settings& settings, const std::string& key) {
  const std::string text = setting_text(settings, key);
  std::optional<Number> value;
  if constexpr (std::is_integral_v<Number>)
    value = message::leading_int(text);
  else
    value = message::leading_float(text);
  if (!value)
    LOG_WARN("Radio value of \"{}\" is not a number (\"{}\"); left out of the settings list", key,
             cut_for_log(text));
  return value;
}

// A value not in the list gives the list's size, one past the last valid index: in 5, 10, 20 the
// value 10 gives 1 and 7 gives 3.
template <typename List, typename Value>
int index_of(const List& list, const Value& value) {
  return static_cast<int>(std::find(list.begin(), list.end(), value) - list.begin());
}

// Values go out as numbers and labels as text, in the same order, so one index serves both: 20
// becomes 20 and "20 MHz".
Json::Value mhz_entry(const std::string& name, const std::string& description, const std::vector<int>& list,
                      int current) {
  Json::Value entry(Json::objectValue);
  entry[settings_schema_keys::name] = name;
  entry[settings_schema_keys::description] = description;
  Json::Value values(Json::arrayValue);
  Json::Value labels(Json::arrayValue);
  for (int item : list) {
    values.append(static_cast<Json::UInt>(item));
    labels.append(std::to_string(item) + " MHz");
  }
  entry[settings_schema_keys::values] = values;
  entry[settings_schema_keys::labels] = labels;
  entry[settings_schema_keys::index] = index_of(list, current);
  return entry;
}

// The text of a setting for the radio; empty for a value that cannot be one (logged).
std::optional<std::string> radio_text(const std::string& key, const Json::Value& value) {
  // A null counts as unusable here, before any conversion is tried.
  auto text = value.isNull() ? std::nullopt : message::scalar_text(value);
  if (!text) LOG_WARN("Setting \"{}\" is not a text or number; not sent to the radio", key);
  return text;
}

}  // namespace

// The state pointer refers to a member of this same object, so a copied or moved instance would
// still point into the old one. The initial state is set directly, without its onEnter.
ConnectionStates::ConnectionStates(PsMpu5Context& context, std::chrono::nanoseconds waiting_delay)
    : disconnected_state(context),
      connected_state(context),
      waiting_state(waiting_delay),
      state(&disconnected_state) {}

void ConnectionStates::go_to(StateId next) {
  // Going to the state already held does nothing: onEnter does not run again and a waiting delay
  // under way is not restarted.
  if (next == current()) return;
  switch (next) {
    case StateId::disconnected:
      state = &disconnected_state;
      disconnected_state.onEnter();
      break;
    case StateId::connected:
      state = &connected_state;
      break;
    case StateId::waiting:
      // Armed before it becomes current, so the state never receives an event with the delay of an
      // earlier wait.
      waiting_state.arm();
      state = &waiting_state;
      break;
  }
}

ConnectionDriverPsMpu5::ConnectionDriverPsMpu5() : ConnectionDriverPsMpu5(Timing{}) {}

ConnectionDriverPsMpu5::ConnectionDriverPsMpu5(const Timing& timing)
    : timing(timing),
      configurable_settings{driver_keys::channel, driver_keys::bandwidth, driver_keys::tx_power,
                            driver_keys::encryption_key},
      websocket_client(
          std::make_unique<net::SecureWebsocket>(timing.websocket_timeout, timing.websocket_idle_timeout)),
      states(*this, timing.waiting_delay) {}

ConnectionDriverPsMpu5::~ConnectionDriverPsMpu5() { shutdown(); }

ConnectionDriverPsMpu5::StateLock::StateLock(ConnectionDriverPsMpu5& driver)
    : driver(driver), lock(driver.state_lock) {
  driver.state_lock_owner = std::this_thread::get_id();
}

ConnectionDriverPsMpu5::StateLock::~StateLock() { driver.state_lock_owner = std::thread::id(); }

bool ConnectionDriverPsMpu5::holds_state_lock() const {
  return state_lock_owner.load() == std::this_thread::get_id();
}

void ConnectionDriverPsMpu5::shutdown() {
  if (shut_down) return;
  shut_down = true;
  // The worker may hold state_lock across a read from a radio that no longer answers, or across
  // a connection attempt: end that first, so the Close below need not wait out its deadline.
  stopping = true;
  websocket_client->cancel();
  try {
    StateLock lock(*this);
    event::Close close;
    states.deliver(close);
  } catch (const std::exception& error) {
    LOG_ERROR("Exception in destructor: {}", error.what());
  }
  try {
    stop_signal.set_value();
  } catch (const std::future_error&) {
    // Fulfilled already.
  }
  if (!worker_thread.joinable()) return;
  if (worker_thread.get_id() == std::this_thread::get_id()) {
    LOG_ERROR("PsMpu5 driver destroyed on its own worker thread");
    worker_thread.detach();
    return;
  }
  worker_thread.join();
}

bool ConnectionDriverPsMpu5::init(const Json::Value& settings) {
  if (!ConnectionDriver::init(settings)) return false;
  if (get_ip().empty()) set_ip(default_ip);
  // Applied before the worker starts, so that its first connection attempt already has the
  // credentials.
  apply_radio_access(settings);
  // A running worker reads the address anew in each cycle, so a changed one is used at its next
  // connection attempt.
  if (worker_thread.joinable()) {
    LOG_WARN("Init: the worker of driver {} runs already; only the settings were replaced", name());
    return true;
  }
  // A promise hands out its future only once, so a worker start needs a fresh one.
  stop_signal = std::promise<void>();
  worker_thread = std::thread(&ConnectionDriverPsMpu5::worker, this, stop_signal.get_future());
  return true;
}

void ConnectionDriverPsMpu5::apply_radio_access(const Json::Value& settings) {
  if (!settings.isObject()) return;
  Credentials credentials;
  std::optional<std::string> token;
  auto read = [&settings](const std::string& key, std::optional<std::string>& out) {
    const Json::Value* value = settings.find(key.data(), key.data() + key.size());
    if (value != nullptr) out = radio_text(key, *value);
  };
  read(driver_keys::username, credentials.username);
  read(driver_keys::password, credentials.password);
  read(message::kTokenSetting, token);
  if (!credentials.username && !credentials.password && !token) return;
  StateLock lock(*this);
  states.connected().set_credentials(credentials);
  if (token) states.connected().set_token(*token);
}

bool ConnectionDriverPsMpu5::configure(const Json::Value& settings) {
  if (!ConnectionDriver::configure(settings)) return false;
  // Credentials count even while not connected: the next session logs in with them.
  apply_radio_access(settings);
  if (!is_connected()) return false;
  if (get_ip().empty()) set_ip(default_ip);

  Request request;
  request.command = Command::set;
  if (settings.isObject()) {
    Json::Value copy = settings;
    auto take = [&copy](const std::string& key, std::optional<std::string>& out) {
      if (!copy.isMember(key)) return;
      out = radio_text(key, copy[key]);
      copy.removeMember(key);
    };
    take(driver_keys::username, request.username);
    take(driver_keys::password, request.password);
    for (const std::string& key : copy.getMemberNames()) {
      if (configurable_settings.count(key) == 0) continue;
      if (auto text = radio_text(key, copy[key])) request.settings.emplace_back(key, std::move(*text));
    }
  }
  {
    StateLock lock(*this);
    dispatch(request);
  }
  if (!request.error.empty()) {
    LOG_WARN("Failed to configure radio with error: {}", request.error);
    return false;
  }
  return true;
}

// Both callers hold state_lock. The request is changed in place: an empty error afterwards means
// success.
void ConnectionDriverPsMpu5::dispatch(Request& request) { states.deliver(request); }

Json::Value ConnectionDriverPsMpu5::connection_settings() {
  if (holds_state_lock()) {
    LOG_ERROR("Refused connection_settings of driver {}: called from one of its own status or telemetry "
              "reports, which hold its state lock; the request to the radio would wait for itself",
              name());
    return Json::Value();
  }
  Request request;
  request.command = Command::get;
  for (const std::string& key : configurable_settings) request.settings.emplace_back(key, std::string());
  {
    StateLock lock(*this);
    dispatch(request);
  }
  if (!request.error.empty()) {
    LOG_ERROR("Couldn't get requested settings with error: {}", request.error);
    return Json::Value();
  }

  const auto bandwidth = radio_number<int>(request.settings, driver_keys::bandwidth);
  const auto channel = radio_number<int>(request.settings, driver_keys::channel);
  const auto power = radio_number<float>(request.settings, driver_keys::tx_power);

  Json::Value list(Json::arrayValue);
  // Both lists follow from the channel, the channel's list from the bandwidth too.
  if (channel && bandwidth) {
    if (const std::vector<int>* widths = band_table.find(*channel)) {
      list.append(mhz_entry(driver_keys::bandwidth, "Bandwidth", *widths, *bandwidth));
      list.append(mhz_entry(driver_keys::channel, "Frequency",
                            band_table.frequencies_for(*channel, *bandwidth), *channel));
    } else {
      LOG_WARN("Radio value of \"{}\" is no frequency of the band table ({}); left out of the settings list",
               driver_keys::channel, *channel);
    }
  }
  if (!power) return list;

  Json::Value entry(Json::objectValue);
  entry[settings_schema_keys::name] = driver_keys::tx_power;
  entry[settings_schema_keys::description] = "TX Power";
  entry[settings_schema_keys::local] = true;
  Json::Value values(Json::arrayValue);
  Json::Value labels(Json::arrayValue);
  int index = 0;
  const auto& levels = power_levels();
  for (const PowerLevel& level : levels) {
    values.append(level.text);
    labels.append(level.label);
  }
  while (index < static_cast<int>(levels.size()) && !(levels[index].value == *power)) ++index;
  entry[settings_schema_keys::values] = values;
  entry[settings_schema_keys::labels] = labels;
  entry[settings_schema_keys::index] = index;
  list.append(entry);
  return list;
}

Json::Value ConnectionDriverPsMpu5::pairing_settings() {
  Json::Value list;
  if (!string_to_json(settings_template, list) || !list.isArray())
    throw std::invalid_argument("Parsing pairing settings failed!");
  if (holds_state_lock()) {
    LOG_ERROR("Refused pairing_settings of driver {}: called from one of its own status or telemetry "
              "reports, which hold its state lock; the radio's choices are left out",
              name());
    return list;
  }
  if (is_connected()) {
    const Json::Value extra = connection_settings();
    if (extra.isArray())
      for (const auto& entry : extra) list.append(entry);
  }
  return list;
}

void ConnectionDriverPsMpu5::report_status(const DriverStatusEnum& status) {
  // Only this status is held back during a stop; others still reach the base class.
  if (status == CONFIGURATION_FAILED && stopping) return;  // cut short by the stop, not the radio
  ConnectionDriver::report_status(status);
}

void ConnectionDriverPsMpu5::report_telemetry(const std::string& json_text) {
  ConnectionDriver::report_telemetry(json_text);
}

const net::Websocket& ConnectionDriverPsMpu5::websocket() const { return *websocket_client; }

net::Websocket& ConnectionDriverPsMpu5::websocket() { return *websocket_client; }

void ConnectionDriverPsMpu5::worker(std::future<void> stop) {
  set_thread_name("Worker" + name());
  while (!stopping) {
    try {
      {
        StateLock lock(*this);
        if (stopping) break;
        event::Update update;
        states.deliver(update);
      }
      event::Connect connect{net::http::Url{get_ip(), timing.radio_port, "/"}};
      {
        StateLock lock(*this);
        if (stopping) break;
        if (states.current() == StateId::disconnected) states.deliver(connect);
      }
    } catch (const std::exception& error) {
      LOG_ERROR("Worker cycle of driver {} failed: {}", name(), error.what());
    }
    if (stop.wait_for(timing.period) == std::future_status::ready) break;
  }
}

}  // namespace ps_mpu5

// Uses the default Timing; the worker does not run until init is called.
std::unique_ptr<ConnectionDriver> dorvik::creators::ps_mpu5() {
  return std::make_unique<ps_mpu5::ConnectionDriverPsMpu5>();
}
