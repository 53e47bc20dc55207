// OstrelMaster: the supervision thread "WorkerMaster", the vehicle and driver queries behind the
// facade, the driver filters and the registration of the master's host callbacks.

#include <algorithm>
#include <exception>
#include <shared_mutex>

#include "driver_keys.h"
#include "ostrel_master.h"
#include "ostrel_master_internal.h"
#include "utility/log.h"
#include "utility/utility.h"

using namespace master_detail;

// --- driver filters ---------------------------------------------------------------------------

std::vector<unsigned> ids_with_local_ip(const dorvik::DriverManager& manager, const std::string& ip) {
  // This filter and the two after it take no lock themselves, so the caller holds driver_lock
  // until the walk is done. No match gives an empty vector, not an error.
  std::vector<unsigned> result;
  for (unsigned id : manager.ids())
    if (manager.at(id).get_local_ip() == ip) result.push_back(id);
  return result;
}

std::vector<unsigned> ids_of_type(const dorvik::DriverManager& manager, const std::string& type) {
  std::vector<unsigned> result;
  for (unsigned id : manager.ids())
    if (manager.at(id).get_type() == type) result.push_back(id);
  return result;
}

// The pair is type first, local IP second. Both are strings, so the compiler does not catch
// swapped halves.
std::vector<unsigned> ids_of_type_and_local_ip(const dorvik::DriverManager& manager,
                                               const std::pair<std::string, std::string>& type_and_ip) {
  std::vector<unsigned> result;
  for (unsigned id : manager.ids()) {
    const ConnectionDriver& driver = manager.at(id);
    if (driver.get_type() == type_and_ip.first && driver.get_local_ip() == type_and_ip.second)
      result.push_back(id);
  }
  return result;
}

// --- supervision ------------------------------------------------------------------------------

void OstrelMaster::worker() {
  // The id is set only while the loop runs; on the way out it goes back to the default value,
  // which names no thread.
  worker_thread_id = std::this_thread::get_id();
  set_thread_name("WorkerMaster");
  LOG_INFO("Starting OstrelMaster worker thread.");
  while (!master_stopped.load()) {
    // The catch sits inside the loop so that an exception costs only the rest of this pass; the
    // thread then waits its period and tries again.
    try {
      supervise();
    } catch (const std::exception& e) {
      LOG_ERROR("Error in supervision: {}", e.what());
    }
    // worker_mutex is taken only after supervise() has returned, so a pass does not run under it.
    // The predicate ends the wait at once if a stop was requested before it began, and it ignores
    // spurious wake-ups. A master_period of 0 or less skips the wait, but the stop flag is still
    // read under the lock.
    std::unique_lock<std::mutex> lock(worker_mutex);
    if (master_period > 0)
      worker_condition.wait_for(lock, std::chrono::milliseconds(master_period),
                                [this]() { return worker_stop_requested; });
    if (worker_stop_requested) break;
  }
  worker_thread_id = std::thread::id();
}

void OstrelMaster::supervise() {
  const auto now = Clock::now();
  const auto status_limit = std::chrono::seconds(status_timeout);

  bool pairing_changed = false;
  {
    std::lock_guard<std::mutex> lock(pairing_list_mutex);
    for (auto& [name, entry] : pairing_list) {
      if (!entry.timed_out && now - entry.heard > status_limit) {
        entry.timed_out = true;
        pairing_changed = true;
      }
    }
  }
  if (pairing_changed) notify_pairing_list_changed();

  std::vector<std::string> lost;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(connected_mutex);
    const std::chrono::nanoseconds served_limit =
        reconfiguring ? std::chrono::nanoseconds(effective_reconnect_timeout()) : status_limit;
    for (auto it = connected_vehicles.begin(); it != connected_vehicles.end();) {
      auto& remotes = it->second.remotes;
      // A reconfiguration waits only for the vehicles it reconfigures.
      const std::chrono::nanoseconds limit = it->second.carried_over ? status_limit : served_limit;
      for (auto remote = remotes.begin(); remote != remotes.end();) {
        if (now - remote->second > limit) {
          LOG_INFO("Status timeout for {} {}", cut_for_log(it->first, 64), remote->first);
          remote = remotes.erase(remote);
          dropped = true;
        } else {
          ++remote;
        }
      }
      if (remotes.empty()) {
        LOG_INFO("Status timeout for {}", cut_for_log(it->first, 64));
        lost.push_back(it->first);
        it = connected_vehicles.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& vehicle : lost) {
    report_status(7, vehicle);
    set_paired_autoconnect(vehicle, true);
  }
  if (dropped || !lost.empty()) {
    notify_connected_list_changed();
    wake_state_machine();
    return;
  }
  switch (observed_state.load()) {
    case M_RECONFIGURING:
    case M_CONFIG_CONNECT:  // a pass that could not configure is retried
      wake_state_machine();
      break;
    case M_IDLE:
      if (!get_connect_targets(false).empty()) wake_state_machine();
      break;
    default:
      break;
  }
}

// --- queries ----------------------------------------------------------------------------------

std::vector<unsigned> OstrelMaster::resolve_driver_addresses(const std::string& vehicle) {
  std::vector<unsigned> result;
  const auto found = connected_vehicles.find(vehicle);
  // A new driver on the address of an earlier run's link is no path: nothing was set up on it.
  if (found == connected_vehicles.end() || found->second.carried_over) return result;
  // One read of the interfaces for every address and every driver's own lookup.
  const InterfaceSnapshot interfaces;
  for (const auto& [remote, heard] : found->second.remotes) {
    std::string local = get_local_ip_for_peer(remote);
    if (local.empty()) {
      for (const auto& entry : json_read::member(found->second.last_response, core_keys::drivers)) {
        if (json_read::text_or_empty(entry, core_keys::remote_ip) == remote) {
          local = json_read::text_or_empty(entry, core_keys::local_ip);
          break;
        }
      }
    }
    if (local.empty()) continue;
    SharedLock lock(driver_lock);
    for (unsigned id : ids_with_local_ip(driver_manager, local))
      if (!contains(result, id)) result.push_back(id);
  }
  // Ascending ids: the best-link choices take the first of equals.
  std::sort(result.begin(), result.end());
  return result;
}

std::vector<unsigned> OstrelMaster::live_paths(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(connected_mutex);
  return resolve_driver_addresses(vehicle);
}

std::vector<std::string> OstrelMaster::get_connected_list() {
  std::lock_guard<std::mutex> lock(connected_mutex);
  std::vector<std::string> names;
  for (const auto& [name, vehicle] : connected_vehicles) names.push_back(name);
  return names;
}

std::vector<std::string> OstrelMaster::get_pairing_list() {
  std::lock_guard<std::mutex> lock(pairing_list_mutex);
  std::vector<std::string> names;
  // Timed-out entries stay in the map after supervise() flags them, so they have to be filtered
  // out here.
  for (const auto& [name, entry] : pairing_list)
    if (!entry.timed_out) names.push_back(name);
  return names;
}

bool OstrelMaster::is_connected(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(connected_mutex);
  return connected_vehicles.count(vehicle) != 0;
}

bool OstrelMaster::is_served(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(connected_mutex);
  const auto found = connected_vehicles.find(vehicle);
  return found != connected_vehicles.end() && !found->second.carried_over;
}

std::vector<std::string> OstrelMaster::served_vehicles() {
  std::lock_guard<std::mutex> lock(connected_mutex);
  std::vector<std::string> names;
  for (const auto& [name, vehicle] : connected_vehicles)
    if (!vehicle.carried_over) names.push_back(name);
  return names;
}

bool OstrelMaster::is_fully_connected(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(connected_mutex);
  const auto found = connected_vehicles.find(vehicle);
  // One carried over from an earlier run is connected anew, as a new process would.
  if (found == connected_vehicles.end() || found->second.carried_over) return false;
  for (unsigned id : resolve_driver_addresses(vehicle)) {
    bool present = false;
    for (const auto& entry : json_read::member(found->second.last_response, core_keys::drivers))
      if (json_read::unsigned_id(entry, driver_keys::local_id) == id) present = true;
    if (!present) return false;
  }
  return true;
}

std::vector<unsigned> OstrelMaster::get_connected_drivers(const std::string& vehicle) {
  return live_paths(vehicle);
}

std::vector<std::string> OstrelMaster::get_active_mavlink_endpoints(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(connected_mutex);
  std::vector<std::string> endpoints;
  const auto found = connected_vehicles.find(vehicle);
  // An earlier run's endpoints name links that this run has not set up.
  if (found == connected_vehicles.end() || found->second.carried_over) return endpoints;
  for (const auto& entry : json_read::member(found->second.last_response, core_keys::drivers))
    if (const auto endpoint = json_read::text(entry, driver_keys::mavlink_endpoint))
      endpoints.push_back(*endpoint);
  return endpoints;
}

std::optional<uint16_t> OstrelMaster::allocate_mavlink_endpoint(const std::string& vehicle,
                                                                unsigned driver_id) {
  // A port is remembered per driver and vehicle, so a repeated request returns the same one. A
  // failed search is not stored, which lets the next call try again.
  const auto key = std::make_pair(driver_id, vehicle);
  const auto found = mavlink_ports.find(key);
  if (found != mavlink_ports.end()) return found->second;
  const auto port = get_free_udp_port();
  if (port) mavlink_ports[key] = *port;
  return port;
}

std::string OstrelMaster::get_vehicle_connection_settings(const std::string& vehicle) {
  const Json::Value record = get_paired_record(vehicle);
  Json::Value result(Json::arrayValue);
  for (const auto& entry : json_read::member(record, core_keys::drivers)) {
    if (!entry.isObject()) continue;
    for (unsigned id : find_driver_by_address(entry)) {
      SharedLock lock(driver_lock);
      // The ids were found before this lock was taken, so a driver may have been removed in
      // between.
      if (!driver_manager.contains(id)) continue;
      const ConnectionDriver& driver = driver_manager.at(id);
      Json::Value element = driver.get_configuration();
      if (!element.isObject()) element = Json::Value(Json::objectValue);
      // Written after the configuration has been copied, so these three values win over equal keys
      // in it.
      element[driver_keys::type] = driver.get_type();
      element[driver_keys::name] = driver.name();
      element[driver_keys::local_id] = id;
      result.append(element);
    }
  }
  return compact(result);
}

bool OstrelMaster::set_vehicle_connection_settings(const std::string& vehicle, const std::string& settings) {
  // Asks for a connect pass, which a later init would run against a new configuration.
  if (refuse_host_call("set_vehicle_connection_settings", 0)) return false;
  if (!set_remote_connection_settings(vehicle, settings)) return false;
  connect_requested = true;
  return true;
}

std::string OstrelMaster::get_remote_ip(const std::string& vehicle, unsigned driver_id) {
  if (!is_paired(vehicle)) return "";
  Json::Value record;
  try {
    record = get_paired_record(vehicle);
  } catch (const std::out_of_range&) {
    return "";
  }
  for (const auto& entry : json_read::member(record, core_keys::drivers)) {
    if (json_read::unsigned_id(entry, driver_keys::local_id) != driver_id) continue;
    if (json_read::boolean(entry, "simulation").value_or(false)) return "";
    // An address no interface of ours serves is never answered (an older pairing file may hold one).
    const std::string address = json_read::text_or_empty(entry, core_keys::remote_ip);
    return is_served_address(address) ? address : "";
  }
  return "";
}

std::string OstrelMaster::get_best_ip_for_download(const std::string& vehicle, int* bandwidth) {
  if (!is_connected(vehicle)) return "";
  // One read of the interfaces for the live paths and every address looked at.
  const InterfaceSnapshot interfaces;
  int best = bandwidth ? *bandwidth : 0;
  std::string result;
  for (unsigned id : live_paths(vehicle)) {
    int b = 0;
    {
      SharedLock lock(driver_lock);
      if (!driver_manager.contains(id)) continue;
      b = driver_manager.at(id).download_bandwidth();
    }
    if (b >= 1 && b > best) {
      const std::string address = get_remote_ip(vehicle, id);
      if (!address.empty()) {
        best = b;
        result = address;
      }
    }
  }
  if (bandwidth && !result.empty()) *bandwidth = best;
  return result;
}

std::string OstrelMaster::get_best_ip_for_streaming(const std::string& vehicle,
                                                    std::optional<unsigned>& driver_id, int& jitter_buffer,
                                                    std::string& network_interface) {
  network_interface.clear();
  if (!is_connected(vehicle)) return "";
  const InterfaceSnapshot interfaces;
  const auto ids = live_paths(vehicle);
  if (ids.empty()) return "";
  if (driver_id && contains(ids, *driver_id)) {
    {
      SharedLock lock(driver_lock);
      if (driver_manager.contains(*driver_id)) {
        const ConnectionDriver& driver = driver_manager.at(*driver_id);
        jitter_buffer = driver.rtsp_jitter_buffer();
        network_interface = driver.get_network_interface();
      }
    }
    return get_remote_ip(vehicle, *driver_id);
  }
  int best = 2147483647;
  std::string result;
  for (unsigned id : ids) {
    int priority = 0;
    int jitter = 0;
    std::string interface_name;
    {
      SharedLock lock(driver_lock);
      if (!driver_manager.contains(id)) continue;
      const ConnectionDriver& driver = driver_manager.at(id);
      priority = driver.streaming_priority();
      jitter = driver.rtsp_jitter_buffer();
      interface_name = driver.get_network_interface();
    }
    if (priority >= 1 && priority < best) {
      const std::string address = get_remote_ip(vehicle, id);
      if (!address.empty()) {
        best = priority;
        driver_id = id;
        jitter_buffer = jitter;
        network_interface = interface_name;
        result = address;
      }
    }
  }
  return result;
}

bool OstrelMaster::contains_driver(const unsigned& id) const {
  SharedLock lock(driver_lock);
  return driver_manager.contains(id);
}

bool OstrelMaster::is_driver_connected(const unsigned& id) const {
  SharedLock lock(driver_lock);
  return driver_manager.at(id).is_connected();
}

std::string OstrelMaster::driver_name(const unsigned& id) const {
  SharedLock lock(driver_lock);
  return driver_manager.at(id).name();
}

std::vector<unsigned> OstrelMaster::drivers_of_type(const std::string& type) const {
  SharedLock lock(driver_lock);
  return ids_of_type(driver_manager, type);
}

// The text is built before the lock is released, so the caller holds no reference into the driver.
std::string OstrelMaster::driver_connection_settings(const unsigned& id) const {
  SharedLock lock(driver_lock);
  return compact(driver_manager.at(id).connection_settings());
}

std::string OstrelMaster::driver_pairing_settings(const unsigned& id) const {
  SharedLock lock(driver_lock);
  return compact(driver_manager.at(id).pairing_settings());
}

std::string OstrelMaster::driver_radio_webpage(const unsigned& id) const {
  SharedLock lock(driver_lock);
  return driver_manager.at(id).get_radio_webpage();
}

// --- registering the host callbacks ---------------------------------------------------------

void OstrelMaster::register_connected_callback(ConnectedCallback callback) {
  if (refuse_self_wait("register_connected_callback", kMasterCallbacks)) return;
  std::lock_guard<std::mutex> lock(callback_mutex);
  connected_callback = std::move(callback);
}

void OstrelMaster::register_connected_list_changed_callback(ListChangedCallback callback) {
  if (refuse_self_wait("register_connected_list_changed_callback", kMasterCallbacks)) return;
  std::lock_guard<std::mutex> lock(callback_mutex);
  connected_list_changed_callback = std::move(callback);
}

void OstrelMaster::register_pairing_list_changed_callback(ListChangedCallback callback) {
  if (refuse_self_wait("register_pairing_list_changed_callback", kMasterCallbacks)) return;
  bool was_empty = true;
  {
    std::lock_guard<std::mutex> lock(pairing_list_mutex);
    was_empty = pairing_list.empty();
  }
  std::lock_guard<std::mutex> lock(callback_mutex);
  pairing_list_changed_callback = std::move(callback);
  if (pairing_list_changed_callback && !was_empty) {
    const CallbackLockScope scope(*this, kMasterCallbacks, "a pairing-list-changed callback");
    pairing_list_changed_callback();
  }
}
