// OstrelMaster: construction, init and stop, the five-state machine and the host's operations
// that steer it. The vehicle protocol is in ostrel_master_protocol.cpp, supervision and the
// queries in ostrel_master_supervision.cpp.

#include <algorithm>
#include <cctype>
#include <exception>
#include <shared_mutex>

#include "driver_keys.h"
#include "link_layer_udp.h"
#include "ostrel_master.h"
#include "ostrel_master_internal.h"
#include "utility/json_util.h"
#include "utility/log.h"

using namespace master_detail;

namespace {

// Where the reader first gave up, with its reason: "line 1, column 18: Missing ',' or '}' in
// object declaration". A reason that quotes the text (a malformed number) is not shown: the
// configuration holds keys.
std::string first_parse_error(const std::string& errors) {
  // The reader writes "* Line L, Column C\n  reason\n" per error.
  const auto start = errors.find("Line ");
  if (start == std::string::npos) return "unreadable";
  const auto end_of_position = errors.find('\n', start);
  std::string position = errors.substr(start, end_of_position - start);
  for (char& c : position) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string reason;
  if (end_of_position != std::string::npos) {
    const auto reason_start = errors.find_first_not_of(' ', end_of_position + 1);
    if (reason_start != std::string::npos)
      reason = errors.substr(reason_start, errors.find('\n', reason_start) - reason_start);
  }
  if (reason.find("is not a number") != std::string::npos) reason = "a value is not a number";
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason.empty() ? position : position + ": " + reason;
}

// One error line naming the fault, and false, when the text cannot start the system. The
// engine checks the types of the other keys.
bool configuration_is_usable(const std::string& text) {
  Json::Value parsed;
  std::string errors;
  if (!parse_json_text(text, parsed, errors)) {
    LOG_ERROR("Configuration error: the text is not JSON ({})", cut_for_log(first_parse_error(errors)));
    return false;
  }
  if (!parsed.isObject()) {
    LOG_ERROR("Configuration error: the text is not a JSON object");
    return false;
  }
  const Json::Value& name = json_read::member(parsed, core_keys::machine_name);
  const char* fault = nullptr;
  if (name.isNull()) {
    fault = "is missing";
  } else if (!name.isString()) {
    fault = "must be a text";
  } else if (name.asString().empty()) {
    fault = "is empty";
  }
  if (fault == nullptr) return true;
  LOG_ERROR("Configuration error: \"{}\" {}", core_keys::machine_name, fault);
  return false;
}

}  // namespace

// --- construction, init, stop -------------------------------------------------------------------

OstrelMaster::OstrelMaster() { print_repeat = true; }

OstrelMaster::~OstrelMaster() {
  // Cannot be refused: the object goes away whatever this does. What follows must end the
  // threads the callback runs on and destroy the mutex it runs under.
  if (on_library_thread())
    LOG_ERROR("Client destroyed from one of its own callbacks: it must end the thread the callback runs on "
              "and the lock it runs under, so the process may hang or end here");
  stop();
  // A stop flagged from a library thread is finished here, on the owner's thread.
  finish_stop();
  if (worker_thread.joinable() && worker_thread.get_id() != std::this_thread::get_id()) worker_thread.join();
  if (worker_thread.joinable()) worker_thread.detach();
  retired_link_layer.reset();
}

std::string OstrelMaster::state_to_string(MasterTransactionState state) {
  switch (state) {
    case M_IDLE:
      return "M_IDLE";
    case M_CONFIG_PAIRING:
      return "M_CONFIG_PAIRING";
    case M_CONFIG_CONNECT:
      return "M_CONFIG_CONNECT";
    case M_RECONFIGURE:
      return "M_RECONFIGURE";
    case M_RECONFIGURING:
      return "M_RECONFIGURING";
  }
  return "UNKNOWN";
}

// Tells whether the caller is inside a host callback, on an engine thread or on the worker. stop
// and finish_stop ask this before they join or release, since a thread waiting for itself would
// never return.
bool OstrelMaster::on_library_thread() const {
  return in_master_callback > 0 || on_engine_thread() ||
         worker_thread_id.load() == std::this_thread::get_id();
}

bool OstrelMaster::init(const std::string& configuration_text) {
  if (!master_stopped.load()) stop();
  if (on_library_thread()) {
    LOG_ERROR("init called from a callback of the library: refused");
    return false;
  }
  finish_stop();  // a stop flagged earlier from a library thread
  retired_link_layer.reset();

  if (!configuration_is_usable(configuration_text)) return false;

  auto link = std::make_shared<LinkLayerUDP>(LinkLayerUDP::kGroundPort, refusal_log.overall_budget());
  if (!link->init()) {
    LOG_ERROR("Error in initializing link layer");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    unpaired_vehicles.clear();
  }
  link->register_message_callback(
      [this](const std::string& message, const std::string& source) { message_received(message, source); });
  // Read by the library's threads while the host may stop: swapped atomically.
  std::atomic_store(&udp_link_layer, link);
  std::atomic_store(&link_layer, std::shared_ptr<LinkLayer>(link));

  bool engine_started = false;
  try {
    engine_started = Ostrel::init(configuration_text);
  } catch (const std::exception& e) {
    LOG_ERROR("Error initializing the engine: {}", e.what());
    Ostrel::stop();
  }
  if (!engine_started) {
    link->close();
    std::atomic_store(&udp_link_layer, std::shared_ptr<LinkLayerUDP>());
    std::atomic_store(&link_layer, std::shared_ptr<LinkLayer>());
    return false;
  }
  {
    // The vehicles still listed from the last run have no link in this one: they are connected
    // anew, as a new process would, or reported lost. Before any message is taken in.
    std::lock_guard<std::mutex> lock(connected_mutex);
    for (auto& [name, vehicle] : connected_vehicles) vehicle.carried_over = true;
  }

  {
    std::lock_guard<std::mutex> lock(teardown_mutex);
    teardown_done = false;
  }
  {
    std::lock_guard<std::mutex> lock(worker_mutex);
    worker_stop_requested = false;
  }
  master_stopped = false;
  accepting_messages = true;
  try {
    worker_thread = std::thread([this]() { worker(); });
  } catch (const std::exception& e) {
    // Undo what this init started.
    LOG_ERROR("Error starting the master worker thread: {}", e.what());
    stop();
    return false;
  }
  return true;
}

void OstrelMaster::stop() {
  running = false;
  const bool first = !master_stopped.exchange(true);
  accepting_messages = false;
  if (first) {
    std::lock_guard<std::mutex> lock(worker_mutex);
    worker_stop_requested = true;
    worker_condition.notify_all();
    pause_condition.notify_all();
  }
  {
    // Ends the connect pause of a running M_IDLE pass promptly.
    std::lock_guard<std::mutex> lock(pause_mutex);
    pause_condition.notify_all();
  }
  if (on_library_thread()) {
    // No join and no callback here (the caller may hold a mutex a joined thread waits for):
    // messages are dropped and passes end at once; the owner's next stop, init or the
    // destructor finishes.
    return;
  }
  // Only a run (or a stop flagged during one) has anything to end: a stop before any init drops
  // no callback.
  finish_stop();
}

void OstrelMaster::finish_stop() {
  {
    std::lock_guard<std::mutex> lock(teardown_mutex);
    if (teardown_done) return;
    teardown_done = true;
  }
  Ostrel::stop();  // finishes a stop the engine only flagged

  // Close the vehicle link explicitly. On its own receive thread close only flags; that link
  // layer is then kept until the owner releases it, so the thread never releases itself.
  // The receive thread is joined before the pointers go, so it never reads a released one.
  std::shared_ptr<LinkLayerUDP> link = std::atomic_load(&udp_link_layer);
  if (link) link->close();
  std::atomic_store(&udp_link_layer, std::shared_ptr<LinkLayerUDP>());
  std::atomic_store(&link_layer, std::shared_ptr<LinkLayer>());
  if (link) retired_link_layer = std::move(link);
  if (!on_library_thread()) retired_link_layer.reset();

  {
    std::lock_guard<std::mutex> lock(worker_mutex);
    worker_stop_requested = true;
    worker_condition.notify_all();
  }
  if (worker_thread.joinable() && worker_thread.get_id() != std::this_thread::get_id()) worker_thread.join();

  bool was_empty = true;
  {
    std::lock_guard<std::mutex> lock(pairing_list_mutex);
    was_empty = pairing_list.empty();
    pairing_list.clear();
  }
  std::lock_guard<std::mutex> lock(callback_mutex);
  if (!was_empty && pairing_list_changed_callback) {
    const CallbackLockScope scope(*this, kMasterCallbacks, "a pairing-list-changed callback");
    try {
      pairing_list_changed_callback();
    } catch (const std::exception& e) {
      LOG_ERROR("Host callback failed: {}", e.what());
    }
  }
  pairing_list_changed_callback = nullptr;
  connected_list_changed_callback = nullptr;
  connected_callback = nullptr;
}

// --- seams ---------------------------------------------------------------------------------------

void OstrelMaster::set_supervision_period(std::chrono::milliseconds period) {
  // Narrowed to 32 bits of milliseconds, so the longest period that fits is a little under 25
  // days.
  master_period = static_cast<int32_t>(period.count());
}

void OstrelMaster::set_status_timeout(std::chrono::seconds timeout) { status_timeout = timeout.count(); }

void OstrelMaster::set_reconnect_timeout_override(std::optional<std::chrono::milliseconds> timeout) {
  reconnect_timeout_override = timeout;
}

void OstrelMaster::set_connect_pause(std::chrono::milliseconds pause) { connect_pause = pause; }

void OstrelMaster::set_connect_answer_window(std::chrono::milliseconds window) {
  connect_answer_window = window;
}

void OstrelMaster::set_config_connect_hook(std::function<void()> hook) { config_connect_hook = std::move(hook); }

void OstrelMaster::set_connect_answer_hook(std::function<void()> hook) { connect_answer_hook = std::move(hook); }

// An override is used as given, with no lower bound. Otherwise the drivers' value counts but never
// less than 30 s: 10 gives 30 s, 45 gives 45 s.
std::chrono::milliseconds OstrelMaster::effective_reconnect_timeout() const {
  if (reconnect_timeout_override) return *reconnect_timeout_override;
  return std::chrono::seconds(std::max<int64_t>(30, drivers_reconnect_timeout_s.load()));
}

// --- the state machine ---------------------------------------------------------------------------

void OstrelMaster::run_state_machine() {
  // One wake runs states until one answers REPEAT. After enter_pairing_mode, M_IDLE gives NEXT1,
  // M_CONFIG_PAIRING configures and gives NEXT1 back to M_IDLE, and that second idle pass ends
  // with REPEAT. The mutex is taken anew for each state.
  for (;;) {
    if (master_stopped.load()) return;
    std::lock_guard<std::mutex> lock(mutex);
    usm::Transition result = usm::REPEAT;
    try {
      result = run_state(state);
    } catch (const std::exception& e) {
      // The state stays; the next wake tries it again.
      LOG_ERROR("Error in state {}: {}", state_to_string(state), e.what());
      return;
    }
    // REPEAT does not go through transition, so connect_requested and pairing_cancelled keep their
    // values for the next wake.
    if (result == usm::REPEAT) {
      print_transition(state, state, usm::REPEAT);
      return;
    }
    const MasterTransactionState next = transition(state, result);
    print_transition(state, next, result);
    state = next;
    observed_state = next;
  }
}

usm::Transition OstrelMaster::run_state(MasterTransactionState current) {
  switch (current) {
    case M_IDLE:
      return state_idle();
    case M_CONFIG_PAIRING:
      return state_config_pairing();
    case M_CONFIG_CONNECT:
      return state_config_connect();
    case M_RECONFIGURE:
      return state_reconfigure();
    case M_RECONFIGURING:
      return state_reconfiguring();
  }
  // Reached only by a value outside the enum; transition then falls through to M_IDLE.
  return usm::ERROR;
}

// Called only for results other than REPEAT. Each call consumes both flags, including when a state
// leads back to itself, so one connect request cannot keep the machine circling.
MasterTransactionState OstrelMaster::transition(MasterTransactionState current, usm::Transition result) {
  connect_requested = false;
  pairing_cancelled = false;
  switch (current) {
    case M_IDLE:
      switch (result) {
        case usm::NEXT1:
          return M_CONFIG_PAIRING;
        case usm::NEXT2:
          return M_IDLE;
        case usm::NEXT3:
          return M_CONFIG_CONNECT;
        case usm::NEXT4:
          return M_RECONFIGURE;
        case usm::ERROR:
          return M_CONFIG_CONNECT;
        default:
          return M_IDLE;
      }
    case M_CONFIG_PAIRING:
      switch (result) {
        case usm::NEXT1:
        case usm::NEXT2:
          return M_IDLE;
        case usm::NEXT3:
          return M_CONFIG_CONNECT;
        // state_config_pairing gives NEXT4 when it finds a connect request. The flag has just been
        // cleared above, so the second run of the same state gets past that check and configures
        // the drivers.
        case usm::NEXT4:
        case usm::ERROR:
          return M_CONFIG_PAIRING;
        default:
          return M_IDLE;
      }
    case M_CONFIG_CONNECT:
      switch (result) {
        case usm::NEXT4:
        case usm::ERROR:
          return M_CONFIG_CONNECT;
        default:
          return M_IDLE;
      }
    case M_RECONFIGURE:
      switch (result) {
        case usm::NEXT1:
          return M_RECONFIGURING;
        case usm::ERROR:
          return M_CONFIG_CONNECT;
        default:
          return M_IDLE;
      }
    case M_RECONFIGURING:
      // After a failed reconfiguration M_CONFIG_CONNECT sets the drivers up again from the stored
      // configuration or vehicle record. Neither has taken the new settings, because
      // state_reconfiguring writes them only on success.
      return result == usm::ERROR ? M_CONFIG_CONNECT : M_IDLE;
  }
  return M_IDLE;
}

void OstrelMaster::print_transition(MasterTransactionState from, MasterTransactionState to,
                                    usm::Transition result) {
  LOG_INFO("{} -> {} [{}]", state_to_string(from), state_to_string(to), transition_to_string(result));
}

usm::Transition OstrelMaster::state_idle() {
  LOG_INFO("Running IDLE state");
  report_status(0, "");
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    if (pairing_mode) {
      LOG_INFO("Pairing active!");
      return usm::NEXT1;
    }
    if (connect_requested) return usm::NEXT3;
    if (!auto_pair_target.empty() && !pairing_configured) {
      LOG_INFO("Auto pair to {}", cut_for_log(auto_pair_target, 64));
      return usm::NEXT1;
    }
    const bool pending = !pending_reconfiguration.isNull() &&
                         !((pending_reconfiguration.isObject() || pending_reconfiguration.isArray()) &&
                           pending_reconfiguration.empty());
    if (pending) return usm::NEXT4;
  }
  const auto targets = get_connect_targets(false);
  for (const auto& target : targets) {
    if (master_stopped) break;
    report_status(5, target);
    send_connection_request(target);
  }
  if (!targets.empty()) {
    std::unique_lock<std::mutex> lock(pause_mutex);
    pause_condition.wait_for(lock, connect_pause, [this]() { return master_stopped.load(); });
  }
  return usm::REPEAT;
}

usm::Transition OstrelMaster::state_config_pairing() {
  LOG_INFO("Running CONFIG_PAIRING state");
  report_status(1, "");
  if (connect_requested) return usm::NEXT4;
  Json::Value settings;
  {
    std::shared_lock<std::shared_mutex> lock(configuration_lock);
    // Copied under the shared lock so that the lock is not held while the drivers are configured.
    settings = configuration;
  }
  std::chrono::seconds reconnect{30};
  configure_drivers(settings, reconnect, core_keys::pairing);
  drivers_reconnect_timeout_s = reconnect.count();
  // These two assignments are what lets the next idle pass move on; with either condition left
  // standing, M_IDLE would lead straight back here.
  pairing_mode = false;
  pairing_configured = true;
  // Pairing called off while the drivers were being configured leads to M_CONFIG_CONNECT, which
  // replaces the pairing setup with the one for connecting.
  return pairing_cancelled ? usm::NEXT3 : usm::NEXT1;
}

usm::Transition OstrelMaster::state_config_connect() {
  LOG_INFO("Running CONFIG_CONNECT state");
  if (connect_requested) return usm::NEXT4;
  report_status(4, "");
  Json::Value settings;
  {
    std::shared_lock<std::shared_mutex> lock(configuration_lock);
    settings = configuration;
  }
  // Connected vehicles are included because one of them may decide the settings. Only the first
  // target counts: if it is paired its record is used, otherwise the ground's own configuration
  // stays.
  const auto targets = get_connect_targets(true);
  // A record is what a vehicle sent: it may not change what only the ground decides.
  if (!targets.empty() && is_paired(targets.front()))
    settings = sanitize_vehicle_document(get_paired_record(targets.front()));

  // With no driver to configure there is nothing to wait for: the pass moves on.
  bool anything = false;
  // A driver entry counts only if it is an object with a numeric id.
  for (const auto& entry : json_read::member(settings, core_keys::drivers))
    if (entry.isObject() && json_read::unsigned_id(entry, driver_keys::local_id)) anything = true;
  bool ok = true;
  if (anything) {
    std::chrono::seconds reconnect{30};
    ok = configure_drivers(settings, reconnect, "");
    drivers_reconnect_timeout_s = reconnect.count();
  }
  // Sits before the second look at connect_requested, so a request raised inside the hook is seen
  // in this same pass.
  if (config_connect_hook) config_connect_hook();
  if (ok) clear_pairing_list();
  // A request that came in while the drivers were being configured sends the state round once
  // more, with freshly chosen targets.
  if (connect_requested) return usm::NEXT4;
  // A failed configuration keeps the state, and the next wake tries it again.
  return ok ? usm::NEXT1 : usm::REPEAT;
}

usm::Transition OstrelMaster::state_reconfigure() {
  LOG_INFO("Running RECONFIGURE state");
  report_status(8, "");
  Json::Value settings;
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    reconfiguring = true;
    settings = pending_reconfiguration;
  }
  const auto vehicles = send_reconfigure_requests(settings);
  reconfiguration_vehicle_count = vehicles.size();
  std::chrono::seconds reconnect{30};
  configure_drivers(settings, reconnect, "");
  drivers_reconnect_timeout_s = reconnect.count();
  clear_pairing_list();
  reconfiguration_start = Clock::now();
  {
    std::lock_guard<std::mutex> lock(connected_mutex);
    for (auto& [name, vehicle] : connected_vehicles)
      if (!vehicle.carried_over)
        for (auto& [ip, heard] : vehicle.remotes) heard = reconfiguration_start;
  }
  return usm::NEXT1;
}

// The caller holds pairing_mutex. With nothing queued the pending settings become null, which
// M_IDLE reads as no work, and ground_only_reconfiguration keeps its value.
void OstrelMaster::end_reconfiguration() {
  // A reconfiguration asked for meanwhile runs next.
  pending_reconfiguration = queued_reconfiguration;
  queued_reconfiguration = Json::Value();
  if (!pending_reconfiguration.isNull()) ground_only_reconfiguration = queued_ground_only;
  reconfiguring = false;
  deferred_connect_target.clear();
}

usm::Transition OstrelMaster::state_reconfiguring() {
  LOG_INFO("Running RECONFIGURING state");
  report_status(8, "");
  reconfiguring = true;
  bool waiting = false;
  bool lost = false;
  {
    // A vehicle carried over from an earlier run was not reconfigured and is not waited for.
    std::lock_guard<std::mutex> lock(connected_mutex);
    std::size_t served = 0;
    for (const auto& [name, vehicle] : connected_vehicles) {
      if (vehicle.carried_over) continue;
      ++served;
      for (const auto& [ip, heard] : vehicle.remotes)
        if (heard <= reconfiguration_start) waiting = true;
    }
    if (served != reconfiguration_vehicle_count.load()) lost = true;
  }
  if (lost) {
    LOG_ERROR("Lost connection - reconfiguration failed.");
    report_status(-4, "");
    std::lock_guard<std::mutex> lock(pairing_mutex);
    end_reconfiguration();
    return usm::ERROR;
  }
  if (waiting) {
    if (Clock::now() - reconfiguration_start <= effective_reconnect_timeout()) return usm::REPEAT;
    LOG_WARN("Reconfiguration timed out!");
    std::lock_guard<std::mutex> lock(pairing_mutex);
    end_reconfiguration();
    return usm::ERROR;
  }

  report_status(9, "");
  for (const auto& name : served_vehicles()) {
    report_status(6, name);
    notify_connected(name);
  }
  std::string deferred;
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    deferred = deferred_connect_target;
  }
  if (!deferred.empty()) {
    {
      std::lock_guard<std::mutex> lock(connected_mutex);
      connected_vehicles.erase(deferred);
    }
    set_paired_autoconnect(deferred, true);
  }
  // The records' changes in one save, and the host hears of them after pairing_mutex is released
  // (the batch ends after the lock).
  const SaveBatch batch(*this);
  std::lock_guard<std::mutex> lock(pairing_mutex);
  for (const auto& name : served_vehicles()) update_pairing_record(name, pending_reconfiguration, false);
  {
    std::unique_lock<std::shared_mutex> config(configuration_lock);
    Json::Value& drivers = configuration[core_keys::drivers];
    if (drivers.isArray()) {
      for (auto& object : drivers) {
        if (!object.isObject()) continue;
        for (const auto& entry : json_read::member(pending_reconfiguration, core_keys::drivers)) {
          // Ids compare as numbers: a parsed 1 and a stored 1u are the same driver.
          const auto id = json_read::unsigned_id(entry, driver_keys::local_id);
          if (!id || id != json_read::unsigned_id(object, driver_keys::local_id)) continue;
          for (const auto& key : entry.getMemberNames()) object[key] = entry[key];
        }
      }
    }
  }
  end_reconfiguration();
  return usm::NEXT1;
}

// Lists paired vehicles first and the automatic pairing target last. Say one vehicle is fully
// connected, one is partly connected with autoconnect on, one is offline with autoconnect off, and
// the target is not connected. Without include_connected the result is the second and the target;
// with it, the first comes in front of them.
std::list<std::string> OstrelMaster::get_connect_targets(bool include_connected) {
  std::list<std::string> targets;
  for (const auto& vehicle : get_paired_list()) {
    if (is_fully_connected(vehicle)) {
      if (include_connected) targets.push_back(vehicle);
    } else if (is_autoconnect_enabled_for(vehicle)) {
      targets.push_back(vehicle);
    }
  }
  std::string target;
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    target = auto_pair_target;
  }
  if (!target.empty() && (include_connected || !is_connected(target))) targets.push_back(target);
  return targets;
}

// --- host operations ---------------------------------------------------------------------------

// Each host operation first names the locks it takes (or under which it runs a callback) that a
// callback may hold on this thread: refused there, it would wait for itself.

void OstrelMaster::connect_to(const std::string& vehicle) {
  if (refuse_host_call("connect_to", kPairingLock | kPairedListCallback | kMasterCallbacks)) return;
  turn_autoconnect_off("");
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    if (reconfiguring) {
      LOG_INFO("connect_to {} called during reconfiguring.", cut_for_log(vehicle, 64));
      deferred_connect_target = vehicle;
    } else {
      LOG_INFO("connect_to {}", cut_for_log(vehicle, 64));
    }
  }
  if (!set_paired_autoconnect(vehicle, true)) return;
  connect_requested = true;
  wake_state_machine();
}

void OstrelMaster::stop_connecting(const std::string& vehicle) {
  if (refuse_host_call("stop_connecting", kPairedListCallback | kMasterCallbacks)) return;
  turn_autoconnect_off(vehicle);
}

void OstrelMaster::turn_autoconnect_off(const std::string& vehicle) {
  const auto names = vehicle.empty() ? get_paired_list() : std::vector<std::string>{vehicle};
  {
    // A late answer to a request sent before must not connect it (and turn autoconnect on) again.
    // Withdrawn first: an answer already being taken in finishes before autoconnect goes off.
    std::lock_guard<std::mutex> answer(answer_mutex);
    for (const auto& name : names) outstanding_requests.erase(name);
  }
  bool changed = false;
  for (const auto& name : names) changed = set_paired_autoconnect(name, false) || changed;
  if (changed) notify_connected_list_changed();
}

void OstrelMaster::disconnect_from(const std::string& vehicle) {
  if (refuse_host_call("disconnect_from", kStatusCallbacks | kPairedListCallback | kMasterCallbacks)) return;
  if (!is_paired(vehicle)) {
    LOG_ERROR("Send disconnect request failed - unknown vehicle: {}", cut_for_log(vehicle, 64));
    return;
  }
  if (!is_connected(vehicle)) {
    LOG_ERROR("Send disconnect request failed - vehicle \"{}\" not connected.", cut_for_log(vehicle, 64));
    return;
  }
  LOG_INFO("Disconnecting from {}", cut_for_log(vehicle, 64));
  {
    // A late (or replayed) answer to an earlier connect request must not connect it again: one
    // being taken in finishes first, and later ones find no request outstanding.
    std::lock_guard<std::mutex> answer(answer_mutex);
    outstanding_requests.erase(vehicle);
    std::lock_guard<std::mutex> lock(connected_mutex);
    connected_vehicles.erase(vehicle);
  }
  notify_connected_list_changed();
  send_disconnect_request(vehicle);
  set_paired_autoconnect(vehicle, false);
  report_status(7, vehicle);
}

void OstrelMaster::pair_to(const std::string& vehicle, bool drivers_configured) {
  // Automatic pairing calls this from the message handler, library code on a library thread: only a
  // host's call is checked (host code runs on a library thread only inside a callback).
  const bool from_library = on_library_thread() && held_callback_locks() == 0;
  if (!from_library && refuse_host_call("pair_to", kStatusCallbacks | kPairingLock)) return;
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    if (auto_pair_target == vehicle) {
      // Nothing more, unless the target's last connect request found it nowhere (its
      // advertisement was dropped meanwhile): then this call, from its next advertisement, is the
      // only thing that lets the state machine try again.
      if (!pair_target_unsent) return;
      pair_target_unsent = false;
    } else {
      // One started by vehicles' datagrams shares their log budget.
      if (!from_library ||
          automatic_pairing_log.admit_line("automatic pairing", spdlog::level::info, "pairings"))
        LOG_INFO("Pairing to {}", cut_for_log(vehicle, 64));
      auto_pair_target = vehicle;
      pair_target_unsent = false;
      pairing_configured = drivers_configured;
      // Reported with pairing_mutex held, as the host's rules say.
      if (!drivers_configured) {
        const CallbackLockScope held(*this, kPairingLock, "a status callback for status 3");
        report_status(3, vehicle);
      }
    }
  }
  wake_state_machine();
}

void OstrelMaster::unpair_from(const std::string& vehicle) {
  if (refuse_host_call("unpair_from", kPairingLock | kPairedListCallback)) return;
  {
    // An answer being taken in finishes first (and the vehicle is connected then); later ones
    // find no request outstanding and cannot pair it again.
    std::lock_guard<std::mutex> answer(answer_mutex);
    {
      std::lock_guard<std::mutex> lock(connected_mutex);
      if (connected_vehicles.count(vehicle) != 0) {
        LOG_ERROR("Unpair failed - vehicle connected: {}", cut_for_log(vehicle, 64));
        return;
      }
    }
    outstanding_requests.erase(vehicle);
  }
  LOG_INFO("Unpairing from: {}", cut_for_log(vehicle, 64));
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    unpaired_vehicles.insert(vehicle);
    // Otherwise the next pass would pair it again at once.
    if (auto_pair_target == vehicle) {
      auto_pair_target.clear();
      pair_target_unsent = false;
      pairing_configured = false;
    }
  }
  unpair(vehicle);
}

void OstrelMaster::enter_pairing_mode() {
  if (refuse_host_call("enter_pairing_mode", kPairingLock | kPairedListCallback | kMasterCallbacks)) return;
  reset_pairing_state();
  bool was_empty = true;
  {
    std::lock_guard<std::mutex> lock(pairing_list_mutex);
    was_empty = pairing_list.empty();
    pairing_list.clear();
  }
  if (!was_empty) notify_pairing_list_changed();
  turn_autoconnect_off("");
  pairing_mode = true;
  {
    SharedLock lock(driver_lock);
    for (unsigned id : driver_manager.ids()) {
      try {
        driver_manager.at(id).exit_preconfigured_mode();
      } catch (const std::exception& e) {
        LOG_ERROR("exit_preconfigured_mode of driver {} failed: {}", id, e.what());
      }
    }
  }
  wake_state_machine();
}

void OstrelMaster::stop_pairing() {
  if (refuse_host_call("stop_pairing", kPairingLock)) return;
  reset_pairing_state();
  wake_state_machine();
}

// The two mutexes are taken one after the other, not nested. pairing_cancelled stays set until the
// next change of state.
void OstrelMaster::reset_pairing_state() {
  {
    // What was asked of the known addresses is withdrawn with them.
    std::lock_guard<std::mutex> answer(answer_mutex);
    outstanding_requests.clear();
  }
  std::lock_guard<std::mutex> lock(pairing_mutex);
  auto_pair_target.clear();
  pair_target_unsent = false;
  pairing_mode = false;
  pairing_cancelled = true;
  known_remotes.clear();
}

// Does not tell the host; enter_pairing_mode, which does, empties the list itself.
void OstrelMaster::clear_pairing_list() {
  std::lock_guard<std::mutex> lock(pairing_list_mutex);
  pairing_list.clear();
}

bool OstrelMaster::reconfigure(const std::string& settings_text, bool ground_only) {
  if (refuse_host_call("reconfigure", kPairingLock)) return false;
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    Json::Value settings;
    if (!string_to_json(settings_text, settings)) {
      LOG_ERROR("Error in configuration");
      return false;
    }
    // The ids must be numbers: they are read on the state machine's thread.
    const Json::Value& drivers = json_read::member(settings, core_keys::drivers);
    if (!settings.isObject() || (!drivers.isNull() && !drivers.isArray())) {
      LOG_ERROR("Error in configuration");
      return false;
    }
    for (const auto& entry : drivers) {
      if (!entry.isObject() || !json_read::unsigned_id(entry, driver_keys::local_id)) {
        LOG_ERROR("Error in configuration");
        return false;
      }
    }
    if (settings[core_keys::drivers].isArray())
      for (auto& entry : settings[core_keys::drivers]) entry["reconfigure_driver"] = true;
    if (reconfiguring) {
      // The running one keeps its settings; this one runs next.
      queued_reconfiguration = settings;
      queued_ground_only = ground_only;
    } else {
      pending_reconfiguration = settings;
      ground_only_reconfiguration = ground_only;
    }
  }
  wake_state_machine();
  return true;
}

void OstrelMaster::use_connection_info(const std::string& info) {
  if (info.empty()) {
    // Hands over nothing; a Client that is not running still says it refused the call.
    refuse_host_call("use_connection_info", 0);
    return;
  }
  Json::Value parsed;
  if (string_to_json(info, parsed) && parsed.isObject()) {
    const auto name = json_read::text(parsed, core_keys::machine_name);
    if (name && !name->empty()) {
      // Runs the pairing-list-changed callback on this thread.
      if (refuse_host_call("use_connection_info", kMasterCallbacks)) return;
      if (!parsed.isMember(core_keys::drivers)) return;
      if (is_paired(*name)) return;
      bool changed = false;
      {
        std::lock_guard<std::mutex> lock(pairing_list_mutex);
        const auto found = pairing_list.find(*name);
        changed = found == pairing_list.end() || found->second.timed_out;
        if (found == pairing_list.end() && pairing_list.size() >= kPairingListCap) {
          LOG_WARN("Pairing list full: connection information of {} not recorded", cut_for_log(*name, 64));
          return;
        }
        pairing_list[*name] = PairingListEntry{parsed, false, Clock::now()};
      }
      if (changed) notify_pairing_list_changed();
      return;
    }
    // A "machine_name" that is no text: the text counts as an address.
  }
  if (refuse_host_call("use_connection_info", kPairingLock)) return;
  std::lock_guard<std::mutex> lock(pairing_mutex);
  known_remotes.insert(info);
  Json::Value advertisement(Json::objectValue);
  advertisement[core_keys::response] = core_keys::broadcast;
  advertisement[core_keys::machine_name] = machine_name;
  const std::string text = encrypt_message(compact(advertisement));
  auto link = std::atomic_load(&udp_link_layer);
  if (link && !text.empty() && link->send(text, info, LinkLayerUDP::kVehiclePort)) {
    LOG_INFO("Advertising to {}", cut_for_log(info, 64));
  } else {
    LOG_ERROR("Advertise send failed");
  }
}

// --- driver status ----------------------------------------------------------------------------

void OstrelMaster::on_driver_status(const std::string& driver_id, const DriverStatusEnum& status) {
  // Read and replaced under one lock, so each status is compared with the one directly before it.
  // The lock is released before the base class is called.
  std::optional<int> previous;
  {
    std::lock_guard<std::mutex> lock(last_driver_status_mutex);
    const auto found = last_driver_status.find(driver_id);
    if (found != last_driver_status.end()) previous = found->second;
    last_driver_status[driver_id] = status;
  }
  Ostrel::on_driver_status(driver_id, status);
  // Only a first report or a return from DISCONNECTED asks for a connect pass. A repeated
  // CONNECTED, or one that follows another status, does not.
  if (status == CONNECTED && (!previous || *previous == DISCONNECTED)) {
    connect_requested = true;
    wake_state_machine();
  }
}
