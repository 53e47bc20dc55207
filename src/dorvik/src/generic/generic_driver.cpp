/*
 * Runs drivers whose connection state follows from whether a matching local address exists. After
 * a successful init, a watch thread looks the address up periodically and reports a change between
 * connected and disconnected. The concrete types switch this watch on in their constructors and
 * supply their own template texts. WIFI adds a second thread that keeps the address setting
 * current under its own mutex. Both threads stop through the same helper, which the destructors
 * call before the derived object goes away.
 */
#include "generic/generic_driver.h"

#include <stdexcept>

#include "driver_keys.h"
#include "driver_templates.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/utility.h"

namespace {

// Parses anew on each call, so a caller may change the result freely. Bad text gives
// std::invalid_argument.
Json::Value parse_settings_template(const std::string& text) {
  Json::Value settings;
  if (!string_to_json(text, settings)) throw std::invalid_argument("Couldn't parse pairing settings!");
  return settings;
}

// Ends a thread that waits on wake for stopping; never joins from the thread itself.
void stop_thread(std::mutex& mutex, std::condition_variable& wake, bool& stopping, std::thread& thread) {
  {
    // Set under the mutex so the wake-up cannot fall between the thread's check of the flag and
    // its going to sleep.
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  // Covers a thread that was never started and a repeated call, since a joined thread is no longer
  // joinable.
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    LOG_ERROR("A driver thread cannot stop itself; it is left to end on its own");
    thread.detach();
    return;
  }
  thread.join();
}

}  // namespace

// The concrete destructors have normally joined the thread already, so this second stop finds
// nothing to join.
IConnectionDriverGeneric::~IConnectionDriverGeneric() { stop_ip_worker(); }

bool IConnectionDriverGeneric::is_radio() { return false; }

Json::Value IConnectionDriverGeneric::pairing_settings() {
  return parse_settings_template(driver_templates::generic().settings_template);
}

Json::Value IConnectionDriverGeneric::connection_settings() { return Json::Value(); }

bool IConnectionDriverGeneric::init(const Json::Value& settings) {
  if (!ConnectionDriver::init(settings)) return false;
  if (!run_ip_worker) return true;
  {
    std::lock_guard<std::mutex> lock(worker_mutex);
    if (worker_started || worker_stopping) return true;  // the running watch reads the new settings
    // Claims the start while locked, so a second init cannot start another thread during the
    // report below, which runs unlocked.
    worker_started = true;
  }
  report_status(DISCONNECTED);
  std::lock_guard<std::mutex> lock(worker_mutex);
  // Checked again because a stop may have arrived while the lock was released for the report.
  if (!worker_stopping) worker_thread = std::thread(&IConnectionDriverGeneric::worker, this);
  return true;
}

void IConnectionDriverGeneric::stop_ip_worker() {
  stop_thread(worker_mutex, worker_wake, worker_stopping, worker_thread);
}

void IConnectionDriverGeneric::worker() {
  try {
    set_thread_name("Worker" + name());
    LOG_INFO("Starting ConnectionDriverGeneric worker thread.");
  } catch (const std::exception& e) {
    LOG_ERROR("Address watch set-up failed: {}", e.what());
  }
  std::unique_lock<std::mutex> lock(worker_mutex);
  while (!worker_stopping) {
    // The lookup and the report run without the lock, so stop_ip_worker can set its flag
    // meanwhile.
    lock.unlock();
    try {
      // Compared with the stored status, so a report that was not stored (no callback yet)
      // is made again on the next pass.
      const bool connected = is_connected();
      const std::string ip = get_local_ip();
      // Only a mismatch is reported: an address without a connection, or a connection without an
      // address.
      if (!ip.empty() && !connected) {
        report_status(CONNECTED);
      } else if (ip.empty() && connected) {
        report_status(DISCONNECTED);
      }
    } catch (const std::exception& e) {
      LOG_ERROR("Address watch of driver {} failed: {}", name(), e.what());
    }
    lock.lock();
    // A stop ends the wait at once; otherwise the next pass starts one watch_period after this one
    // finished.
    worker_wake.wait_for(lock, watch_period, [this] { return worker_stopping; });
  }
  lock.unlock();
  try {
    // Reported on each exit, whatever the last state was. The catch matters because an exception
    // leaving a thread function ends the process.
    report_status(DISCONNECTED);
  } catch (const std::exception& e) {
    LOG_ERROR("Address watch of driver {} failed: {}", name(), e.what());
  }
}

// Generic

const std::string ConnectionDriverGeneric::type_name = driver_templates::generic().type_name;
// Copied during static initialisation; the accessor builds its texts on demand, so the order
// between source files does not matter.
const std::string ConnectionDriverGeneric::settings_template = driver_templates::generic().settings_template;
const std::string ConnectionDriverGeneric::defaults_template = driver_templates::generic().defaults_template;

ConnectionDriverGeneric::ConnectionDriverGeneric() { run_ip_worker = true; }

// Joined here and not only in the base, because by the time the base destructor runs the derived
// part is gone while the thread could still be using it.
ConnectionDriverGeneric::~ConnectionDriverGeneric() { stop_ip_worker(); }

// Herelink

const std::string ConnectionDriverHerelink::type_name = driver_templates::herelink().type_name;
const std::string ConnectionDriverHerelink::settings_template =
    driver_templates::herelink().settings_template;
const std::string ConnectionDriverHerelink::defaults_template =
    driver_templates::herelink().defaults_template;

ConnectionDriverHerelink::ConnectionDriverHerelink() { run_ip_worker = true; }

ConnectionDriverHerelink::~ConnectionDriverHerelink() { stop_ip_worker(); }

Json::Value ConnectionDriverHerelink::pairing_settings() {
  return parse_settings_template(settings_template);
}

// USB-C

const std::string ConnectionDriverUSBC::type_name = driver_templates::usb_c().type_name;
const std::string ConnectionDriverUSBC::settings_template = driver_templates::usb_c().settings_template;
const std::string ConnectionDriverUSBC::defaults_template = driver_templates::usb_c().defaults_template;

ConnectionDriverUSBC::ConnectionDriverUSBC() { run_ip_worker = true; }

ConnectionDriverUSBC::~ConnectionDriverUSBC() { stop_ip_worker(); }

Json::Value ConnectionDriverUSBC::pairing_settings() { return parse_settings_template(settings_template); }

// WIFI

const std::string ConnectionDriverWifi::type_name = driver_templates::wifi().type_name;
const std::string ConnectionDriverWifi::settings_template = driver_templates::wifi().settings_template;
const std::string ConnectionDriverWifi::defaults_template = driver_templates::wifi().defaults_template;

ConnectionDriverWifi::ConnectionDriverWifi(std::chrono::milliseconds refresh_period)
    : period(refresh_period) {
  run_ip_worker = true;
}

ConnectionDriverWifi::~ConnectionDriverWifi() {
  // The refresh first, then the address watch, while both can still call this class.
  stop_wifi_thread();
  stop_ip_worker();
}

Json::Value ConnectionDriverWifi::pairing_settings() { return parse_settings_template(settings_template); }

bool ConnectionDriverWifi::init(const Json::Value& settings) {
  if (!IConnectionDriverGeneric::init(settings)) return false;
  std::lock_guard<std::mutex> lock(wifi_mutex);
  // Read after the base init has applied the settings, and before the refresh thread can replace
  // the address.
  match_text = get_ip();
  if (wifi_started || wifi_stopping) return true;
  wifi_started = true;
  wifi_thread = std::thread(&ConnectionDriverWifi::worker, this);
  return true;
}

bool ConnectionDriverWifi::configure(const Json::Value& changes) {
  // Under wifi_mutex, so a refresh in progress cannot write back an address of the old text.
  std::lock_guard<std::mutex> lock(wifi_mutex);
  // wifi_mutex is not recursive, so nothing this call reaches on the same thread may lock it
  // again, as wifi_address does.
  const bool result = IConnectionDriverGeneric::configure(changes);
  // Only when the change names the address: otherwise get_ip may return the full address stored by
  // the refresh, and the prefix to match would be lost.
  if (result && changes.isObject() && changes.isMember(driver_keys::ip)) match_text = get_ip();
  return result;
}

std::string ConnectionDriverWifi::wifi_address() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(wifi_mutex);
    // Copied so the address lookup runs without the lock.
    text = match_text;
  }
  return ::get_local_ip(text);
}

void ConnectionDriverWifi::stop_wifi_thread() {
  stop_thread(wifi_mutex, wifi_wake, wifi_stopping, wifi_thread);
}

void ConnectionDriverWifi::worker() {
  std::unique_lock<std::mutex> lock(wifi_mutex);
  while (!wifi_stopping) {
    try {
      // Without a match the setting goes back to the configured text, never to an empty one,
      // so the watch finds the interface again when it returns.
      const std::string found = ::get_local_ip(match_text);
      // With a prefix configured, a match stores the full address; once the interface disappears,
      // the next pass stores the prefix again.
      set_ip(found.empty() ? match_text : found);
    } catch (const std::exception& e) {
      LOG_ERROR("Address refresh of driver {} failed: {}", name(), e.what());
    }
    // The wait releases wifi_mutex, which is otherwise held through the whole pass, so init,
    // configure and stop get their turn here.
    wifi_wake.wait_for(lock, period, [this] { return wifi_stopping; });
  }
}
