#include "ostrel.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include "driver_keys.h"
#include "json_conv.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/logging.h"
#include "utility/utility.h"

namespace {

// Depth of engine callbacks on this thread (driver reports, host callbacks): a stop from there
// must not take the callback mutexes or join.
thread_local int engine_callback_depth = 0;

// Marks the current thread as being inside an engine callback for as long as the object lives. The
// depth is a counter, not a flag, because scopes nest: a driver report enters one and the host
// report it leads to enters another, and leaving the inner one must not clear the mark.
struct CallbackScope {
  CallbackScope() { ++engine_callback_depth; }
  ~CallbackScope() { --engine_callback_depth; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// A driver hands over an enum that may hold a number with no enumerator. Such values are filtered
// here before they reach the host callbacks, so a new status must be added to this list or it is
// logged as unknown and dropped.
bool is_known_driver_status(int value) {
  switch (value) {
    case GENERIC_ERROR:
    case CONNECTION_FAILED:
    case AUTHENTICATION_FAILED:
    case CONFIGURATION_FAILED:
    case CONNECTION_LOST:
    case DISCONNECTED:
    case CONNECTED:
    case CONFIGURING:
      return true;
    default:
      return false;
  }
}

// The drivers array of a configuration or message; null when there is none or it is no array.
const Json::Value& drivers_of(const Json::Value& document) {
  // Falling back to a static null lets callers loop over the result without a check, since a null
  // JSON value iterates as empty. The reference points into the document, so it lasts only as long
  // as that does and needs the lock that guards it.
  const Json::Value& drivers = json_read::member(document, core_keys::drivers);
  static const Json::Value null_value;
  return drivers.isArray() ? drivers : null_value;
}

// An entry with a missing or malformed local id matches no id at all, not even 0.
bool has_local_id(const Json::Value& entry, unsigned id) {
  const auto local_id = json_read::unsigned_id(entry, driver_keys::local_id);
  return local_id && *local_id == id;
}

// A host value given as text, converted to the JSON type the member already has, so that a
// number stays a number. Empty when the text does not read as that type.
std::optional<Json::Value> convert_like(const Json::Value& existing, const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  switch (existing.type()) {
    case Json::booleanValue:
      if (text == "true") return Json::Value(true);
      if (text == "false") return Json::Value(false);
      return std::nullopt;
    case Json::intValue:
    case Json::uintValue: {
      // Kept as the kind of integer it was, unless the value needs the other kind.
      int64_t value = 0;
      // The whole text must be consumed: "12" converts, while "12abc" and an empty text fail here
      // and again below. For a member stored as unsigned, "5" stays unsigned and "-5" becomes a
      // signed integer.
      auto [end, error] = std::from_chars(first, last, value);
      if (error == std::errc() && end == last) {
        if (existing.type() == Json::uintValue && value >= 0)
          return Json::Value(static_cast<Json::UInt64>(value));
        return Json::Value(static_cast<Json::Int64>(value));
      }
      // Reached when the signed parse fails, which includes values above the int64 range:
      // "18446744073709551615" is out of range there but fits here. Text that is no integer fails
      // both parses and gives an empty result.
      uint64_t big = 0;
      auto [big_end, big_error] = std::from_chars(first, last, big);
      if (big_error != std::errc() || big_end != last) return std::nullopt;
      return Json::Value(static_cast<Json::UInt64>(big));
    }
    case Json::realValue: {
      double value = 0;
      auto [end, error] = std::from_chars(first, last, value);
      if (error != std::errc() || end != last) return std::nullopt;
      return Json::Value(value);
    }
    // Containers cannot be set from text, so the caller leaves the existing member as it is.
    case Json::arrayValue:
    case Json::objectValue:
      return std::nullopt;
    default:
      return Json::Value(text);  // text or null
  }
}

bool has_driver_array(const Json::Value& document) {
  return json_read::member(document, core_keys::drivers).isArray();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// json_read

namespace json_read {

// Looks a member up without inserting it, unlike the non-const operator[] of jsoncpp. The object
// check comes first because find refuses other types such as arrays or texts. A missing member and
// one that is explicitly null look the same to the caller.
const Json::Value& member(const Json::Value& value, const std::string& key) {
  static const Json::Value null_value;
  if (!value.isObject()) return null_value;
  const Json::Value* found = value.find(key.data(), key.data() + key.size());
  return found ? *found : null_value;
}

// Accepts real strings only; numbers are not turned into text, although asString alone would
// convert them.
std::optional<std::string> text(const Json::Value& value, const std::string& key) {
  const Json::Value& m = member(value, key);
  if (!m.isString()) return std::nullopt;
  return m.asString();
}

std::optional<bool> boolean(const Json::Value& value, const std::string& key) {
  const Json::Value& m = member(value, key);
  if (!m.isBool()) return std::nullopt;
  return m.asBool();
}

// Takes whole numbers that fit an unsigned int. So 3 and 3.0 both give 3, while -1, 2.5, "3", true
// and 4294967296 give nothing. Checking first matters because asUInt throws on values out of
// range.
std::optional<unsigned> unsigned_id(const Json::Value& value) {
  if (!value.isIntegral() || !value.isUInt()) return std::nullopt;
  return value.asUInt();
}

std::optional<unsigned> unsigned_id(const Json::Value& value, const std::string& key) {
  return unsigned_id(member(value, key));
}

std::string text_or_empty(const Json::Value& value, const std::string& key) {
  return text(value, key).value_or(std::string());
}

}  // namespace json_read

// ---------------------------------------------------------------------------------------------
// Life cycle

Ostrel::Ostrel() : pairing_store(core_keys::default_configuration_file) {
  utility::logging::set_default_pattern();
}

Ostrel::~Ostrel() {
  // The master stops first; this only finishes what a direct user or a flagged stop left.
  try {
    // The qualified name calls this class's own stop, which is also what a virtual call would
    // reach during destruction. The catch keeps an exception from leaving the destructor, which
    // would end the process.
    Ostrel::stop();
  } catch (const std::exception& e) {
    LOG_ERROR("Caught exception: {}", e.what());
  }
  // A worker can still be here after teardown, since queueing work on a stopped engine starts a
  // thread that sees the stop and returns. It is moved out under the mutex but joined without it,
  // because the worker needs that mutex to finish. Destroying a std::thread that is still joinable
  // would terminate the process.
  std::thread leftover;
  {
    std::lock_guard<std::mutex> lock(configure_mutex);
    leftover = std::move(configure_thread);
  }
  if (leftover.joinable()) {
    if (leftover.get_id() == std::this_thread::get_id())
      leftover.detach();
    else
      leftover.join();
  }
  // Still joinable when the stop above was merely flagged because it ran on an engine thread. A
  // thread cannot join itself, so when the destructor runs on the worker, that thread is detached
  // instead.
  if (state_machine_thread.joinable()) {
    if (state_machine_thread.get_id() == std::this_thread::get_id())
      state_machine_thread.detach();
    else
      state_machine_thread.join();
  }
}

// True in three cases: inside a callback scope on whatever thread, on the state-machine thread, or
// on the configure thread. The two ids are atomics because the workers set and clear them while
// other threads read them here.
bool Ostrel::on_engine_thread() const {
  const auto self = std::this_thread::get_id();
  return engine_callback_depth > 0 || self == state_machine_thread_id.load() ||
         self == configure_thread_id.load();
}

// ---------------------------------------------------------------------------------------------
// Host calls that would wait for themselves, and steering calls on an engine that does not run

thread_local const Ostrel::CallbackLockScope* Ostrel::CallbackLockScope::innermost = nullptr;

Ostrel::CallbackLockScope::CallbackLockScope(const Ostrel& engine, CallbackLock lock, const char* callback)
    : engine(&engine), lock(lock), callback(callback), outer(innermost) {
  innermost = this;
  ++engine_callback_depth;
}

Ostrel::CallbackLockScope::~CallbackLockScope() {
  --engine_callback_depth;
  innermost = outer;
}

unsigned Ostrel::held_callback_locks() const {
  unsigned held = 0;
  for (const CallbackLockScope* scope = CallbackLockScope::innermost; scope; scope = scope->outer)
    if (scope->engine == this) held |= scope->lock;
  return held;
}

bool Ostrel::refuse_self_wait(const char* call, unsigned takes, const char* reason) const {
  // The innermost scope that matters names the callback the host is in.
  for (const CallbackLockScope* scope = CallbackLockScope::innermost; scope; scope = scope->outer) {
    if (scope->engine != this || (scope->lock & takes) == 0) continue;
    if (reason) {
      LOG_ERROR("Refused {}: called from {}; {}", call, scope->callback, reason);
      return true;
    }
    const char* lock = "the pairing lock";
    switch (scope->lock) {
      case kStatusCallbacks:
        lock = "the status callbacks' lock";
        break;
      case kTelemetryCallbacks:
        lock = "the telemetry callbacks' lock";
        break;
      case kPairedListCallback:
        lock = "the paired-list-changed callback's lock";
        break;
      case kMasterCallbacks:
        lock = "the lock of the connected, connected-list-changed and pairing-list-changed callbacks";
        break;
      case kPairingLock:
        break;
    }
    LOG_ERROR("Refused {}: called from {}, which holds {}; {} takes it and would wait for itself", call,
              scope->callback, lock, call);
    return true;
  }
  return false;
}

bool Ostrel::refuse_host_call(const char* call, unsigned takes, const char* reason) const {
  if (refuse_self_wait(call, takes, reason)) return true;
  if (running) return false;
  // Nothing is kept for a later init: it would act on drivers and settings made then.
  LOG_WARN("Refused {}: the client is not running (call init first)", call);
  return true;
}

bool Ostrel::init(const std::string& text) {
  if (on_engine_thread()) {
    // It would have to join the very thread it runs on.
    LOG_ERROR("init called from a callback of the engine: refused");
    return false;
  }
  // Finish a run that is still going (or a stop that was only flagged) before starting anew.
  if (teardown_pending || state_machine_thread.joinable()) {
    teardown_pending = false;
    teardown();
  }
  stopped = false;

  Json::Value config;
  if (!string_to_json(text, config)) return false;
  if (!config.isObject()) {
    LOG_ERROR("Configuration error: the configuration is no JSON object");
    return false;
  }
  // Every key is checked before anything changes: a wrong type refuses the whole configuration.
  struct Expected {
    const std::string& key;
    bool (Json::Value::*is_type)() const;
    const char* type_name;
  };
  const Expected expected[] = {
      {core_keys::machine_name, &Json::Value::isString, "a text"},
      {core_keys::configuration_file, &Json::Value::isString, "a text"},
      {core_keys::loglevel, &Json::Value::isString, "a text"},
      {core_keys::aes_encryption, &Json::Value::isBool, "a boolean"},
      {core_keys::encryption_key, &Json::Value::isString, "a text"},
      {core_keys::drivers, &Json::Value::isArray, "an array"},
  };
  for (const auto& e : expected) {
    const Json::Value& value = json_read::member(config, e.key);
    if (value.isNull()) continue;
    if (!(value.*e.is_type)()) {
      LOG_ERROR("Configuration error: \"{}\" must be {}", e.key, e.type_name);
      return false;
    }
  }

  running = true;
  machine_name = json_read::text(config, core_keys::machine_name).value_or(machine_name);
  const std::string pairing_path = json_read::text(config, core_keys::configuration_file).value_or("");
  utility::logging::set_log_level(json_read::text(config, core_keys::loglevel).value_or("info"));
  const bool encrypted = json_read::boolean(config, core_keys::aes_encryption).value_or(false);
  aes_encryption = encrypted;
  if (encrypted) {
    const std::string key = json_read::text(config, core_keys::encryption_key).value_or("");
    if (key.empty()) LOG_WARN("Encryption is on with an empty \"encryption_key\"");
    std::lock_guard<std::mutex> lock(cipher_mutex);
    cipher.set_key(key);
  }
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    if (!pairing_path.empty()) pairing_store.set_path(pairing_path);
  }
  load_pairing_info();

  Json::Value& drivers = config[core_keys::drivers];
  for (Json::Value& entry : drivers) {
    if (!entry.isObject()) continue;
    const Json::Value& type = json_read::member(entry, driver_keys::type);
    if (type.isNull()) {
      LOG_WARN("Configuration error: driver type not specified! Please update your configuration file.");
      entry[driver_keys::type] = json_read::text_or_empty(entry, driver_keys::name);
    }
    entry.removeMember(core_keys::instance);
  }
  for (Json::Value& entry : drivers) {
    if (!entry.isObject()) {
      LOG_ERROR("Configuration error: driver entry is no JSON object, skipped: {}",
                cut_for_log(to_masked_string(entry, false)));
      continue;
    }
    const auto type = json_read::text(entry, driver_keys::type);
    if (!type) {
      LOG_ERROR("Configuration error: driver \"type\" must be a text, entry skipped: {}",
                to_masked_string(entry, false));
      continue;
    }
    // Members in key order; "local" contributes its members where it stands, other objects
    // (such as "pairing") are not passed; a name met twice keeps the later value.
    Json::Value settings(Json::objectValue);
    for (const auto& name : entry.getMemberNames()) {
      const Json::Value& value = entry[name];
      if (!value.isObject()) {
        settings[name] = value;
      } else if (name == core_keys::local) {
        for (const auto& inner : value.getMemberNames()) settings[inner] = value[inner];
      }
    }
    try {
      unsigned id = 0;
      {
        std::unique_lock<std::shared_mutex> lock(driver_lock);
        id = driver_manager.add_driver(*type, settings);
        register_driver_callbacks(driver_manager.at(id), id);
      }
      entry[driver_keys::local_id] = id;
    } catch (const std::exception& e) {
      LOG_ERROR("Error adding driver {}: {}", *type, e.what());
    }
  }
  {
    std::unique_lock<std::shared_mutex> lock(configuration_lock);
    configuration = std::move(config);
  }
  associate_all_drivers();

  {
    std::lock_guard<std::mutex> lock(state_machine_mutex);
    state_machine_started = false;
  }
  state_machine_thread = std::thread(&Ostrel::state_machine_worker, this);
  {
    // The thread clears the first wake just before it waits for work.
    std::unique_lock<std::mutex> lock(state_machine_mutex);
    if (!state_machine_condition.wait_for(lock, std::chrono::seconds(10),
                                          [this] { return state_machine_started; }))
      LOG_ERROR("WorkerStateMachine did not start in time");
  }
  notify_paired_list_changed();
  wake_state_machine();
  return true;
}

void Ostrel::run_state_machine() {}

void Ostrel::stop() {
  running = false;
  if (on_engine_thread()) {
    // Joining here would wait for this very thread, and the callback mutexes may be held by it:
    // flag only and let the owner's next stop (or init, or the destructor) finish.
    if (!stopped) {
      // Pending first: an owner's stop that sees stopped then also sees the work left to do.
      teardown_pending = true;
      stopped = true;
      std::lock_guard<std::mutex> lock(state_machine_mutex);
      wake = true;
      state_machine_condition.notify_all();
    }
    return;
  }
  if (stopped && !teardown_pending) return;
  teardown_pending = false;
  teardown();
}

void Ostrel::teardown() {
  running = false;
  {
    std::lock_guard<std::mutex> lock(paired_list_callback_mutex);
    paired_list_changed_callback = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(status_callbacks_mutex);
    status_callbacks.clear();
  }
  {
    std::lock_guard<std::mutex> lock(telemetry_callbacks_mutex);
    telemetry_callbacks.clear();
  }
  stopped = true;
  {
    std::shared_lock<std::shared_mutex> lock(driver_lock);
    driver_manager.stop();
  }
  std::thread configure_worker;
  {
    std::lock_guard<std::mutex> lock(configure_mutex);
    configure_worker = std::move(configure_thread);
    // Work queued for this run names its drivers, which are about to go.
    configure_queue.clear();
    remove_queue.clear();
  }
  if (configure_worker.joinable()) configure_worker.join();
  {
    std::lock_guard<std::mutex> lock(state_machine_mutex);
    wake = true;
    state_machine_condition.notify_all();
  }
  if (state_machine_thread.joinable()) state_machine_thread.join();
  std::vector<std::unique_ptr<ConnectionDriver>> drivers;
  {
    std::unique_lock<std::shared_mutex> lock(driver_lock);
    drivers = driver_manager.take_all();
  }
  destroy_drivers(std::move(drivers));
}

// Takes ownership of the drivers. Null entries are allowed, since a removal that found nothing
// passes one. All callbacks are detached before the first driver is destroyed, because they hold a
// plain pointer to this engine.
void Ostrel::destroy_drivers(std::vector<std::unique_ptr<ConnectionDriver>> drivers) {
  // Detaching waits for running callbacks; it must happen with no engine lock held, since such a
  // callback may be waiting for one.
  for (auto& driver : drivers) {
    if (!driver) continue;
    driver->register_status_callback(nullptr);
    driver->register_telemetry_callback(nullptr);
  }
  drivers.clear();
}

// ---------------------------------------------------------------------------------------------
// State-machine thread

void Ostrel::state_machine_worker() {
  set_thread_name("WorkerStateMachine");
  state_machine_thread_id = std::this_thread::get_id();
  {
    // Clearing the old wake and announcing the start happen in one locked step, so init, which
    // waits for the announcement, can be sure that the wake it sends afterwards is kept.
    std::lock_guard<std::mutex> lock(state_machine_mutex);
    wake = false;
    state_machine_started = true;
  }
  state_machine_condition.notify_all();
  while (!stopped) {
    {
      std::unique_lock<std::mutex> lock(state_machine_mutex);
      state_machine_condition.wait(lock, [this] { return wake.load() || stopped.load(); });
      // Cleared before the pass: a wake that arrives while it runs asks for another one.
      wake = false;
    }
    if (stopped) break;
    try {
      // Runs without the state-machine mutex, so other threads can ask for another pass meanwhile.
      // Several wakes during one pass are merged into one further pass. A pass that throws is
      // logged and not repeated until the next wake.
      run_state_machine();
    } catch (const std::exception& e) {
      LOG_ERROR("Caught exception: {}", e.what());
    }
  }
  // The system may give the id of an ended thread to a new one. Left in place, it could make
  // on_engine_thread take a host thread for the worker and refuse its init.
  state_machine_thread_id = std::thread::id();
}

void Ostrel::wake_state_machine() {
  std::lock_guard<std::mutex> lock(state_machine_mutex);
  wake = true;
  state_machine_condition.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Callbacks

void Ostrel::register_status_callback(StatusCallback callback) {
  if (refuse_self_wait("register_status_callback", kStatusCallbacks)) return;
  std::lock_guard<std::mutex> lock(status_callbacks_mutex);
  status_callbacks.push_back(std::move(callback));
}

void Ostrel::register_telemetry_callback(TelemetryCallback callback) {
  if (refuse_self_wait("register_telemetry_callback", kTelemetryCallbacks)) return;
  std::lock_guard<std::mutex> lock(telemetry_callbacks_mutex);
  telemetry_callbacks.push_back(std::move(callback));
}

void Ostrel::register_paired_list_changed_callback(ListChangedCallback callback) {
  if (refuse_self_wait("register_paired_list_changed_callback", kPairedListCallback)) return;
  std::lock_guard<std::mutex> lock(paired_list_callback_mutex);
  paired_list_changed_callback = std::move(callback);
}

void Ostrel::report_status(const int& status, const std::string& name) {
  // Held while the host's callbacks run: registering from inside one would wait for itself.
  std::lock_guard<std::mutex> lock(status_callbacks_mutex);
  const CallbackLockScope scope(*this, kStatusCallbacks, "a status callback");
  for (const auto& callback : status_callbacks) {
    if (!callback) continue;
    try {
      callback(ConnectionStatus(status, name));
    } catch (const std::exception& e) {
      LOG_ERROR("Caught exception: {}", e.what());
    }
  }
}

void Ostrel::notify_paired_list_changed() {
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    const auto batch = open_save_batches.find(std::this_thread::get_id());
    if (batch != open_save_batches.end()) {
      batch->second.notice = true;
      return;
    }
  }
  std::lock_guard<std::mutex> lock(paired_list_callback_mutex);
  if (!paired_list_changed_callback) return;
  const CallbackLockScope scope(*this, kPairedListCallback, "a paired-list-changed callback");
  try {
    paired_list_changed_callback();
  } catch (const std::exception& e) {
    LOG_ERROR("Caught exception: {}", e.what());
  }
}

void Ostrel::register_callbacks_to_all_data_links() {
  std::shared_lock<std::shared_mutex> lock(driver_lock);
  for (const unsigned id : driver_manager.ids()) register_driver_callbacks(driver_manager.at(id), id);
}

// The callbacks capture the id and not the driver, so a report carries no reference to a driver
// that may be removed. They also capture this engine by pointer, which is why drivers are detached
// before they are destroyed.
void Ostrel::register_driver_callbacks(ConnectionDriver& driver, unsigned id) {
  driver.register_status_callback(
      [this, id](const DriverStatusEnum& status) { on_status_from_driver(id, status); });
  driver.register_telemetry_callback(
      [this, id](const std::string& telemetry) { on_telemetry_from_driver(id, telemetry); });
}

// Entry point for reports on a driver's own thread. The scope makes a stop or init called by the
// host from within the report recognisable as coming from an engine thread.
void Ostrel::on_status_from_driver(unsigned id, const DriverStatusEnum& status) {
  if (stopped) return;
  CallbackScope scope;
  try {
    const int value = static_cast<int>(status);
    if (!is_known_driver_status(value)) {
      LOG_ERROR("Unknown driver status: {}", value);
      return;
    }
    on_driver_status(std::to_string(id), status);
  } catch (const std::exception& e) {
    // Runs on the driver's thread: nothing may escape into it.
    LOG_ERROR("Caught exception: {}", e.what());
  }
}

void Ostrel::on_telemetry_from_driver(unsigned id, const std::string& telemetry) {
  if (stopped) return;
  CallbackScope scope;
  std::lock_guard<std::mutex> lock(telemetry_callbacks_mutex);
  const CallbackLockScope held(*this, kTelemetryCallbacks, "a telemetry callback");
  for (const auto& callback : telemetry_callbacks) {
    if (!callback) continue;
    try {
      callback(id, telemetry);
    } catch (const std::exception& e) {
      LOG_ERROR("Caught exception: {}", e.what());
    }
  }
}

void Ostrel::on_driver_status(const std::string& driver_id, const DriverStatusEnum& status) {
  // The records are matched again before the host hears of the connection, because a driver's
  // local address may be known only now. The host callbacks then find the local ids already
  // updated.
  if (status == CONNECTED) associate_all_drivers();
  report_status(static_cast<int>(status), driver_id);
}

// ---------------------------------------------------------------------------------------------
// Drivers

std::optional<unsigned> Ostrel::add_driver(const std::string& text) {
  // From any callback: a driver configuration may hold the driver lock shared while it waits for
  // this very callback (its configure calls run status callbacks, or wait for a driver thread
  // that is in one).
  if (refuse_host_call("add", kAnyCallbackGroup,
                       "add takes the driver lock exclusively, which a driver configuration holds while it "
                       "waits for callbacks like this one"))
    return std::nullopt;
  Json::Value settings;
  if (!string_to_json(text, settings)) return std::nullopt;
  if (!settings.isObject()) {
    LOG_ERROR("add_driver: the settings are no JSON object");
    return std::nullopt;
  }
  LOG_INFO("add_driver {}", to_masked_string(settings, false));
  const auto type = json_read::text(settings, driver_keys::type);
  if (!type) {
    LOG_ERROR("add_driver: no driver \"type\" text in the settings");
    return std::nullopt;
  }
  try {
    unsigned id = 0;
    {
      // Registered at once, under the same lock: the new driver runs no callback yet, so this
      // waits for nothing (re-registering the others could wait for a running callback).
      std::unique_lock<std::shared_mutex> lock(driver_lock);
      id = driver_manager.add_driver(*type, settings);
      register_driver_callbacks(driver_manager.at(id), id);
    }
    settings[driver_keys::local_id] = id;
    {
      std::unique_lock<std::shared_mutex> lock(configuration_lock);
      if (!configuration.isObject()) configuration = Json::Value(Json::objectValue);
      Json::Value& drivers = configuration[core_keys::drivers];
      if (!drivers.isArray()) drivers = Json::Value(Json::arrayValue);
      drivers.append(settings);
    }
    return id;
  } catch (const std::exception& e) {
    LOG_ERROR("Error adding driver {}: {}", *type, e.what());
    return std::nullopt;
  }
}

bool Ostrel::remove_driver(const unsigned& id) {
  if (refuse_host_call("remove", 0)) return false;
  std::lock_guard<std::mutex> lock(configure_mutex);
  remove_queue.insert(id);
  configure_queue.erase(id);
  start_configure_thread();
  return true;
}

// The caller must hold the configure mutex, which guards the running flag, the thread object and
// both queues. Joining the old worker with the mutex held cannot block on it, because that worker
// cleared the flag in its last use of the mutex.
void Ostrel::start_configure_thread() {
  if (configure_running) return;  // the running worker picks the new work up itself
  configure_running = true;
  if (configure_thread.joinable()) {
    // The previous worker has finished its queue (it cleared configure_running) and only returns.
    if (configure_thread.get_id() == std::this_thread::get_id())
      configure_thread.detach();
    else
      configure_thread.join();
  }
  configure_thread = std::thread(&Ostrel::configure_thread_worker, this);
}

void Ostrel::configure_thread_worker() {
  configure_thread_id = std::this_thread::get_id();
  for (;;) {
    unsigned id = 0;
    bool removal = false;
    Json::Value settings;
    {
      std::lock_guard<std::mutex> lock(configure_mutex);
      // The queues are checked and the running flag cleared under one lock. New work is therefore
      // either seen here or finds the flag cleared and starts another worker; split into two
      // steps, an item queued in between would be left lying.
      if (stopped || (remove_queue.empty() && configure_queue.empty())) {
        configure_running = false;
        break;
      }
      // Removals go ahead of settings, and each turn takes one item with the lowest id. The mutex
      // is released before the work itself, so callers can go on queueing during a slow driver
      // change.
      if (!remove_queue.empty()) {
        id = *remove_queue.begin();
        remove_queue.erase(remove_queue.begin());
        removal = true;
      } else {
        auto first = configure_queue.begin();
        id = first->first;
        settings = std::move(first->second);
        configure_queue.erase(first);
      }
    }
    try {
      if (!removal) {
        // A shared lock is enough, as the set of drivers stays the same; it still keeps a driver
        // from being taken out while it is being configured.
        std::shared_lock<std::shared_mutex> lock(driver_lock);
        driver_manager.configure(id, settings);
      } else {
        bool found = false;
        {
          std::unique_lock<std::shared_mutex> config_lock(configuration_lock);
          Json::Value& drivers = configuration[core_keys::drivers];
          if (drivers.isArray()) {
            for (Json::ArrayIndex i = 0; i < drivers.size(); ++i) {
              if (!has_local_id(drivers[i], id)) continue;
              LOG_INFO("remove_driver {}", id);
              Json::Value gone;
              drivers.removeIndex(i, &gone);
              found = true;
              break;
            }
          }
        }
        // Not nested in the configuration lock: a status callback holding its driver's status lock may
        // be waiting for that one while another thread holds the driver lock and waits for the callback.
        std::unique_ptr<ConnectionDriver> removed;
        // The configuration entry decides: with no entry for the id, the manager is not asked and
        // a null driver goes to destroy_drivers, which skips it. The exclusive lock ends with this
        // block, before the driver is destroyed.
        if (found) {
          std::unique_lock<std::shared_mutex> lock(driver_lock);
          removed = driver_manager.take(id);
        }
        std::vector<std::unique_ptr<ConnectionDriver>> doomed;
        doomed.push_back(std::move(removed));
        destroy_drivers(std::move(doomed));
      }
    } catch (const std::exception& e) {
      LOG_WARN("Caught exception: {}", e.what());
    }
  }
  configure_thread_id = std::thread::id();
}

std::string Ostrel::driver_configuration(const unsigned& id) {
  std::shared_lock<std::shared_mutex> lock(configuration_lock);
  for (const auto& entry : drivers_of(configuration))
    if (has_local_id(entry, id)) return json::to_string(entry, false);
  throw std::runtime_error("No driver with id " + std::to_string(id));
}

std::string Ostrel::get_all_configurations() {
  std::shared_lock<std::shared_mutex> lock(configuration_lock);
  return json::to_string(json_read::member(configuration, core_keys::drivers), false);
}

// Builds one settings object per driver from three layers, the later one winning: plain top-level
// members, then the named section, then "local". With "rate" 1 at the top, 3 in the section and 5
// in "local", the driver gets 5. A top-level "ip" is left out, so an address can come just from
// the section or from "local". Entries without a local id are passed over silently.
bool Ostrel::configure_drivers(const Json::Value& settings, std::chrono::seconds& reconnect_timeout,
                               const std::string& section) {
  std::vector<std::pair<unsigned, Json::Value>> pairs;
  for (const auto& entry : drivers_of(settings)) {
    const Json::Value& local_id = json_read::member(entry, driver_keys::local_id);
    if (local_id.isNull()) continue;
    const auto id = json_read::unsigned_id(local_id);
    if (!id) {
      LOG_WARN("configure_drivers: \"local_id\" is no driver id, entry skipped");
      continue;
    }
    Json::Value driver_settings(Json::objectValue);
    for (const auto& name : entry.getMemberNames()) {
      const Json::Value& value = entry[name];
      if (!value.isObject() && name != driver_keys::ip) driver_settings[name] = value;
    }
    if (!section.empty()) {
      const Json::Value& part = json_read::member(entry, section);
      if (part.isObject())
        for (const auto& name : part.getMemberNames()) driver_settings[name] = part[name];
    }
    const Json::Value& local = json_read::member(entry, core_keys::local);
    if (local.isObject())
      for (const auto& name : local.getMemberNames()) driver_settings[name] = local[name];
    pairs.emplace_back(*id, std::move(driver_settings));
  }
  // Held for the whole call, which may last until the deadline, so adding or removing a driver
  // waits that long. The pairs are built beforehand to keep the parsing out of that time.
  std::shared_lock<std::shared_mutex> lock(driver_lock);
  return driver_manager.configure_many(pairs, configure_deadline, reconnect_timeout);
}

bool Ostrel::set_instance_pairing_setting_values(const unsigned& id,
                                                 const std::map<std::string, std::string>& values) {
  if (refuse_host_call("set_instance_pairing_setting_values", 0)) return false;
  return queue_pairing_setting_values(id, values);
}

bool Ostrel::queue_pairing_setting_values(const unsigned& id,
                                          const std::map<std::string, std::string>& values) {
  std::unique_lock<std::shared_mutex> lock(configuration_lock);
  Json::Value* entry = nullptr;
  if (has_driver_array(configuration))
    for (auto& candidate : configuration[core_keys::drivers])
      if (candidate.isObject() && has_local_id(candidate, id)) {
        entry = &candidate;
        break;
      }
  if (!entry) return false;

  bool changed = false;
  bool address_or_password = false;
  for (const auto& [key, text] : values) {
    if (entry->isMember(key)) {
      if (auto value = convert_like((*entry)[key], text)) {
        (*entry)[key] = *value;
        changed = true;
      } else {
        LOG_ERROR("set_instance_pairing_setting_value {} {}: the value does not fit the setting's type", id,
                  key);
      }
    }
    if (json_read::member(*entry, core_keys::pairing).isObject() &&
        (*entry)[core_keys::pairing].isMember(key)) {
      Json::Value& pairing = (*entry)[core_keys::pairing];
      LOG_INFO("set_instance_pairing_setting_value {} {} {}", id, key,
               is_secret_member_name(key) ? "********" : text);
      if (auto value = convert_like(pairing[key], text)) {
        pairing[key] = *value;
        changed = true;
        if (key == driver_keys::ip || key == driver_keys::password) address_or_password = true;
      } else {
        LOG_ERROR("set_instance_pairing_setting_value {} {}: the value does not fit the setting's type", id,
                  key);
      }
    }
  }
  if (!changed) return false;

  Json::Value apply(Json::objectValue);
  for (const auto& name : entry->getMemberNames()) {
    const Json::Value& value = (*entry)[name];
    if (value.isObject()) continue;
    if ((name == driver_keys::ip || name == driver_keys::password) && !address_or_password) continue;
    apply[name] = value;
  }
  const Json::Value& pairing = json_read::member(*entry, core_keys::pairing);
  if (pairing.isObject())
    for (const auto& name : pairing.getMemberNames()) apply[name] = pairing[name];

  std::lock_guard<std::mutex> configure_lock(configure_mutex);
  merge_json(apply, configure_queue[id]);
  start_configure_thread();
  return true;
}

bool Ostrel::set_encryption_key(const std::string& key) {
  // init takes the key from its configuration; the drivers to give it to are made there.
  if (refuse_host_call("set_encryption_key", 0)) return false;
  {
    std::unique_lock<std::shared_mutex> lock(configuration_lock);
    if (!configuration.isObject()) configuration = Json::Value(Json::objectValue);
    configuration[core_keys::encryption_key] = key;
  }
  if (aes_encryption) {
    std::lock_guard<std::mutex> lock(cipher_mutex);
    cipher.set_key(key);
  }
  if (!load_pairing_info()) {
    // The file was written under the old key: keep the pairings by writing them under the new one
    // (the unreadable file is kept aside first).
    std::lock_guard<std::mutex> lock(records_mutex);
    if (!records.empty()) save_pairing_info();
  }
  // Reloaded records carry no driver ids.
  associate_all_drivers();
  std::vector<unsigned> ids;
  {
    std::shared_lock<std::shared_mutex> lock(driver_lock);
    ids = driver_manager.ids();
  }
  for (const unsigned id : ids) queue_pairing_setting_values(id, {{core_keys::encryption_key, key}});
  LOG_INFO("set_encryption_key");
  return true;
}

bool Ostrel::set_remote_connection_settings(const std::string& vehicle, const std::string& text) {
  Json::Value settings;
  if (!string_to_json(text, settings)) return false;
  LOG_INFO("Set remote connection settings: {}", to_masked_string(settings, false));
  std::lock_guard<std::mutex> lock(records_mutex);
  auto found = records.find(vehicle);
  if (found == records.end()) return false;
  Json::Value& record = found->second;
  if (has_driver_array(record)) {
    for (auto& driver : record[core_keys::drivers]) {
      const auto id = json_read::unsigned_id(driver, driver_keys::local_id);
      if (!driver.isObject() || !id) continue;
      for (const auto& entry : drivers_of(settings))
        if (entry.isObject() && has_local_id(entry, *id)) merge_json(entry, driver);
    }
  }
  // Settings that would make the pairing file unloadable are refused (and undone) by the store.
  return save_pairing_info();
}

// A shallow merge: a nested object is replaced whole, not combined. Merging {"a":{"x":1}} into
// {"a":{"y":2}} gives {"a":{"x":1}}. A target that is no object, such as the null of a fresh queue
// entry, becomes an object first.
void Ostrel::merge_json(const Json::Value& from, Json::Value& into) {
  if (!from.isObject()) return;
  if (!into.isObject()) into = Json::Value(Json::objectValue);
  for (const auto& name : from.getMemberNames()) into[name] = from[name];
}

// ---------------------------------------------------------------------------------------------
// Pairing store

PairingStore::Codec Ostrel::pairing_codec() {
  // An empty codec stands for an unencrypted file. The functions lock the cipher mutex on each
  // call and run while the caller holds the records mutex, so code holding the cipher mutex must
  // not go on to lock the records.
  if (!aes_encryption) return {};
  return {[this](const std::string& text) {
            std::lock_guard<std::mutex> lock(cipher_mutex);
            return cipher.encrypt(text);
          },
          [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(cipher_mutex);
            return cipher.decrypt(text, AesCipher::kPairingFileTextLimit);
          }};
}

bool Ostrel::load_pairing_info() {
  std::lock_guard<std::mutex> lock(records_mutex);
  // Marked before loading, so the index is rebuilt even when the load fails part of the way.
  remote_id_index_stale = true;
  return pairing_store.load(records, pairing_codec());
}

bool Ostrel::load_pairing_info(const std::string& path, std::string& error) {
  std::lock_guard<std::mutex> lock(records_mutex);
  remote_id_index_stale = true;
  return pairing_store.load_file(path, error, records, pairing_codec());
}

bool Ostrel::save_pairing_info() {
  remote_id_index_stale = true;
  const auto batch = open_save_batches.find(std::this_thread::get_id());
  if (batch != open_save_batches.end()) {
    batch->second.save = true;
    return true;
  }
  if (pairing_store.save(records, pairing_codec()) || !pairing_store.last_save_refused()) return true;
  // The change would make the file unloadable: undone, so that every later change is saved again.
  if (pairing_store.last_storable()) records = *pairing_store.last_storable();
  return false;
}

std::size_t Ostrel::record_text_size_with(const std::string& vehicle, const Json::Value& response,
                                          const Json::Value& first_record) {
  Json::Value record;
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    const auto found = records.find(vehicle);
    record = found != records.end() ? found->second : first_record;
  }
  build_pairing_record(record, response, true);
  record.removeMember(core_keys::request);
  record.removeMember(core_keys::response);
  return record.toStyledString().size();
}

// While it lives, saves and list notices made by this thread are collected and carried out once at
// the end. Batches are kept per thread, so changes from other threads are written immediately. It
// must be destroyed on the thread that created it, which is how its entry is found.
Ostrel::SaveBatch::SaveBatch(Ostrel& engine) : engine(engine) {
  std::lock_guard<std::mutex> lock(engine.records_mutex);
  // A batch opened inside another of the same thread joins the outer one.
  owner = engine.open_save_batches.emplace(std::this_thread::get_id(), PendingBatch{}).second;
}

Ostrel::SaveBatch::~SaveBatch() {
  if (!owner) return;
  bool notice = false;
  {
    std::lock_guard<std::mutex> lock(engine.records_mutex);
    // Taken out of the map before saving; with the entry still there, save_pairing_info would
    // postpone the write again and it would be lost. The notice likewise goes out only after the
    // entry is gone and the mutex released.
    const auto batch = engine.open_save_batches.extract(std::this_thread::get_id());
    notice = batch.mapped().notice;
    if (batch.mapped().save) {
      try {
        engine.save_pairing_info();
      } catch (const std::exception& e) {
        LOG_ERROR("Caught exception: {}", e.what());
      }
    }
  }
  if (notice) engine.notify_paired_list_changed();
}

// Reads the records and the index without locking, so the caller must hold the records mutex. The
// index is rebuilt on the first query after a change, which keeps repeated lookups from scanning
// all the records.
std::vector<std::string> Ostrel::vehicles_with_remote_id(unsigned id) {
  if (remote_id_index_stale) {
    remote_id_index.clear();
    for (const auto& [name, record] : records) {
      for (const auto& entry : json_read::member(record, core_keys::drivers)) {
        const auto remote = json_read::unsigned_id(entry, driver_keys::remote_id);
        if (!remote) continue;
        auto& names = remote_id_index[*remote];
        // The links of one record are visited in a row, so comparing with the last name is enough
        // to list a vehicle once. Two links with remote id 4 in one record give a single entry
        // under 4.
        if (names.empty() || names.back() != name) names.push_back(name);
      }
    }
    remote_id_index_stale = false;
  }
  const auto found = remote_id_index.find(id);
  return found == remote_id_index.end() ? std::vector<std::string>{} : found->second;
}

// Replaces a vehicle's record instead of merging into it, carrying over just the auto-connect
// choice. A vehicle already known is found first, so pairing it again works even when the set is
// full.
bool Ostrel::store_pairing_record(const Json::Value& response) {
  const auto name = json_read::text(response, core_keys::machine_name);
  if (!name || name->empty()) {
    LOG_ERROR("store_pairing_record: the response names no vehicle");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    bool auto_connect = false;
    if (auto found = records.find(*name); found != records.end()) {
      auto_connect = json_read::boolean(found->second, core_keys::auto_connect).value_or(false);
      records.erase(found);
    } else if (records.size() >= kMaxPairingRecords) {
      // A peer can make new names at will: the set is capped, and what is paired stays.
      LOG_WARN("Pairing record of {} not stored: {} vehicles are paired already", cut_for_log(*name, 64),
               records.size());
      return false;
    }
    Json::Value record(Json::objectValue);
    build_pairing_record(record, response, true);
    record.removeMember(core_keys::request);
    record.removeMember(core_keys::response);
    if (auto_connect) record[core_keys::auto_connect] = true;
    records[*name] = std::move(record);
    save_pairing_info();
  }
  // Called after the lock is released, because set_last_connected and the notice both lock the
  // records mutex themselves. Outside a batch this can write the file a second time.
  set_last_connected(*name);
  notify_paired_list_changed();
  return true;
}

void Ostrel::update_pairing_record(const std::string& vehicle, const Json::Value& response,
                                   bool add_missing) {
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    auto found = records.find(vehicle);
    if (found == records.end()) return;
    // Works on a copy, so an exception during the merge leaves the stored record as it was. With
    // add_missing false, links the record does not have yet are ignored.
    Json::Value record = found->second;
    build_pairing_record(record, response, add_missing);
    record.removeMember(core_keys::request);
    record.removeMember(core_keys::response);
    found->second = std::move(record);
    save_pairing_info();
  }
  notify_paired_list_changed();
}

void Ostrel::build_pairing_record(Json::Value& record, const Json::Value& response, bool add_missing) {
  if (!response.isObject()) return;
  if (!record.isObject()) record = Json::Value(Json::objectValue);
  for (const auto& name : response.getMemberNames())
    if (name != core_keys::drivers) record[name] = response[name];

  // A link's "pairing" and "local" objects in the response are left out of the record; its other
  // members overwrite those already there.
  auto merge_driver_entry = [](const Json::Value& from, Json::Value& into) {
    if (!into.isObject()) into = Json::Value(Json::objectValue);
    for (const auto& name : from.getMemberNames())
      if (name != core_keys::pairing && name != core_keys::local) into[name] = from[name];
  };
  auto id_of = [](const Json::Value& entry) {
    return json_read::unsigned_id(entry, driver_keys::local_id).value_or(0);
  };
  for (const auto& source : drivers_of(response)) {
    if (!source.isObject()) continue;
    if (!has_driver_array(record)) {
      if (!add_missing) continue;
      record[core_keys::drivers] = Json::Value(Json::arrayValue);
    }
    Json::Value& drivers = record[core_keys::drivers];
    Json::Value* match = nullptr;
    for (auto& candidate : drivers) {
      if (!candidate.isObject()) continue;
      const bool same_id = id_of(candidate) == id_of(source);
      const bool same_link = json_read::text_or_empty(candidate, driver_keys::type) ==
                                 json_read::text_or_empty(source, driver_keys::type) &&
                             json_read::text_or_empty(candidate, core_keys::local_ip) ==
                                 json_read::text_or_empty(source, core_keys::local_ip) &&
                             json_read::text_or_empty(candidate, core_keys::remote_ip) ==
                                 json_read::text_or_empty(source, core_keys::remote_ip);
      // Either test is enough. A source with local id 3 matches a candidate with id 1 when type
      // and both addresses agree, and the merge then changes that id to 3. The first match wins,
      // and links appended earlier in this loop count as candidates, so a link repeated in the
      // response is merged instead of added twice.
      if (same_id || same_link) {
        match = &candidate;
        break;
      }
    }
    if (match) {
      merge_driver_entry(source, *match);
    } else if (add_missing) {
      Json::Value entry(Json::objectValue);
      merge_driver_entry(source, entry);
      drivers.append(std::move(entry));
    }
  }
}

void Ostrel::remove_driver_ids(Json::Value& record) { PairingStore::remove_driver_ids(record); }

void Ostrel::unpair(const std::string& vehicle) {
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    if (records.erase(vehicle) == 0) return;
    save_pairing_info();
  }
  notify_paired_list_changed();
}

std::vector<std::string> Ostrel::get_paired_list() {
  std::lock_guard<std::mutex> lock(records_mutex);
  std::vector<std::string> names;
  names.reserve(records.size());
  for (const auto& [name, record] : records) names.push_back(name);
  return names;
}

bool Ostrel::is_paired(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(records_mutex);
  return records.count(vehicle) != 0;
}

bool Ostrel::is_autoconnect_enabled_for(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(records_mutex);
  auto found = records.find(vehicle);
  return found != records.end() && json_read::boolean(found->second, core_keys::auto_connect).value_or(false);
}

bool Ostrel::set_paired_autoconnect(const std::string& vehicle, bool value) {
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    auto found = records.find(vehicle);
    if (found == records.end()) return false;
    Json::Value& record = found->second;
    const Json::Value& current = json_read::member(record, core_keys::auto_connect);
    if (current.isBool() && current.asBool() == value) return false;
    LOG_INFO("Set autoconnect for \"{}\" to {}", cut_for_log(vehicle, 64), value);
    record[core_keys::auto_connect] = value;
    save_pairing_info();
  }
  notify_paired_list_changed();
  return true;
}

void Ostrel::set_last_connected(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(records_mutex);
  auto found = records.find(vehicle);
  if (found == records.end()) return;
  // Moves the mark from one vehicle to another. The search ends at the first marked record, so it
  // relies on at most one being marked; if that is this vehicle already, nothing is written.
  for (auto& [name, record] : records) {
    if (!json_read::boolean(record, core_keys::last_connected).value_or(false)) continue;
    if (name == vehicle) return;
    record.removeMember(core_keys::last_connected);
    break;
  }
  found->second[core_keys::last_connected] = true;
  save_pairing_info();
}

void Ostrel::set_record_driver_address(const std::string& vehicle, const unsigned& local_id,
                                       const std::string& local_ip, const std::string& remote_ip) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    auto found = records.find(vehicle);
    if (found == records.end()) return;
    Json::Value& record = found->second;
    if (!has_driver_array(record)) return;
    for (auto& driver : record[core_keys::drivers]) {
      if (!driver.isObject() || !has_local_id(driver, local_id)) continue;
      // Equal addresses cause neither a save nor a notice, so this can be called with every
      // contact without rewriting the file.
      if (json_read::text_or_empty(driver, core_keys::local_ip) == local_ip &&
          json_read::text_or_empty(driver, core_keys::remote_ip) == remote_ip)
        continue;
      driver[core_keys::local_ip] = local_ip;
      driver[core_keys::remote_ip] = remote_ip;
      save_pairing_info();
      changed = true;
      break;
    }
  }
  if (changed) notify_paired_list_changed();
}

// Fills gaps in a paired link from the ground driver with the same local id; what the record
// already has is kept. Ids are not copied, and of the nested objects only "local" is, so the
// ground side's "pairing" stays out.
void Ostrel::complete_from_ground(Json::Value& driver, const Json::Value& configured) {
  if (!driver.isObject()) return;
  const auto id = json_read::unsigned_id(driver, driver_keys::local_id);
  if (!id) return;
  for (const auto& ground : configured) {
    if (!ground.isObject() || !has_local_id(ground, *id)) continue;
    for (const auto& name : ground.getMemberNames()) {
      if (name == driver_keys::local_id || name == driver_keys::remote_id || driver.isMember(name)) continue;
      if (ground[name].isObject() && name != core_keys::local) continue;
      driver[name] = ground[name];
    }
    break;
  }
}

// Returns a copy with the gaps filled, and the stored record is not changed by it. Throws for an
// unknown vehicle, so a caller that is unsure should check is_paired and still expect the throw,
// since the vehicle can be unpaired in between.
Json::Value Ostrel::get_paired_record(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(records_mutex);
  const auto found = records.find(vehicle);
  if (found == records.end()) throw std::out_of_range("No pairing record for vehicle \"" + vehicle + "\"");
  Json::Value record = found->second;
  if (!has_driver_array(record)) return record;
  std::shared_lock<std::shared_mutex> config_lock(configuration_lock);
  const Json::Value& configured = drivers_of(configuration);
  for (auto& driver : record[core_keys::drivers]) complete_from_ground(driver, configured);
  return record;
}

std::vector<Json::Value> Ostrel::paired_links_with_remote_id(const std::string& vehicle, unsigned remote_id) {
  std::vector<Json::Value> links;
  std::lock_guard<std::mutex> lock(records_mutex);
  const auto found = records.find(vehicle);
  if (found == records.end() || !has_driver_array(found->second)) return links;
  // Comparing the optional with the number makes links without a valid remote id fail the test,
  // even when 0 is asked for.
  for (const auto& driver : json_read::member(found->second, core_keys::drivers))
    if (json_read::unsigned_id(driver, driver_keys::remote_id) == remote_id) links.push_back(driver);
  if (links.empty()) return links;
  std::shared_lock<std::shared_mutex> config_lock(configuration_lock);
  const Json::Value& configured = drivers_of(configuration);
  for (auto& driver : links) complete_from_ground(driver, configured);
  return links;
}

// Takes a snapshot of id, type and address so that matching can run without the driver lock. A
// driver removed afterwards can still appear in it.
std::vector<Ostrel::GroundDriver> Ostrel::ground_drivers() const {
  std::vector<GroundDriver> ground;
  std::shared_lock<std::shared_mutex> lock(driver_lock);
  for (const unsigned id : driver_manager.ids()) {
    const ConnectionDriver& driver = driver_manager.at(id);
    ground.push_back({id, driver.get_type(), driver.get_local_ip()});
  }
  return ground;
}

std::vector<unsigned> Ostrel::match_by_address(const Json::Value& record_driver,
                                               const std::vector<GroundDriver>& ground) {
  std::string address = json_read::text_or_empty(record_driver, core_keys::local_ip);
  if (address.empty()) {
    const std::string remote = json_read::text_or_empty(record_driver, core_keys::remote_ip);
    // A record's or vehicle's address, never an interface name.
    if (!remote.empty()) address = get_local_ip_for_peer(remote);
  }
  if (address.empty()) return {};
  const std::string type = json_read::text_or_empty(record_driver, driver_keys::type);
  std::vector<unsigned> ids;
  for (const auto& driver : ground)
    if (driver.type == type && driver.local_ip == address) ids.push_back(driver.id);
  return ids;
}

std::vector<unsigned> Ostrel::find_driver_by_address(const Json::Value& record_driver) {
  return match_by_address(record_driver, ground_drivers());
}

// Prefers the stored id when such a driver exists, then the first driver that matches by address.
// If both fail it returns the stored id, or 0 when there is none, so the result need not name an
// existing driver.
unsigned Ostrel::resolve_local_id(const Json::Value& record_driver) {
  const unsigned id = json_read::unsigned_id(record_driver, driver_keys::local_id).value_or(0);
  {
    std::shared_lock<std::shared_mutex> lock(driver_lock);
    if (driver_manager.contains(id)) return id;
  }
  const auto ids = find_driver_by_address(record_driver);
  return ids.empty() ? id : ids.front();
}

void Ostrel::associate_drivers(Json::Value& record) { associate_drivers(record, ground_drivers()); }

void Ostrel::associate_drivers(Json::Value& record, const std::vector<GroundDriver>& ground) {
  if (!has_driver_array(record)) {
    LOG_WARN("Couldn't find drivers section in config: {}", cut_for_log(to_masked_string(record, false)));
    return;
  }
  for (auto& driver : record[core_keys::drivers]) {
    if (!driver.isObject()) continue;
    const auto ids = match_by_address(driver, ground);
    if (ids.empty()) {
      LOG_WARN("Couldn't associate driver to config: {}", cut_for_log(to_masked_string(driver, false)));
      continue;
    }
    driver[driver_keys::local_id] = ids.front();
  }
}

void Ostrel::associate_all_drivers() {
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    if (records.empty()) return;
  }
  // The drivers are read first, so the records mutex is never held while waiting for the driver lock.
  const auto ground = ground_drivers();
  // The records are locked again and may have changed since the first check, so the loop works on
  // whatever is there now. The new ids are set in memory without a save.
  std::lock_guard<std::mutex> lock(records_mutex);
  for (auto& [name, record] : records) associate_drivers(record, ground);
}

// ---------------------------------------------------------------------------------------------
// Message cipher

std::string Ostrel::encrypt_message(const std::string& text) {
  // An empty result from a text that was not empty means that encryption failed, so the caller
  // must check for it before sending.
  if (!aes_encryption) return text;
  std::string encrypted;
  {
    std::lock_guard<std::mutex> lock(cipher_mutex);
    encrypted = cipher.encrypt(text);
  }
  if (encrypted.empty()) LOG_ERROR("Failed to encrypt message: nothing sent");
  return encrypted;
}

bool Ostrel::parse_received_message(const std::string& message, const std::string& source, Json::Value& out) {
  if (decode_received_message(message, out)) return true;
  // The text may be a decrypted message with keys in it: a failure names the source only.
  LOG_ERROR("Failed to parse message from {}", source);
  return false;
}

// Writes to the output only on full success; a failed decryption, empty text, bad JSON or a value
// that is no object all return false and leave it untouched. The records mutex comes before the
// cipher mutex, the same order as when the pairing file is read or written.
bool Ostrel::decode_received_message(const std::string& message, Json::Value& out) {
  try {
    std::lock_guard<std::mutex> lock(records_mutex);
    std::string text;
    if (aes_encryption) {
      std::lock_guard<std::mutex> cipher_lock(cipher_mutex);
      text = cipher.decrypt(message);
    } else {
      text = message;
    }
    Json::Value parsed;
    if (text.empty() || !parse_json_quietly(text, parsed) || !parsed.isObject()) return false;
    out = std::move(parsed);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
