/*
 * Runs the ground side of pairing with vehicles and keeping them connected, on top of the Ostrel
 * engine. Datagrams enter through message_received, which filters them and hands them to the
 * broadcast, connect and status handlers; these update the pairing list, the connected vehicles
 * and the pairing records. Host calls and handlers leave flags and targets behind and wake the
 * state machine, whose passes configure the drivers and send the connect requests. A worker thread
 * drops what has fallen silent and wakes the machine while work remains. Separate mutexes guard
 * each group of state, and host callbacks run after the list locks are released.
 */
#include "ostrel_master.h"

#include <algorithm>
#include <exception>
#include <shared_mutex>

#include "driver_keys.h"
#include "json_conv.h"
#include "link_layer_udp.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/utility.h"

namespace {

using Clock = std::chrono::steady_clock;
using SharedLock = std::shared_lock<std::shared_mutex>;

// Names in the pairing list come from received datagrams, so without a cap the list could grow for
// as long as new names arrive. Both places that add an entry, process_broadcast_request and
// use_connection_info, check it first.
constexpr std::size_t kPairingListCap = 256;
constexpr std::size_t kLogTextCap = 256;
// handle_randomize_encryption_key also compares the generated text with this length: a shorter
// result means that no key could be made.
constexpr unsigned kRandomKeyLength = 16;

// Set while this thread runs the link layer's message handler or one of the master's host
// callbacks: a stop from there must not join or call back.
thread_local int in_master_callback = 0;

// A depth counter and not a flag, because scopes nest: message_received opens one (1), a notify
// call inside it opens another (2), and when that ends the count is back at 1, so the thread still
// counts as a library thread until the outer scope closes. A copy would count down twice, hence
// the deleted copy operations.
struct CallbackScope {
  CallbackScope() { ++in_master_callback; }
  ~CallbackScope() { --in_master_callback; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// Drops the port: "host:29360" gives "host". Without a colon, find returns npos and the whole text
// comes back unchanged.
std::string source_ip(const std::string& source) { return source.substr(0, source.find(':')); }

std::string masked(const Json::Value& value) {
  return cut_for_log(to_masked_string(value, false), kLogTextCap);
}

std::string compact(const Json::Value& value) { return json::to_string(value, false); }

bool contains(const std::vector<unsigned>& ids, unsigned id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether a driver entry array (or its absence) is well formed: every entry an object, and its
// ids, when present, non-negative numbers. When it is not, reason says why.
bool valid_driver_entries(const Json::Value& message, std::string& reason) {
  // Missing or null "drivers" passes, so a message without links is still handled. An entry may
  // lack its ids, but one that is there must be readable: "local_id": 3 passes, "local_id": "x"
  // refuses the whole message and not just that entry.
  const Json::Value& drivers = json_read::member(message, core_keys::drivers);
  if (drivers.isNull()) return true;
  if (!drivers.isArray()) {
    reason = "\"drivers\" is not an array";
    return false;
  }
  for (const auto& entry : drivers) {
    if (!entry.isObject()) {
      reason = "a driver entry is not an object";
      return false;
    }
    for (const auto* key : {&driver_keys::local_id, &driver_keys::remote_id}) {
      if (entry.isMember(*key) && !json_read::unsigned_id(entry, *key)) {
        reason = "\"" + *key + "\" of a driver entry is not a non-negative number";
        return false;
      }
    }
  }
  return true;
}

// Members a vehicle may never change in a ground driver's settings.
bool is_protected_member(const std::string& name) {
  return name == driver_keys::ip || name == driver_keys::name || name == driver_keys::password ||
         name == driver_keys::type;
}

// Whether two setting values are of a compatible JSON type (all numbers count as one).
bool same_kind(const Json::Value& a, const Json::Value& b) {
  // JsonCpp gives signed, unsigned and real numbers different types, so comparing type() alone
  // would call 1 and 1u, or 40 and 40.5, different. Booleans are kept apart: true does not match
  // 1, and 40 does not match "40".
  if (a.isNumeric() && !a.isBool() && b.isNumeric() && !b.isBool()) return true;
  return a.type() == b.type();
}

}  // namespace

// --- driver filters ---------------------------------------------------------------------------

std::vector<unsigned> ids_with_local_ip(const dorvik::DriverManager& manager, const std::string& ip) {
  // The callers in this file hold driver_lock while this and the filters below run. Without it a
  // driver could be removed between ids() and at().
  std::vector<unsigned> result;
  for (unsigned id : manager.ids())
    if (manager.at(id).get_local_ip() == ip) result.push_back(id);
  return result;
}

std::vector<unsigned> connected_ids_with_local_ip(const dorvik::DriverManager& manager,
                                                  const std::string& ip) {
  // Stricter than is_connected(), which the public header describes as true for two statuses: here
  // the status must be exactly CONNECTED. is_valid_source relies on this to accept a sender.
  std::vector<unsigned> result;
  for (unsigned id : manager.ids()) {
    const ConnectionDriver& driver = manager.at(id);
    if (driver.status() == CONNECTED && driver.get_local_ip() == ip) result.push_back(id);
  }
  return result;
}

std::vector<unsigned> ids_of_type(const dorvik::DriverManager& manager, const std::string& type) {
  std::vector<unsigned> result;
  for (unsigned id : manager.ids())
    if (manager.at(id).get_type() == type) result.push_back(id);
  return result;
}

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

// --- construction, init, stop -------------------------------------------------------------------

OstrelMaster::OstrelMaster() { print_repeat = true; }

OstrelMaster::~OstrelMaster() {
  // On an ordinary thread this already runs finish_stop, and the second call below returns at
  // teardown_done. On a library thread stop() only flags, and the second call does the work.
  stop();
  // A stop flagged from a library thread is finished here, on the owner's thread.
  finish_stop();
  // A thread that joins itself gets an exception, so the join is skipped when the destructor runs
  // on the worker. The detach below then covers that case, because destroying a std::thread that
  // is still joinable ends the process.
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

// Answers whether joining the library's threads from here could wait for the caller itself. It
// covers three cases: inside a message handler or host callback of the master, on a thread of the
// engine, and on the supervision worker. init, stop and finish_stop all branch on it.
bool OstrelMaster::on_library_thread() const {
  return in_master_callback > 0 || on_engine_thread() ||
         worker_thread_id.load() == std::this_thread::get_id();
}

// Works in an order that keeps failures cheap: stop what runs, finish a flagged stop, check the
// text, bind the socket, start the engine, and only then clear master_stopped and start the
// worker. Until master_stopped is cleared, message_received drops what the already open socket
// delivers, so no handler meets a half-started engine.
bool OstrelMaster::init(const std::string& configuration_text) {
  // From a callback this stop only flags, and the check below then refuses the init: a new start
  // needs the old threads joined, which a library thread cannot do.
  if (!master_stopped.load()) stop();
  if (on_library_thread()) {
    LOG_ERROR("init called from a callback of the library: refused");
    return false;
  }
  finish_stop();  // a stop flagged earlier from a library thread
  retired_link_layer.reset();

  Json::Value parsed;
  if (!string_to_json(configuration_text, parsed) || !parsed.isObject()) return false;
  const auto name = json_read::text(parsed, core_keys::machine_name);
  if (!name || name->empty()) return false;

  auto link = std::make_shared<LinkLayerUDP>(LinkLayerUDP::kGroundPort);
  if (!link->init()) {
    LOG_ERROR("Error in initializing link layer");
    return false;
  }
  {
    // Forgetting a vehicle with unpair_from holds for one session: from here on a vehicle unpaired
    // earlier may pair automatically again.
    std::lock_guard<std::mutex> lock(pairing_mutex);
    unpaired_vehicles.clear();
  }
  // The handler captures this, so the link must be closed, with its receive thread ended, before
  // the object goes away. finish_stop sees to that.
  link->register_message_callback(
      [this](const std::string& message, const std::string& source) { message_received(message, source); });
  // Read by the library's threads while the host may stop: swapped atomically.
  std::atomic_store(&udp_link_layer, link);
  // Both pointers refer to the same object: one through the general interface with a JSON
  // destination, as send_to uses it, the other with the UDP type for a send to a plain address.
  // They must be set and cleared together.
  std::atomic_store(&link_layer, std::shared_ptr<LinkLayer>(link));

  bool engine_started = false;
  try {
    // The engine can refuse by answering false or by throwing. After an exception it is stopped,
    // to end whatever had started, and both cases then take the same way out, which closes the
    // socket and withdraws the pointers.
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
    // Must be reset before anything can call stop() for this session, including the failure path
    // of the thread start below. If it stayed true, finish_stop would return at once and leave the
    // link open and the worker unjoined.
    std::lock_guard<std::mutex> lock(teardown_mutex);
    teardown_done = false;
  }
  {
    std::lock_guard<std::mutex> lock(worker_mutex);
    worker_stop_requested = false;
  }
  master_stopped = false;
  accepting_messages = true;
  // std::thread throws when the system cannot create a thread. By now the flags already say
  // running, so the ordinary stop() can take everything down again.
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
  // The exchange lets one caller per session see first as true, even when several threads stop at
  // once; later calls still go on to finish a stop that was only flagged.
  const bool first = !master_stopped.exchange(true);
  accepting_messages = false;
  if (first) {
    // The flag is set with the mutex held, so the worker cannot test its wait condition, miss the
    // change and then sleep through the notification.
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
  Ostrel::stop();
  finish_stop();
}

void OstrelMaster::finish_stop() {
  {
    // Runs the teardown once per init, whichever of stop, init or the destructor gets here first.
    // The order matters: the engine stops, the link closes, the worker is joined, and the
    // callbacks go last, so the host still hears that the pairing list was emptied.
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
  // Calls the callback directly and not through notify_pairing_list_changed, which would lock
  // callback_mutex again and wait for itself. The same lock covers the clearing below, so no other
  // thread can run a callback between the last call and its removal.
  std::lock_guard<std::mutex> lock(callback_mutex);
  if (!was_empty && pairing_list_changed_callback) {
    CallbackScope scope;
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
  // Read by worker() as its wait between two supervisions; zero or less means it does not wait at
  // all.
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

std::chrono::milliseconds OstrelMaster::effective_reconnect_timeout() const {
  // An override wins even when it is below 30 s. Otherwise 30 s is the floor: drivers that ask for
  // 12 s give 30, drivers that ask for 45 s give 45.
  if (reconnect_timeout_override) return *reconnect_timeout_override;
  return std::chrono::seconds(std::max<int64_t>(30, drivers_reconnect_timeout_s.load()));
}

// --- the state machine ---------------------------------------------------------------------------

void OstrelMaster::run_state_machine() {
  // One wake can run several states: each result other than REPEAT changes the state and loops at
  // once, so M_IDLE, M_CONFIG_CONNECT and M_IDLE again follow each other without another wake.
  // REPEAT keeps the state and ends the run until somebody wakes the machine. The mutex is held
  // for one state at a time, which keeps two passes from overlapping.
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
    if (result == usm::REPEAT) {
      print_transition(state, state, usm::REPEAT);
      return;
    }
    const MasterTransactionState next = transition(state, result);
    print_transition(state, next, result);
    state = next;
    // A copy that supervise() can read without the mutex, which a pass may hold for a long time
    // while it configures radios.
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
  return usm::ERROR;
}

MasterTransactionState OstrelMaster::transition(MasterTransactionState current, usm::Transition result) {
  // Reached for results other than REPEAT. The state has acted on these requests, so they are used
  // up here; leaving connect_requested set would make M_CONFIG_CONNECT answer NEXT4 again and
  // again without configuring anything. With REPEAT they stay for the next run.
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
        // A connect request was waiting when the state began. The state is entered again, now with
        // the flag cleared, and this time configures the drivers.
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
      // After a lost vehicle or a time-out the connect pass configures the drivers from the
      // pairing record again. The record does not hold the failed change, because
      // state_reconfiguring writes it there only on success.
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
  // The checks below rank the waiting work: pairing mode first, then a requested connect pass,
  // then a pairing target whose drivers are not yet on their pairing settings, then a
  // reconfiguration. Only when none of these waits does the pass send connect requests.
  report_status(0, "");
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    if (pairing_mode) {
      LOG_INFO("Pairing active!");
      return usm::NEXT1;
    }
    // Goes before any connect request is sent, because the drivers have to take the vehicle's
    // record first for the vehicle to be reachable.
    if (connect_requested) return usm::NEXT3;
    if (!auto_pair_target.empty() && !pairing_configured) {
      LOG_INFO("Auto pair to {}", auto_pair_target);
      return usm::NEXT1;
    }
    // Null, {} and [] all count as no reconfiguration. end_reconfiguration leaves null here when
    // nothing was queued.
    const bool pending = !pending_reconfiguration.isNull() &&
                         !((pending_reconfiguration.isObject() || pending_reconfiguration.isArray()) &&
                           pending_reconfiguration.empty());
    if (pending) return usm::NEXT4;
  }
  // Called after pairing_mutex is released: get_connect_targets locks it itself, and a second lock
  // on the same thread would never return.
  const auto targets = get_connect_targets(false);
  for (const auto& target : targets) {
    if (master_stopped) break;
    report_status(5, target);
    send_connection_request(target);
  }
  // Gives the vehicles time to answer before the next round. The wait ends early when stop() sets
  // master_stopped. The state then stays M_IDLE, and supervise() wakes it again for as long as
  // there are targets left.
  if (!targets.empty()) {
    std::unique_lock<std::mutex> lock(pause_mutex);
    pause_condition.wait_for(lock, connect_pause, [this]() { return master_stopped.load(); });
  }
  return usm::REPEAT;
}

usm::Transition OstrelMaster::state_config_pairing() {
  LOG_INFO("Running CONFIG_PAIRING state");
  report_status(1, "");
  // A connect request came in before the configuration began: NEXT4 enters this state once more
  // with the flag cleared.
  if (connect_requested) return usm::NEXT4;
  Json::Value settings;
  {
    // Works on a copy so that configuring, which can take seconds, does not keep
    // configuration_lock from the threads that change or read the configuration.
    std::shared_lock<std::shared_mutex> lock(configuration_lock);
    settings = configuration;
  }
  std::chrono::seconds reconnect{30};
  configure_drivers(settings, reconnect, core_keys::pairing);
  drivers_reconnect_timeout_s = reconnect.count();
  // Both assignments keep state_idle from coming straight back here: it returns NEXT1 while
  // pairing_mode is set, and also for a target whose drivers are not marked as configured.
  pairing_mode = false;
  pairing_configured = true;
  // enter_pairing_mode raises pairing_cancelled too, but transition() cleared it on the way into
  // this state. Set here, it means that pairing was reset while the drivers were being configured,
  // so a connect pass follows and takes them off the pairing settings.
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
  // Fully connected vehicles are included, since the drivers must keep serving them. Only the
  // first target decides the settings: its record is used if it is paired. With no target, or an
  // unpaired one in front, the ground station's own configuration stays in force.
  const auto targets = get_connect_targets(true);
  // A record is what a vehicle sent: it may not change what only the ground decides.
  if (!targets.empty() && is_paired(targets.front()))
    settings = sanitize_vehicle_document(get_paired_record(targets.front()));

  // With no driver to configure there is nothing to wait for: the pass moves on.
  bool anything = false;
  for (const auto& entry : json_read::member(settings, core_keys::drivers))
    if (entry.isObject() && json_read::unsigned_id(entry, driver_keys::local_id)) anything = true;
  // Stays true when no entry names a driver, so an empty document does not keep the machine in
  // this state.
  bool ok = true;
  if (anything) {
    std::chrono::seconds reconnect{30};
    ok = configure_drivers(settings, reconnect, "");
    drivers_reconnect_timeout_s = reconnect.count();
  }
  if (config_connect_hook) config_connect_hook();
  // send_connection_request prefers a listed advertisement to the pairing record. Entries heard
  // before this configuration would otherwise steer the next request; vehicles that are still
  // there are listed again with their next advertisement.
  if (ok) clear_pairing_list();
  // A connect request that arrived during the configuration may concern another vehicle, so the
  // pass runs again with fresh targets. After a failed configuration REPEAT keeps this state, and
  // supervise() wakes it for another try.
  if (connect_requested) return usm::NEXT4;
  return ok ? usm::NEXT1 : usm::REPEAT;
}

usm::Transition OstrelMaster::state_reconfigure() {
  LOG_INFO("Running RECONFIGURE state");
  report_status(8, "");
  Json::Value settings;
  {
    // Taking the copy and raising the flag under one lock draws a clear line: a reconfigure() call
    // before it is part of this run, one after it goes to the queue and cannot change the settings
    // in use.
    std::lock_guard<std::mutex> lock(pairing_mutex);
    reconfiguring = true;
    settings = pending_reconfiguration;
  }
  // The vehicles are told first, while the ground drivers still have the old settings. Once the
  // ground side has changed, for instance to another channel, the request could no longer reach
  // them.
  const auto vehicles = send_reconfigure_requests(settings);
  // The number of vehicles asked; state_reconfiguring takes any other number as a lost connection.
  reconfiguration_vehicle_count = vehicles.size();
  std::chrono::seconds reconnect{30};
  configure_drivers(settings, reconnect, "");
  drivers_reconnect_timeout_s = reconnect.count();
  clear_pairing_list();
  // Every address gets the start time as its last contact, so a later time can only come from a
  // message after the change. With the start at 100 s, an address still at 100 has not answered
  // and one at 103 has.
  reconfiguration_start = Clock::now();
  {
    std::lock_guard<std::mutex> lock(connected_mutex);
    for (auto& [name, vehicle] : connected_vehicles)
      for (auto& [ip, heard] : vehicle.remotes) heard = reconfiguration_start;
  }
  return usm::NEXT1;
}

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
    std::lock_guard<std::mutex> lock(connected_mutex);
    // Checked on each wake until the outcome is known. Every address of every vehicle has to be
    // heard after the start, not just one per vehicle. With no vehicle connected the count is 0 on
    // both sides and nothing is waited for, so the reconfiguration succeeds at once.
    if (connected_vehicles.size() != reconfiguration_vehicle_count.load()) {
      lost = true;
    } else {
      for (const auto& [name, vehicle] : connected_vehicles)
        for (const auto& [ip, heard] : vehicle.remotes)
          if (heard <= reconfiguration_start) waiting = true;
    }
  }
  if (lost) {
    LOG_ERROR("Lost connection - reconfiguration failed.");
    report_status(-4, "");
    std::lock_guard<std::mutex> lock(pairing_mutex);
    end_reconfiguration();
    return usm::ERROR;
  }
  if (waiting) {
    // Not answered yet but within the time allowed: the state stays, and supervise() wakes it with
    // each of its rounds.
    if (Clock::now() - reconfiguration_start <= effective_reconnect_timeout()) return usm::REPEAT;
    LOG_WARN("Reconfiguration timed out!");
    std::lock_guard<std::mutex> lock(pairing_mutex);
    end_reconfiguration();
    return usm::ERROR;
  }

  report_status(9, "");
  for (const auto& name : get_connected_list()) {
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
      // connect_to was called for this vehicle during the reconfiguration. Taking it off the
      // connected list, with autoconnect on, makes it a connect target again, so the following
      // idle passes send it a request.
      std::lock_guard<std::mutex> lock(connected_mutex);
      connected_vehicles.erase(deferred);
    }
    set_paired_autoconnect(deferred, true);
  }
  // connected_mutex is taken inside pairing_mutex here, by get_connected_list. Code that takes
  // them the other way round could deadlock with this.
  std::lock_guard<std::mutex> lock(pairing_mutex);
  for (const auto& name : get_connected_list()) update_pairing_record(name, pending_reconfiguration, false);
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
          // Now that the vehicles have answered, the change becomes part of the stored
          // configuration: an entry with "local_id" 1 and "channel" "40" overwrites "channel" of
          // driver 1 and leaves its other members alone.
          for (const auto& key : entry.getMemberNames()) object[key] = entry[key];
        }
      }
    }
  }
  end_reconfiguration();
  return usm::NEXT1;
}

std::list<std::string> OstrelMaster::get_connect_targets(bool include_connected) {
  // Feeds two uses. For connect requests (false) it leaves out vehicles that are fully connected;
  // for configuring (true) it keeps them. A vehicle connected over some of its links only is not
  // fully connected, so with autoconnect on it is asked again until the missing link is in. The
  // pairing target goes last, which puts paired vehicles ahead of it in state_config_connect.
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

void OstrelMaster::connect_to(const std::string& vehicle) {
  // Turns autoconnect off everywhere, including this vehicle, before it is turned on for this one
  // alone below; otherwise requests to the other vehicles would go on.
  stop_connecting("");
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    if (reconfiguring) {
      LOG_INFO("connect_to {} called during reconfiguring.", vehicle);
      // Remembered because the running reconfiguration must end first; state_reconfiguring takes
      // it up after success, and end_reconfiguration clears it in every case.
      deferred_connect_target = vehicle;
    } else {
      LOG_INFO("connect_to {}", vehicle);
    }
  }
  if (!set_paired_autoconnect(vehicle, true)) return;
  // Set before the wake, because the woken pass reads it: state_idle then goes through
  // M_CONFIG_CONNECT and configures the drivers before it sends a request.
  connect_requested = true;
  wake_state_machine();
}

void OstrelMaster::stop_connecting(const std::string& vehicle) {
  bool changed = false;
  if (!vehicle.empty()) {
    changed = set_paired_autoconnect(vehicle, false);
  } else {
    // The call stands left of the || on purpose. The other way round, the first change would
    // short-circuit the rest and leave autoconnect on for the remaining vehicles.
    for (const auto& name : get_paired_list()) changed = set_paired_autoconnect(name, false) || changed;
  }
  if (changed) notify_connected_list_changed();
}

void OstrelMaster::disconnect_from(const std::string& vehicle) {
  if (!is_paired(vehicle)) {
    LOG_ERROR("Send disconnect request failed - unknown vehicle: {}", vehicle);
    return;
  }
  if (!is_connected(vehicle)) {
    LOG_ERROR("Send disconnect request failed - vehicle \"{}\" not connected.", vehicle);
    return;
  }
  LOG_INFO("Disconnecting from {}", vehicle);
  {
    // A late (or replayed) answer to an earlier connect request must not connect it again.
    std::lock_guard<std::mutex> lock(pairing_mutex);
    outstanding_requests.erase(vehicle);
  }
  {
    // Off the list before the request goes out, so queries and the callback below already show the
    // vehicle as gone.
    std::lock_guard<std::mutex> lock(connected_mutex);
    connected_vehicles.erase(vehicle);
  }
  notify_connected_list_changed();
  send_disconnect_request(vehicle);
  // While autoconnect is on, a paired vehicle that is not connected counts as a connect target,
  // and the next idle pass would connect it again.
  set_paired_autoconnect(vehicle, false);
  report_status(7, vehicle);
}

void OstrelMaster::send_disconnect_request(const std::string& vehicle) {
  Json::Value request(Json::objectValue);
  request[core_keys::request] = core_keys::disconnect;
  request[core_keys::machine_name] = machine_name;
  const std::string text = encrypt_message(compact(request));
  Json::Value record;
  // The record may have been removed since the caller's check; then there is no address to send
  // to. The request goes to each address of the record, so it arrives if any one link still works.
  try {
    record = get_paired_record(vehicle);
  } catch (const std::out_of_range&) {
    return;
  }
  for (const auto& entry : json_read::member(record, core_keys::drivers))
    send_to(text, json_read::text_or_empty(entry, core_keys::remote_ip));
}

void OstrelMaster::pair_to(const std::string& vehicle, bool drivers_configured) {
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    if (auto_pair_target == vehicle) {
      // Nothing more, unless the target's last connect request found it nowhere (its
      // advertisement was dropped meanwhile): then this call, from its next advertisement, is the
      // only thing that lets the state machine try again.
      if (!pair_target_unsent) return;
      pair_target_unsent = false;
    } else {
      LOG_INFO("Pairing to {}", vehicle);
      auto_pair_target = vehicle;
      pair_target_unsent = false;
      // Chooses the way through state_idle: false sends the machine through M_CONFIG_PAIRING
      // first, true lets it go straight to the connect request.
      pairing_configured = drivers_configured;
      // Reported with pairing_mutex held, as the host's rules say.
      if (!drivers_configured) report_status(3, vehicle);
    }
  }
  wake_state_machine();
}

void OstrelMaster::unpair_from(const std::string& vehicle) {
  {
    // Refused while connected. The lock is released again before pairing_mutex is taken, so the
    // two are not nested here.
    std::lock_guard<std::mutex> lock(connected_mutex);
    if (connected_vehicles.count(vehicle) != 0) {
      LOG_ERROR("Unpair failed - vehicle connected: {}", vehicle);
      return;
    }
  }
  LOG_INFO("Unpairing from: {}", vehicle);
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    // Keeps process_broadcast_request from pairing with the vehicle at its next advertisement. A
    // pair_to by the host still works, since send_connection_request lets the current target
    // through.
    unpaired_vehicles.insert(vehicle);
    outstanding_requests.erase(vehicle);
    // Otherwise the next pass would pair it again at once.
    if (auto_pair_target == vehicle) {
      auto_pair_target.clear();
      pair_target_unsent = false;
      pairing_configured = false;
    }
  }
  // Runs without pairing_mutex, because it calls the host's paired-list-changed callback on this
  // thread.
  unpair(vehicle);
}

void OstrelMaster::enter_pairing_mode() {
  // Has to come before pairing_mode is set below, because the reset clears it.
  reset_pairing_state();
  bool was_empty = true;
  {
    std::lock_guard<std::mutex> lock(pairing_list_mutex);
    was_empty = pairing_list.empty();
    pairing_list.clear();
  }
  if (!was_empty) notify_pairing_list_changed();
  // Without this, paired vehicles would stay connect targets and be sent requests while the
  // drivers are on their pairing settings.
  stop_connecting("");
  pairing_mode = true;
  {
    SharedLock lock(driver_lock);
    for (unsigned id : driver_manager.ids()) {
      // A failure is caught per driver, so one that throws does not keep the others from leaving
      // the mode or the state machine from being woken.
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
  reset_pairing_state();
  wake_state_machine();
}

void OstrelMaster::reset_pairing_state() {
  // Shared by entering and leaving pairing mode. Clearing known_remotes makes is_valid_source
  // judge those addresses by interface and driver again, and without outstanding requests a late
  // connect response from the withdrawn pairing is refused.
  std::lock_guard<std::mutex> lock(pairing_mutex);
  auto_pair_target.clear();
  pair_target_unsent = false;
  pairing_mode = false;
  pairing_cancelled = true;
  known_remotes.clear();
  // What was asked of those addresses is withdrawn with them.
  outstanding_requests.clear();
}

void OstrelMaster::clear_pairing_list() {
  std::lock_guard<std::mutex> lock(pairing_list_mutex);
  pairing_list.clear();
}

bool OstrelMaster::reconfigure(const std::string& settings_text, bool ground_only) {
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
    // The entries are all checked before anything is stored, so a refusal leaves a waiting
    // reconfiguration as it was.
    for (const auto& entry : drivers) {
      if (!entry.isObject() || !json_read::unsigned_id(entry, driver_keys::local_id)) {
        LOG_ERROR("Error in configuration");
        return false;
      }
    }
    // The marker goes along with each entry to the ground drivers and, since
    // send_reconfigure_requests copies the entries, to the vehicles as well.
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

// --- the vehicle link protocol ------------------------------------------------------------------

void OstrelMaster::send_to(const std::string& text, const std::string& ip) {
  // An empty text comes from a message that could not be encrypted and an empty address from a
  // link without one; both are dropped, so callers can pass on what they have. The local shared
  // pointer below keeps the link alive for the send even if another thread stops the master
  // meanwhile.
  if (text.empty() || ip.empty()) return;
  auto link = std::atomic_load(&link_layer);
  if (!link) return;
  Json::Value destination(Json::objectValue);
  destination[core_keys::remote_ip] = ip;
  destination[core_keys::port] = LinkLayerUDP::kVehiclePort;
  link->send(text, destination);
}

void OstrelMaster::message_received(const std::string& message, const std::string& source) {
  // Datagrams can still arrive during a stop and before init has finished; they are dropped before
  // any state is touched. What gets past this is decoded, checked for its sender, checked for its
  // form and then given to one handler.
  if (!accepting_messages.load() || master_stopped.load()) return;
  // The handlers can run host callbacks. With the scope open, a stop() from such a callback only
  // flags and does not try to join the receive thread it is running on.
  CallbackScope scope;
  try {
    // Every refusal below is logged through admit_refusal_line: a peer that keeps sending bad
    // datagrams is written a few times a second, with a count of the rest.
    Json::Value parsed;
    if (!decode_received_message(message, parsed)) {
      if (admit_refusal_line(source, spdlog::level::warn))
        LOG_WARN("Couldn't parse message: {} from {}", mask_secrets_in_text(message, kLogTextCap), source);
      return;
    }
    if (!is_valid_source(source)) {
      if (admit_refusal_line(source, spdlog::level::debug))
        LOG_DEBUG("Invalid source \"{}\" with message: {}", source, masked(parsed));
      return;
    }
    std::string kind;
    // A message that has both members is judged by its request.
    if (parsed.isMember(core_keys::request)) {
      kind = json_read::text_or_empty(parsed, core_keys::request);
    } else {
      kind = json_read::text_or_empty(parsed, core_keys::response);
    }
    std::string name;
    if (kind == core_keys::broadcast || kind == core_keys::connect || kind == core_keys::status) {
      name = json_read::text_or_empty(parsed, core_keys::machine_name);
      // Stays empty when the message is in order. valid_driver_entries fills it in and ends the
      // chain when it answers false; a status message must also have a readable top-level
      // "remote_id", if it has one. The handlers may therefore rely on a name and on readable ids.
      std::string reason;
      if (name.empty())
        reason = "no vehicle name";
      else if (valid_driver_entries(parsed, reason) && kind == core_keys::status &&
               parsed.isMember(driver_keys::remote_id) && !json_read::unsigned_id(parsed, driver_keys::remote_id))
        reason = "\"remote_id\" is not a non-negative number";
      if (!reason.empty()) {
        if (admit_refusal_line(source, spdlog::level::warn))
          LOG_WARN("Refused {} message from {}: {}", kind, source, reason);
        return;
      }
    }
    if (kind == core_keys::broadcast) {
      LOG_INFO("Received broadcast request from {}", source);
      process_broadcast_request(parsed, source);
    } else if (kind == core_keys::connect) {
      // Only the answer to a connect request counts: for that vehicle, from an address the request
      // went to, while it is outstanding. What nobody asked for changes nothing.
      if (!is_outstanding_connect_request(name, source_ip(source))) {
        if (admit_refusal_line(source, spdlog::level::warn))
          LOG_WARN("Refused connect response from {} for \"{}\": no connect request for it is outstanding",
                   source, cut_for_log(name, 64));
        return;
      }
      LOG_INFO("Received connect response from {}", source);
      process_connect_response(parsed, source);
    } else if (kind == core_keys::status) {
      LOG_DEBUG("Received status request from {}", source);
      process_status_request(parsed, source);
    } else if (admit_refusal_line(source, spdlog::level::warn)) {
      LOG_WARN("Received unknown message: {} from {}", cut_for_log(kind, kLogTextCap), source);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Error handling a message from {}: {}", source, e.what());
  }
}

bool OstrelMaster::admit_refusal_line(const std::string& source, int level) {
  // Counted by address without the port, so a sender that changes its port with each datagram does
  // not get a new allowance each time.
  return refusal_log.admit_line(source_ip(source), static_cast<spdlog::level::level_enum>(level),
                                "refused datagrams");
}

bool OstrelMaster::is_outstanding_connect_request(const std::string& vehicle, const std::string& ip) {
  // Needs both the vehicle and the address to match: a request for one vehicle sent to two
  // addresses allows an answer from either, but not from a third, and not after
  // connect_answer_window. The entry is not removed by an answer, so the vehicle may answer over
  // each of its links.
  std::lock_guard<std::mutex> lock(pairing_mutex);
  const auto found = outstanding_requests.find(vehicle);
  if (found == outstanding_requests.end()) return false;
  const auto sent = found->second.find(ip);
  return sent != found->second.end() && Clock::now() - sent->second <= connect_answer_window;
}

bool OstrelMaster::is_valid_source(const std::string& source) {
  const std::string ip = source_ip(source);
  {
    // An address we sent a request to, or that the host handed over, is accepted without looking
    // at the interfaces. Any other sender must be in a network one of our interfaces serves, and a
    // connected driver must have that interface's address.
    std::lock_guard<std::mutex> lock(pairing_mutex);
    if (known_remotes.count(ip) != 0) return true;
  }
  // One read of the interfaces for the address and every driver's own lookup.
  const InterfaceSnapshot interfaces;
  const std::string local = get_local_ip(ip);
  // An address no interface of ours serves is no neighbour.
  if (local.empty()) return false;
  SharedLock lock(driver_lock);
  return !connected_ids_with_local_ip(driver_manager, local).empty();
}

std::vector<unsigned> OstrelMaster::resolve_driver_addresses(const std::string& vehicle) {
  // Works out which ground drivers the vehicle can be reached through now, from the addresses it
  // was last heard on. The caller must hold connected_mutex; live_paths is the variant that takes
  // it.
  std::vector<unsigned> result;
  const auto found = connected_vehicles.find(vehicle);
  if (found == connected_vehicles.end()) return result;
  // One read of the interfaces for every address and every driver's own lookup.
  const InterfaceSnapshot interfaces;
  for (const auto& [remote, heard] : found->second.remotes) {
    std::string local = get_local_ip(remote);
    // No interface serves the address, so the ground address that the vehicle named for this link
    // in its last connect response is used. If there is none, the address adds no driver.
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
    // Several drivers may share a local address, and two vehicle addresses may lead to the same
    // driver; each id is taken once.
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

bool OstrelMaster::has_new_driver_path(const std::string& vehicle, const Json::Value& drivers) {
  // Without offered links there is nothing new: the live paths (an interface lookup per address
  // and per driver) are not worked out for that.
  if (!drivers.isArray() || drivers.empty()) return false;
  const InterfaceSnapshot interfaces;
  const auto live = live_paths(vehicle);
  // Without a live path the vehicle is not connected, or not reachable by any known driver, so
  // nothing can count as an additional path. Example: live paths {1}, an offered link that fits
  // drivers 1 and 2, and driver 2 connected, gives true.
  if (live.empty()) return false;
  for (const auto& entry : drivers) {
    if (!entry.isObject()) continue;
    for (unsigned id : find_driver_by_address(entry)) {
      SharedLock lock(driver_lock);
      // find_driver_by_address answered before driver_lock was taken here, so the driver may have
      // been removed in between.
      if (!driver_manager.contains(id)) continue;
      if (driver_manager.at(id).is_connected() && !contains(live, id)) return true;
    }
  }
  return false;
}

std::string OstrelMaster::find_mavlink_endpoint(const std::string& vehicle, unsigned link_id) {
  std::lock_guard<std::mutex> lock(connected_mutex);
  const auto found = connected_vehicles.find(vehicle);
  if (found == connected_vehicles.end()) return "";
  for (const auto& entry : json_read::member(found->second.last_response, core_keys::drivers)) {
    const auto id = json_read::unsigned_id(entry, driver_keys::remote_id);
    const auto endpoint = json_read::text(entry, driver_keys::mavlink_endpoint);
    if (id && endpoint && *id == link_id) return *endpoint;
  }
  return "";
}

Json::Value OstrelMaster::sanitize_vehicle_document(const Json::Value& document) {
  Json::Value result = document;
  Json::Value& drivers = result[core_keys::drivers];
  if (!drivers.isArray()) return result;
  SharedLock lock(driver_lock);
  for (auto& entry : drivers) {
    if (!entry.isObject()) continue;
    // Stays null for an unknown or missing "local_id". Then the protected members are still
    // removed, but there is nothing to compare types with.
    Json::Value current;
    if (const auto id = json_read::unsigned_id(entry, driver_keys::local_id);
        id && driver_manager.contains(*id))
      current = driver_manager.at(*id).read_configuration();
    auto clean = [&](Json::Value& object) {
      // getMemberNames returns a copy of the names, so members can be removed inside the loop. The
      // ids are kept because they link the entry to its driver. If the driver's own "channel" is
      // the text "40", a "channel" sent as the number 40 is dropped, while "36" passes.
      for (const auto& key : object.getMemberNames()) {
        if (key == driver_keys::local_id || key == driver_keys::remote_id) continue;
        const bool wrong_kind = current.isObject() && current.isMember(key) && !current[key].isNull() &&
                                !same_kind(current[key], object[key]);
        if (is_protected_member(key) || wrong_kind) {
          if (wrong_kind) LOG_WARN("Dropped \"{}\" of a vehicle's settings: wrong type", key);
          object.removeMember(key);
        }
      }
    };
    clean(entry);
    if (entry.isMember(core_keys::local) && entry[core_keys::local].isObject())
      clean(entry[core_keys::local]);
  }
  return result;
}

bool OstrelMaster::configure_from_vehicle(const Json::Value& document) {
  // configure_drivers can change this value through the reference. It is published afterwards
  // because effective_reconnect_timeout uses it for the next reconfiguration.
  std::chrono::seconds reconnect{30};
  const bool ok = configure_drivers(sanitize_vehicle_document(document), reconnect, "");
  drivers_reconnect_timeout_s = reconnect.count();
  return ok;
}

void OstrelMaster::process_broadcast_request(const Json::Value& message, const std::string& source) {
  LOG_DEBUG("Processing broadcast request from {} {}", source, masked(message));
  Json::Value advertisement = message;
  const std::string ip = source_ip(source);
  const std::string ground_address = get_local_ip(ip);
  const bool valid = is_valid_source(source);
  // Set when at least one advertised link fits a driver of ours; if none does, the vehicle is not
  // listed at all.
  bool matched = false;
  bool autopair_wish = false;
  Json::Value& drivers = advertisement[core_keys::drivers];
  if (drivers.isArray()) {
    // A vehicle address that no interface of ours serves is no link of ours: connect requests,
    // which carry the drivers' pairing settings, never go there, and it never becomes a known
    // remote.
    const InterfaceSnapshot interfaces;
    Json::Value reachable(Json::arrayValue);
    for (const auto& entry : drivers) {
      const std::string remote = json_read::text_or_empty(entry, core_keys::remote_ip);
      if (!remote.empty() && get_local_ip(remote).empty()) {
        LOG_DEBUG("Ignored \"remote_ip\" {} of an advertisement from {}: no interface of ours serves it",
                  cut_for_log(remote, 64), source);
        continue;
      }
      reachable.append(entry);
    }
    drivers = std::move(reachable);
    for (auto& entry : drivers) {
      std::vector<unsigned> candidates;
      // A sender already accepted as a neighbour has its links matched by driver type. For others
      // the type alone says too little, so the addresses in the entry must lead to a driver.
      if (valid) {
        SharedLock lock(driver_lock);
        candidates = ids_of_type(driver_manager, json_read::text_or_empty(entry, driver_keys::type));
      } else {
        candidates = find_driver_by_address(entry);
      }
      if (candidates.empty()) continue;
      matched = true;
      SharedLock lock(driver_lock);
      for (unsigned id : candidates) {
        if (!driver_manager.contains(id)) continue;
        const ConnectionDriver& driver = driver_manager.at(id);
        const std::string local = driver.get_local_ip();
        if (local.empty()) continue;
        // Completes the link with our side of it, which send_connection_request and the pairing
        // record need later. The first candidate that has an address takes the link.
        entry[core_keys::local_ip] = local;
        entry[driver_keys::local_id] = id;
        // The wish to pair automatically counts from the driver on the address where the
        // advertisement came in, not from drivers that serve the vehicle's other links.
        if (local == ground_address) autopair_wish = driver.autopair();
        break;
      }
    }
  }
  if (!matched) return;

  const std::string name = json_read::text_or_empty(advertisement, core_keys::machine_name);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(pairing_list_mutex);
    auto found = pairing_list.find(name);
    if (found == pairing_list.end() && pairing_list.size() >= kPairingListCap) {
      // The list is capped: the oldest entry that timed out makes room.
      auto oldest = pairing_list.end();
      for (auto it = pairing_list.begin(); it != pairing_list.end(); ++it)
        if (it->second.timed_out && (oldest == pairing_list.end() || it->second.heard < oldest->second.heard))
          oldest = it;
      if (oldest == pairing_list.end()) {
        if (admit_refusal_line(source, spdlog::level::warn))
          LOG_WARN("Pairing list full: advertisement of {} not recorded", cut_for_log(name, 64));
        return;
      }
      pairing_list.erase(oldest);
    }
    // Worked out before the entry is replaced below. A vehicle that keeps advertising only has its
    // time refreshed, and the host is told just when a name is new or comes back after a time-out.
    changed = found == pairing_list.end() || found->second.timed_out;
    pairing_list[name] = PairingListEntry{advertisement, false, Clock::now()};
  }
  if (changed) notify_pairing_list_changed();

  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(connected_mutex);
    connected = connected_vehicles.count(name) != 0;
  }
  // Already connected: the advertisement matters only if it offers a driver not yet in use.
  // pair_to then starts a new connect request that adds this link.
  if (connected) {
    if (has_new_driver_path(name, advertisement[core_keys::drivers])) pair_to(name, true);
    return;
  }
  const bool paired = is_paired(name);
  // The host has turned autoconnect off for this paired vehicle, for example with stop_connecting,
  // and an advertisement must not undo that.
  if (paired && !is_autoconnect_enabled_for(name)) return;
  if (!autopair_wish) return;
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    if (unpaired_vehicles.count(name) != 0) return;
  }
  pair_to(name, true);
}

void OstrelMaster::process_connect_response(const Json::Value& message, const std::string& source) {
  LOG_DEBUG("process_connect_response from {} {}", source, masked(message));
  const std::string name = json_read::text_or_empty(message, core_keys::machine_name);
  {
    // The record changes of one response are written in one save.
    const SaveBatch batch(*this);
    // First contact: the record is built from the response together with the advertisement, if
    // that is still listed. For a vehicle already paired, the existing record is brought up to
    // date further down.
    if (!is_paired(name)) {
      Json::Value advertisement;
      {
        std::lock_guard<std::mutex> lock(pairing_list_mutex);
        const auto found = pairing_list.find(name);
        if (found != pairing_list.end()) advertisement = found->second.advertisement;
      }
      Json::Value record = message;
      if (advertisement.isObject()) build_pairing_record(record, advertisement, false);
      // Refused (the records are full): nothing has changed.
      if (!store_pairing_record(record)) return;
    }
    {
      std::lock_guard<std::mutex> lock(pairing_mutex);
      // The target has been reached. Clearing pairing_configured makes the next target go through
      // the pairing configuration again, unless its pair_to says the drivers are ready.
      if (auto_pair_target == name) {
        auto_pair_target.clear();
        pair_target_unsent = false;
        pairing_configured = false;
      }
    }
    {
      std::lock_guard<std::mutex> lock(connected_mutex);
      set_last_connected(name);
      ConnectedVehicle& vehicle = connected_vehicles[name];
      // Starts the silence timer of this address; from now on supervise() drops it unless status
      // requests keep it fresh.
      vehicle.remotes[source_ip(source)] = Clock::now();
      vehicle.last_response = message;
    }
    for (const auto& entry : json_read::member(message, core_keys::drivers)) {
      const std::string remote = json_read::text_or_empty(entry, core_keys::remote_ip);
      if (remote.empty()) continue;
      set_record_driver_address(name, json_read::unsigned_id(entry, driver_keys::local_id).value_or(0),
                                json_read::text_or_empty(entry, core_keys::local_ip), remote);
    }
    update_pairing_record(name, message, true);
    // Makes the vehicle reconnect by itself after a loss.
    set_paired_autoconnect(name, true);
  }
  // After the save: configuring radios can take seconds, and the pairing is kept meanwhile.
  configure_from_vehicle(message);
  notify_connected_list_changed();
  // When a new key is on its way, status 6 and the connected callback are left to
  // state_reconfiguring, which reports them after the vehicle has answered with the new key.
  // Otherwise the host would be told of a connection that is about to change.
  if (json_read::boolean(message, core_keys::randomize_encryption_key).value_or(false) &&
      handle_randomize_encryption_key(name)) {
    // The reconfiguration that carries the new key reports the vehicle when it ends.
    wake_state_machine();
    return;
  }
  report_status(6, name);
  notify_connected(name);
}

bool OstrelMaster::handle_randomize_encryption_key(const std::string& vehicle) {
  Json::Value settings;
  {
    std::shared_lock<std::shared_mutex> lock(configuration_lock);
    settings = configuration;
  }
  Json::Value record;
  try {
    record = get_paired_record(vehicle);
  } catch (const std::out_of_range&) {
    return false;
  }
  for (const auto& entry : json_read::member(record, core_keys::drivers)) {
    const auto key = json_read::text(entry, driver_keys::encryption_key);
    const auto local_id = json_read::unsigned_id(entry, driver_keys::local_id);
    if (!key || !local_id) continue;
    for (const auto& object : json_read::member(settings, core_keys::drivers)) {
      const auto type = json_read::text(object, driver_keys::type);
      const auto pairing_key =
          json_read::text(json_read::member(object, core_keys::pairing), driver_keys::encryption_key);
      // Looks for a link that still uses the key from the "pairing" object of a ground driver
      // entry of the same type, which is the key shared by all vehicles paired with it. A link
      // with another key is left alone, so a vehicle is not given a new key on every connect.
      if (!type || !pairing_key || *type != json_read::text_or_empty(entry, driver_keys::type) ||
          *pairing_key != *key)
        continue;
      const std::string new_key = random_alphanumeric_string(kRandomKeyLength);
      // Checked before anything is stored: on failure the vehicle keeps its present key, and the
      // caller reports it as connected in the usual way.
      if (new_key.size() != kRandomKeyLength) {
        LOG_ERROR("Randomizing encryption key for {} failed: no random source", vehicle);
        return false;
      }
      Json::Value change(Json::objectValue);
      change[driver_keys::local_id] = *local_id;
      change[driver_keys::encryption_key] = new_key;
      Json::Value pending(Json::objectValue);
      pending[core_keys::drivers].append(change);
      {
        std::lock_guard<std::mutex> lock(pairing_mutex);
        // The same rule as in reconfigure(): a running change is not touched, this one waits. It
        // is not ground-only, since both ends of the link need the new key. The caller wakes the
        // state machine.
        if (reconfiguring) {
          queued_reconfiguration = pending;
          queued_ground_only = false;
        } else {
          pending_reconfiguration = pending;
          ground_only_reconfiguration = false;
        }
      }
      LOG_INFO("Randomizing encryption key for {}", vehicle);
      return true;
    }
  }
  return false;
}

void OstrelMaster::process_status_request(const Json::Value& message, const std::string& source) {
  const std::string name = json_read::text_or_empty(message, core_keys::machine_name);
  const std::string ip = source_ip(source);
  bool new_remote = false;
  bool requester_connected = false;
  {
    std::lock_guard<std::mutex> lock(connected_mutex);
    auto found = connected_vehicles.find(name);
    if (found != connected_vehicles.end()) {
      requester_connected = true;
      // Has to be read before the next line, where operator[] adds the address. The time set there
      // keeps supervise() from dropping the vehicle and is also the sign of life
      // state_reconfiguring waits for.
      new_remote = found->second.remotes.count(ip) == 0;
      found->second.remotes[ip] = Clock::now();
    }
  }
  if (new_remote) notify_connected_list_changed();

  bool new_path = false;
  {
    // One read of the interfaces serves the answers and the path check of this request (both ask
    // per driver); it ends before anything that may call the host.
    const InterfaceSnapshot interfaces;
    // Every paired connected vehicle whose record has a link with this id is answered.
    if (const auto id = json_read::unsigned_id(message, driver_keys::remote_id)) {
      // Only the records that have such a link are looked at and copied, found by the engine's
      // index: one status request must not walk every record (the cost would grow with the
      // square of the fleet).
      std::vector<std::string> answering;
      {
        std::lock_guard<std::mutex> lock(records_mutex);
        answering = vehicles_with_remote_id(*id);
      }
      for (const auto& vehicle : answering) {
        if (!is_connected(vehicle)) continue;
        const std::string endpoint = find_mavlink_endpoint(vehicle, *id);
        for (const auto& entry : paired_links_with_remote_id(vehicle, *id)) {
          Json::Value response(Json::objectValue);
          response[core_keys::response] = core_keys::status;
          response[core_keys::machine_name] = machine_name;
          response[core_keys::seq] = json_read::member(message, core_keys::seq);
          response[core_keys::timestamp] = json_read::member(message, core_keys::timestamp);
          // The ids are written from the vehicle's side: for vehicle link 3 served by ground
          // driver 1, the answer has "local_id" 3 and "remote_id" 1. "seq" and "timestamp" go back
          // as they came.
          response[driver_keys::local_id] = *id;
          const auto ground_id = json_read::unsigned_id(entry, driver_keys::local_id);
          response[driver_keys::remote_id] = ground_id.value_or(0);
          if (!endpoint.empty()) response[driver_keys::mavlink_endpoint] = endpoint;
          if (ground_id) {
            SharedLock lock(driver_lock);
            if (driver_manager.contains(*ground_id))
              response[core_keys::remote_ip] = driver_manager.at(*ground_id).get_local_ip();
          }
          LOG_DEBUG("Sending status response to {}: {}", vehicle, masked(response));
          const std::string text = encrypt_message(compact(response));
          auto link = std::atomic_load(&link_layer);
          Json::Value destination(Json::objectValue);
          destination[core_keys::remote_ip] = json_read::text_or_empty(entry, core_keys::remote_ip);
          destination[core_keys::port] = LinkLayerUDP::kVehiclePort;
          if (!link || text.empty() || !link->send(text, destination)) LOG_ERROR("Send message failed");
        }
      }
    }

    // Worked out here to share the interface snapshot, acted on after the scope ends, because
    // pair_to leads on to the state machine.
    new_path = is_paired(name) && has_new_driver_path(name, json_read::member(message, core_keys::drivers));
  }
  if (new_path) {
    LOG_DEBUG("New available connections for {}", name);
    pair_to(name, true);
    return;
  }
  // A vehicle that is not connected may be answered, but there is no connection to check below.
  if (!requester_connected) return;

  // A connected vehicle that no longer carries a ground driver's type is dropped, but only when
  // it has no live path left: one that carries some of our types stays while its links answer.
  try {
    // Only the type and address of each configured driver are taken, not a copy of the whole
    // configuration per request.
    std::vector<std::pair<std::string, std::string>> configured;
    {
      std::shared_lock<std::shared_mutex> lock(configuration_lock);
      for (const auto& object : json_read::member(configuration, core_keys::drivers))
        configured.emplace_back(json_read::text_or_empty(object, driver_keys::type),
                                json_read::text_or_empty(object, core_keys::remote_ip));
    }
    // The cheap reasons to keep the vehicle come first, and the interface lookups of live_paths
    // last. It is dropped only if we have a driver of that type, the vehicle's last connect
    // response lacks the type, no driver has the address that serves the configured remote, and no
    // live path is left.
    for (const auto& [type, remote_ip] : configured) {
      {
        SharedLock lock(driver_lock);
        if (ids_of_type(driver_manager, type).empty()) continue;
      }
      bool carries_type = false;
      bool still_connected = false;
      {
        std::lock_guard<std::mutex> lock(connected_mutex);
        const auto found = connected_vehicles.find(name);
        if (found != connected_vehicles.end()) {
          still_connected = true;
          for (const auto& entry : json_read::member(found->second.last_response, core_keys::drivers))
            if (json_read::text_or_empty(entry, driver_keys::type) == type) carries_type = true;
        }
      }
      if (!still_connected) return;
      if (carries_type) continue;
      const std::string local = get_local_ip(remote_ip);
      {
        SharedLock lock(driver_lock);
        if (!ids_with_local_ip(driver_manager, local).empty()) continue;
      }
      if (!live_paths(name).empty()) continue;
      // Another thread, such as the supervision, may have removed the vehicle since the check.
      // Only the thread that really erased it reports the loss, so status 7 is not given twice.
      bool erased = false;
      {
        std::lock_guard<std::mutex> lock(connected_mutex);
        erased = connected_vehicles.erase(name) != 0;
      }
      if (erased) report_vehicle_lost(name);
      return;
    }
  } catch (const std::exception& e) {
    LOG_WARN("Caught exception: {}", e.what());
  }
}

bool OstrelMaster::send_connection_request(const std::string& vehicle) {
  Json::Value source;
  {
    std::lock_guard<std::mutex> lock(pairing_list_mutex);
    const auto found = pairing_list.find(vehicle);
    if (found != pairing_list.end()) source = found->second.advertisement;
  }
  // A current advertisement is preferred to the stored record, because it shows the links the
  // vehicle has now.
  const bool advertising = source.isObject() && !source.empty();
  if (advertising) {
    if (!is_paired(vehicle)) {
      std::lock_guard<std::mutex> lock(pairing_mutex);
      // Unpaired while this pass ran: the target must not come back by itself.
      if (auto_pair_target != vehicle && unpaired_vehicles.count(vehicle) != 0) return false;
      auto_pair_target = vehicle;
      pair_target_unsent = false;
    }
    if (source[core_keys::drivers].isArray())
      for (auto& entry : source[core_keys::drivers]) entry[driver_keys::local_id] = resolve_local_id(entry);
    // Puts the ground drivers on the settings the vehicle advertises before the request goes out
    // over them.
    configure_from_vehicle(source);
  } else {
    if (!is_paired(vehicle)) {
      LOG_ERROR("Send connect request failed - unknown vehicle: {}", vehicle);
      std::lock_guard<std::mutex> lock(pairing_mutex);
      // Neither advertised nor paired, so there is nowhere to send. The mark lets the next pair_to
      // for the same target, which would otherwise do nothing, wake the state machine again.
      if (auto_pair_target == vehicle) pair_target_unsent = true;
      return false;
    }
    set_paired_autoconnect(vehicle, true);
    source = get_paired_record(vehicle);
  }
  const auto live = live_paths(vehicle);

  Json::Value request(Json::objectValue);
  request[core_keys::request] = core_keys::connect;
  request[core_keys::machine_name] = machine_name;
  request[core_keys::drivers] = Json::Value(Json::arrayValue);
  bool offers_new = false;
  for (const auto& entry : json_read::member(source, core_keys::drivers)) {
    if (!entry.isObject()) continue;
    const std::string vehicle_ip = json_read::text_or_empty(entry, core_keys::remote_ip);
    if (!vehicle_ip.empty()) {
      std::lock_guard<std::mutex> lock(pairing_mutex);
      // Noted so that is_valid_source accepts the vehicle's messages from this address.
      known_remotes.insert(vehicle_ip);
    }
    const auto id = json_read::unsigned_id(entry, driver_keys::local_id);
    if (!id) continue;
    Json::Value connect_entry;
    bool mavlink = false;
    {
      SharedLock lock(driver_lock);
      if (!driver_manager.contains(*id)) continue;
      ConnectionDriver& driver = driver_manager.at(*id);
      if (!driver.is_connected()) continue;
      connect_entry = driver.get_broadcast_info();
      if (!connect_entry.isObject()) {
        connect_entry = Json::Value(Json::objectValue);
        connect_entry[driver_keys::type] = driver.get_type();
      }
      // The entry describes the link as the vehicle sees it, so the sides are swapped: our driver
      // id becomes "remote_id", the vehicle's own address "local_ip" and ours "remote_ip". If the
      // source names no ground address, the one of the interface that serves the vehicle is used.
      connect_entry[driver_keys::remote_id] = *id;
      connect_entry[core_keys::local_ip] = vehicle_ip;
      const std::string ground_ip = json_read::text_or_empty(entry, core_keys::local_ip);
      connect_entry[core_keys::remote_ip] = ground_ip.empty() ? get_local_ip(vehicle_ip) : ground_ip;
      const std::string webpage = driver.get_radio_webpage();
      if (!webpage.empty()) connect_entry["gcs_driver_webpage"] = webpage;
      mavlink = driver.is_mavlink_enabled();
    }
    if (mavlink) {
      // Sent as a colon and the port, such as ":14550", without an address.
      // allocate_mavlink_endpoint gives the same port again when the request is repeated. If no
      // port is free, the link is offered without an endpoint.
      if (const auto port = allocate_mavlink_endpoint(vehicle, *id))
        connect_entry[driver_keys::mavlink_endpoint] = ":" + std::to_string(*port);
    }
    if (entry.isMember(driver_keys::remote_id))
      connect_entry[driver_keys::local_id] = entry[driver_keys::remote_id];
    request[core_keys::drivers].append(connect_entry);
    // The request is worth sending only if it offers a driver that is not in use yet: with live
    // paths {1}, offering {1} sends nothing, while {1, 2} sends a request with both links. An
    // unconnected vehicle has no live paths, so any usable driver will do.
    if (!contains(live, *id)) offers_new = true;
  }
  if (!offers_new) {
    LOG_ERROR("Send connection request failed - no drivers found for remote: {}", vehicle);
    LOG_INFO("Trying to associate drivers.");
    associate_all_drivers();
    return false;
  }
  LOG_INFO("Sending connection request to: {}", vehicle);
  LOG_DEBUG("{}", masked(request));
  const std::string text = encrypt_message(compact(request));
  std::vector<std::string> addresses;
  for (const auto& entry : json_read::member(source, core_keys::drivers)) {
    const std::string ip = json_read::text_or_empty(entry, core_keys::remote_ip);
    if (!ip.empty()) addresses.push_back(ip);
  }
  if (text.empty() || !std::atomic_load(&link_layer)) return true;
  {
    // Noted before it goes out: the answer may arrive before the send returns.
    std::lock_guard<std::mutex> lock(pairing_mutex);
    const auto now = Clock::now();
    // Drops expired entries here, since no other step does it by time; erase returns the next
    // iterator, so the loops stay valid.
    for (auto it = outstanding_requests.begin(); it != outstanding_requests.end();) {
      for (auto sent = it->second.begin(); sent != it->second.end();)
        sent = now - sent->second > connect_answer_window ? it->second.erase(sent) : std::next(sent);
      it = it->second.empty() ? outstanding_requests.erase(it) : std::next(it);
    }
    for (const auto& ip : addresses) outstanding_requests[vehicle][ip] = now;
  }
  for (const auto& ip : addresses) send_to(text, ip);
  return true;
}

std::vector<std::string> OstrelMaster::send_reconfigure_requests(const Json::Value& settings) {
  const auto vehicles = get_connected_list();
  // The vehicles are not told, but the list is still returned: state_reconfigure needs their
  // number to see whether one gets lost by the change.
  if (ground_only_reconfiguration) return vehicles;
  for (const auto& vehicle : vehicles) {
    if (!is_connected(vehicle)) continue;
    Json::Value record;
    try {
      record = get_paired_record(vehicle);
    } catch (const std::out_of_range&) {
      continue;
    }
    Json::Value entries(Json::arrayValue);
    for (const auto& setting : json_read::member(settings, core_keys::drivers)) {
      const auto id = json_read::unsigned_id(setting, driver_keys::local_id);
      if (!id) continue;
      bool found = false;
      for (const auto& link : json_read::member(record, core_keys::drivers)) {
        if (json_read::unsigned_id(link, driver_keys::local_id) != id) continue;
        Json::Value entry = setting;
        // The ids are turned round for the vehicle: for a setting for ground driver 1, whose
        // record link has "remote_id" 3, the vehicle gets "local_id" 3 and "remote_id" 1. A
        // setting with no such link in the record is logged and left out for this vehicle.
        entry[driver_keys::remote_id] = *id;
        entry[driver_keys::local_id] = json_read::unsigned_id(link, driver_keys::remote_id).value_or(0);
        entries.append(entry);
        found = true;
        break;
      }
      if (!found)
        LOG_ERROR("Could not find remote driver ID for remote \"{}\" and local driver ID: {}", vehicle, *id);
    }
    Json::Value request = settings.isObject() ? settings : Json::Value(Json::objectValue);
    request[core_keys::request] = core_keys::reconfigure;
    request[core_keys::machine_name] = machine_name;
    request[core_keys::drivers] = entries;
    LOG_INFO("Sending reconfigure request to {}: {}", vehicle, masked(settings));
    const std::string text = encrypt_message(compact(request));
    if (!std::atomic_load(&link_layer)) continue;
    // UDP confirms nothing, so the request is repeated over each link of the record. The pause
    // between rounds ends early on a stop.
    for (int round = 0; round < reconfigure_rounds; ++round) {
      for (const auto& link : json_read::member(record, core_keys::drivers))
        send_to(text, json_read::text_or_empty(link, core_keys::remote_ip));
      std::unique_lock<std::mutex> lock(pause_mutex);
      pause_condition.wait_for(lock, reconfigure_round_pause, [this]() { return master_stopped.load(); });
    }
  }
  return vehicles;
}

void OstrelMaster::use_connection_info(const std::string& info) {
  if (info.empty()) return;
  Json::Value parsed;
  if (string_to_json(info, parsed) && parsed.isObject()) {
    const auto name = json_read::text(parsed, core_keys::machine_name);
    if (name && !name->empty()) {
      if (!parsed.isMember(core_keys::drivers)) return;
      // A paired vehicle already has its record, so the information is not needed and does not
      // change it.
      if (is_paired(*name)) return;
      bool changed = false;
      {
        std::lock_guard<std::mutex> lock(pairing_list_mutex);
        const auto found = pairing_list.find(*name);
        changed = found == pairing_list.end() || found->second.timed_out;
        // Unlike an advertisement, information from the host does not push out an older entry that
        // timed out.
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
  std::lock_guard<std::mutex> lock(pairing_mutex);
  // Lets the answer from this address pass is_valid_source. The text is not checked here; a send
  // that fails is logged below.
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

std::optional<uint16_t> OstrelMaster::allocate_mavlink_endpoint(const std::string& vehicle,
                                                                unsigned driver_id) {
  // Remembered per driver and vehicle, so repeated requests name the same port and the host's
  // MAVLink endpoint does not move. A failure is not remembered, and the next request tries again.
  // The map has no lock of its own; send_connection_request comes here from a state machine pass,
  // which holds the machine's mutex.
  const auto key = std::make_pair(driver_id, vehicle);
  const auto found = mavlink_ports.find(key);
  if (found != mavlink_ports.end()) return found->second;
  const auto port = get_free_udp_port();
  if (port) mavlink_ports[key] = *port;
  return port;
}

// --- driver status ----------------------------------------------------------------------------

void OstrelMaster::on_driver_status(const std::string& driver_id, const DriverStatusEnum& status) {
  std::optional<int> previous;
  {
    // Reading the old status and storing the new one under one lock keeps two reports for the same
    // driver from both seeing the same old one.
    std::lock_guard<std::mutex> lock(last_driver_status_mutex);
    const auto found = last_driver_status.find(driver_id);
    if (found != last_driver_status.end()) previous = found->second;
    last_driver_status[driver_id] = status;
  }
  Ostrel::on_driver_status(driver_id, status);
  // Reacts to the link coming up, not to each CONNECTED report: the driver must have been unknown
  // or DISCONNECTED before. A connect pass then gives the drivers the vehicle's settings and sends
  // requests over the new link.
  if (status == CONNECTED && (!previous || *previous == DISCONNECTED)) {
    connect_requested = true;
    wake_state_machine();
  }
}

// --- supervision ------------------------------------------------------------------------------

void OstrelMaster::worker() {
  worker_thread_id = std::this_thread::get_id();
  set_thread_name("WorkerMaster");
  LOG_INFO("Starting OstrelMaster worker thread.");
  while (!master_stopped.load()) {
    try {
      supervise();
    } catch (const std::exception& e) {
      LOG_ERROR("Error in supervision: {}", e.what());
    }
    std::unique_lock<std::mutex> lock(worker_mutex);
    // The stop flag is the wait condition, so spurious wake-ups do not shorten the period and a
    // stop ends it at once.
    if (master_period > 0)
      worker_condition.wait_for(lock, std::chrono::milliseconds(master_period),
                                [this]() { return worker_stop_requested; });
    if (worker_stop_requested) break;
  }
  // Cleared because the system may give the id of an ended thread to a new one, which
  // on_library_thread would then take for the worker.
  worker_thread_id = std::thread::id();
}

void OstrelMaster::supervise() {
  const auto now = Clock::now();
  const auto status_limit = std::chrono::seconds(status_timeout);

  bool pairing_changed = false;
  {
    std::lock_guard<std::mutex> lock(pairing_list_mutex);
    for (auto& [name, entry] : pairing_list) {
      // Marked and not erased: get_pairing_list hides the entry, and a new advertisement then
      // counts as a change and is reported. With a limit of 6 s, an entry heard 5 s ago stays and
      // one heard 7 s ago is marked.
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
    // Radios can be silent for long while they take new settings, so the limit is the reconnect
    // time-out during a reconfiguration. The normal limit would report vehicles as lost that are
    // only restarting their links.
    const std::chrono::nanoseconds limit =
        reconfiguring ? std::chrono::nanoseconds(effective_reconnect_timeout()) : status_limit;
    for (auto it = connected_vehicles.begin(); it != connected_vehicles.end();) {
      auto& remotes = it->second.remotes;
      for (auto remote = remotes.begin(); remote != remotes.end();) {
        if (now - remote->second > limit) {
          LOG_INFO("Status timeout for {} {}", it->first, remote->first);
          remote = remotes.erase(remote);
          dropped = true;
        } else {
          ++remote;
        }
      }
      // A vehicle stays connected as long as one address is fresh; losing some of them only
      // changes its paths. The reports wait until connected_mutex is released, because callbacks
      // may query the lists.
      if (remotes.empty()) {
        LOG_INFO("Status timeout for {}", it->first);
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
  // This is what drives repetition: the state machine does not run by itself, so a waiting
  // reconfiguration, a failed connect pass and unanswered connect requests all depend on this
  // wake. In M_IDLE without targets it is left asleep.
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

void OstrelMaster::report_vehicle_lost(const std::string& vehicle) {
  // The caller has already taken the vehicle off the connected list. Autoconnect is turned on, so
  // the woken machine starts looking for it again.
  LOG_INFO("Status timeout for {}", vehicle);
  report_status(7, vehicle);
  notify_connected_list_changed();
  set_paired_autoconnect(vehicle, true);
  wake_state_machine();
}

// --- queries ----------------------------------------------------------------------------------

std::vector<std::string> OstrelMaster::get_connected_list() {
  std::lock_guard<std::mutex> lock(connected_mutex);
  std::vector<std::string> names;
  for (const auto& [name, vehicle] : connected_vehicles) names.push_back(name);
  return names;
}

std::vector<std::string> OstrelMaster::get_pairing_list() {
  std::lock_guard<std::mutex> lock(pairing_list_mutex);
  std::vector<std::string> names;
  for (const auto& [name, entry] : pairing_list)
    if (!entry.timed_out) names.push_back(name);
  return names;
}

bool OstrelMaster::is_connected(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(connected_mutex);
  return connected_vehicles.count(vehicle) != 0;
}

bool OstrelMaster::is_fully_connected(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(connected_mutex);
  const auto found = connected_vehicles.find(vehicle);
  if (found == connected_vehicles.end()) return false;
  // Fully connected means that the last connect response covers each driver the vehicle is
  // reachable through: with drivers 1 and 2 live and only "local_id" 1 in the response, the answer
  // is false, and get_connect_targets asks again. With no live driver the loop finds nothing
  // missing and the answer is true. connected_mutex is already held, as resolve_driver_addresses
  // needs.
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
  if (found == connected_vehicles.end()) return endpoints;
  for (const auto& entry : json_read::member(found->second.last_response, core_keys::drivers))
    if (const auto endpoint = json_read::text(entry, driver_keys::mavlink_endpoint))
      endpoints.push_back(*endpoint);
  return endpoints;
}

std::string OstrelMaster::get_vehicle_connection_settings(const std::string& vehicle) {
  // Throws std::out_of_range for a vehicle without a record, which is passed on to the host. The
  // settings come from the driver that serves each link, not from the record.
  const Json::Value record = get_paired_record(vehicle);
  Json::Value result(Json::arrayValue);
  for (const auto& entry : json_read::member(record, core_keys::drivers)) {
    if (!entry.isObject()) continue;
    for (unsigned id : find_driver_by_address(entry)) {
      SharedLock lock(driver_lock);
      if (!driver_manager.contains(id)) continue;
      const ConnectionDriver& driver = driver_manager.at(id);
      Json::Value element = driver.get_configuration();
      if (!element.isObject()) element = Json::Value(Json::objectValue);
      element[driver_keys::type] = driver.get_type();
      element[driver_keys::name] = driver.name();
      element[driver_keys::local_id] = id;
      result.append(element);
    }
  }
  return compact(result);
}

bool OstrelMaster::set_vehicle_connection_settings(const std::string& vehicle, const std::string& settings) {
  if (!set_remote_connection_settings(vehicle, settings)) return false;
  // No wake here: the flag is picked up by the next run of the state machine, which then goes
  // through a connect pass.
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
    // A simulated link gives no address, so the best-address queries, which skip empty ones, do
    // not choose it.
    if (json_read::boolean(entry, "simulation").value_or(false)) return "";
    return json_read::text_or_empty(entry, core_keys::remote_ip);
  }
  return "";
}

std::string OstrelMaster::get_best_ip_for_download(const std::string& vehicle, int* bandwidth) {
  if (!is_connected(vehicle)) return "";
  int best = bandwidth ? *bandwidth : 0;
  std::string result;
  for (unsigned id : live_paths(vehicle)) {
    int b = 0;
    {
      SharedLock lock(driver_lock);
      if (!driver_manager.contains(id)) continue;
      b = driver_manager.at(id).download_bandwidth();
    }
    // The value passed in is a lower bound: with *bandwidth 20, links of 10 and 50 give the second
    // and set it to 50, while a link of 10 alone gives "" and leaves it at 20. Ids come in
    // ascending order and the comparison is strict, so of equal links the lowest id wins.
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
  const auto ids = live_paths(vehicle);
  if (ids.empty()) return "";
  // The host's driver is kept as long as it has a live path to the vehicle, even if another has a
  // better priority, so a running stream does not jump between links.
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
    // Smaller is better, and zero or less rules a link out: priorities 3, 1 and 0 choose the
    // second. The outputs are written together and only once an address is found, so they describe
    // the same link.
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
  // at() throws for an id that is not held, and the exception goes through to the host, as the
  // public header says for the queries on one driver.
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

std::string OstrelMaster::driver_connection_settings(const unsigned& id) const {
  // The lock stays held while the driver builds the list, which may include talking to the radio.
  // Removing or adding a driver has to wait that long, and in return the driver cannot go away
  // during the call.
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

// --- host callbacks ---------------------------------------------------------------------------

void OstrelMaster::register_connected_callback(ConnectedCallback callback) {
  // Callbacks run with this mutex held, so once this returns, the previous callback is no longer
  // running and will not be called again.
  std::lock_guard<std::mutex> lock(callback_mutex);
  connected_callback = std::move(callback);
}

void OstrelMaster::register_connected_list_changed_callback(ListChangedCallback callback) {
  std::lock_guard<std::mutex> lock(callback_mutex);
  connected_list_changed_callback = std::move(callback);
}

void OstrelMaster::register_pairing_list_changed_callback(ListChangedCallback callback) {
  bool was_empty = true;
  {
    // The list's lock is released before the callback runs, because the callback is expected to
    // read the list with get_pairing_list, which takes the same lock.
    std::lock_guard<std::mutex> lock(pairing_list_mutex);
    was_empty = pairing_list.empty();
  }
  std::lock_guard<std::mutex> lock(callback_mutex);
  pairing_list_changed_callback = std::move(callback);
  if (pairing_list_changed_callback && !was_empty) {
    CallbackScope scope;
    pairing_list_changed_callback();
  }
}

void OstrelMaster::notify_connected_list_changed() {
  // Callers must have released connected_mutex, since the host will usually read the list from
  // inside the callback. An exception from the host is logged and goes no further, so it cannot
  // cut short the pass or message that led here.
  std::lock_guard<std::mutex> lock(callback_mutex);
  if (!connected_list_changed_callback) return;
  CallbackScope scope;
  try {
    connected_list_changed_callback();
  } catch (const std::exception& e) {
    LOG_ERROR("Host callback failed: {}", e.what());
  }
}

void OstrelMaster::notify_pairing_list_changed() {
  std::lock_guard<std::mutex> lock(callback_mutex);
  if (!pairing_list_changed_callback) return;
  CallbackScope scope;
  try {
    pairing_list_changed_callback();
  } catch (const std::exception& e) {
    LOG_ERROR("Host callback failed: {}", e.what());
  }
}

void OstrelMaster::notify_connected(const std::string& vehicle) {
  // Called after status 6 has been reported, from a connect response or at the end of a
  // reconfiguration.
  std::lock_guard<std::mutex> lock(callback_mutex);
  if (!connected_callback) return;
  CallbackScope scope;
  try {
    connected_callback(vehicle);
  } catch (const std::exception& e) {
    LOG_ERROR("Host callback failed: {}", e.what());
  }
}
