#pragma once

// The engine behind ostrel::Client and the base of OstrelMaster: the host's configuration, the
// ground drivers (one dorvik::DriverManager), the host's status and telemetry callbacks, the
// thread "WorkerStateMachine" that runs the master's state machine when woken, an unnamed
// configure thread for driver removals and per-driver settings, the pairing records with their
// file, and the message cipher.
//
// What OstrelMaster may use:
//  - Virtual hooks: init, run_state_machine (called on "WorkerStateMachine" for every wake),
//    stop, on_driver_status (driver id text, status; call Ostrel::on_driver_status from the
//    override). ~Ostrel stops what still runs, but the master's destructor must call stop first.
//  - Fields (protected): master_period, status_timeout, reconnect_timeout, aes_encryption,
//    machine_name, link_layer, configure_deadline, configuration with configuration_lock
//    (shared to read), driver_manager with driver_lock (shared to use drivers; never taken
//    twice by one thread), records_mutex (held by the caller of save_pairing_info and
//    associate_drivers only).
//  - Operations: report_status, wake_state_machine, configure_drivers, the pairing-store
//    operations (store/update/build_pairing_record, unpair, get_paired_list, is_paired,
//    is_autoconnect_enabled_for, set_paired_autoconnect, set_last_connected,
//    set_record_driver_address, get_paired_record, find_driver_by_address, resolve_local_id,
//    associate_all_drivers, notify_paired_list_changed), encrypt_message (empty = failed: send
//    nothing) and parse_received_message (false for text that is not one JSON object).
//  - Lock order: configuration_lock before configure_mutex and driver_lock; records_mutex before
//    cipher_mutex, configuration_lock (shared) and driver_lock (shared); the master's own
//    mutexes before records_mutex. Host callbacks run with their list's mutex held.
//  - Reading outside JSON: the json_read helpers below (a wrong type reads as absent).
//  - on_engine_thread(): true inside an engine callback or on its own threads; there stop only
//    flags (the owner's next stop/init finishes) and init refuses.
//  - Host calls that would wait for themselves: every place that runs host callbacks under a lock
//    opens a CallbackLockScope for it; a host operation starts with refuse_host_call, naming the
//    locks it takes, and returns its neutral answer when refused. `running` tells whether the
//    engine runs (from an accepted init until stop); steering calls are refused otherwise.
//  - init and add_driver register the engine's status and telemetry callbacks on each new driver.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "aes_cipher.h"
#include "connection_driver.h"
#include "connection_status.h"
#include "core_keys.h"
#include "driver_manager.h"
#include "pairing_store.h"

class LinkLayer;

// Type-checked reading of JSON from outside (host, vehicle, file): jsoncpp throws on asUInt of
// a negative number, on isMember of a non-object and on asString of an object. A member of the
// wrong type reads as absent.
namespace json_read {

// The member of an object, or null when value is no object or lacks it.
const Json::Value& member(const Json::Value& value, const std::string& key);
std::optional<std::string> text(const Json::Value& value, const std::string& key);
std::optional<bool> boolean(const Json::Value& value, const std::string& key);
// A non-negative integer that fits 32 bits (a driver id, a port).
std::optional<unsigned> unsigned_id(const Json::Value& value);
std::optional<unsigned> unsigned_id(const Json::Value& value, const std::string& key);
// The text of a member, or "" when it is absent or no text.
std::string text_or_empty(const Json::Value& value, const std::string& key);

}  // namespace json_read

class Ostrel {
 public:
  using StatusCallback = std::function<void(ConnectionStatus)>;
  using TelemetryCallback = std::function<void(const unsigned&, const std::string&)>;
  using ListChangedCallback = std::function<void()>;

  Ostrel();
  virtual ~Ostrel();
  Ostrel(const Ostrel&) = delete;
  Ostrel& operator=(const Ostrel&) = delete;

  // Virtual operations, in slot order (destructor above).
  // False, with an error line, for text that is no JSON object or has a wrongly typed
  // "machine_name", "configuration_file", "loglevel", "aes_encryption", "encryption_key" or
  // "drivers"; nothing is changed then. A driver entry that cannot be created is skipped.
  virtual bool init(const std::string& configuration);
  virtual void run_state_machine();
  // Any number of times. From a library thread (a host or driver callback, the state-machine or
  // configure thread) it only flags the stop; the owner's next stop, init or the destructor
  // finishes it, so no thread joins itself.
  virtual void stop();
  virtual void on_driver_status(const std::string& driver_id, const DriverStatusEnum& status);

  // Drivers. add_driver, remove_driver, set_instance_pairing_setting_values and
  // set_encryption_key are refused (nothing, false) while the engine is not running; add_driver
  // also from any host callback.
  std::optional<unsigned> add_driver(const std::string& settings);
  bool remove_driver(const unsigned& id);
  // std::runtime_error ("No driver with id N") for an id no configured entry has.
  std::string driver_configuration(const unsigned& id);
  std::string get_all_configurations();
  bool configure_drivers(const Json::Value& settings, std::chrono::seconds& reconnect_timeout,
                         const std::string& section);
  bool set_instance_pairing_setting_values(const unsigned& id,
                                           const std::map<std::string, std::string>& values);
  bool set_encryption_key(const std::string& key);
  bool set_remote_connection_settings(const std::string& vehicle, const std::string& settings);

  // Host callbacks. A registration from a callback of its own group is refused (it would wait
  // for the lock that is held).
  void register_status_callback(StatusCallback callback);
  void register_telemetry_callback(TelemetryCallback callback);
  void register_paired_list_changed_callback(ListChangedCallback callback);
  void report_status(const int& status, const std::string& name);

  void register_callbacks_to_all_data_links();
  void wake_state_machine();
  // Every member of from replaces the member of that name in into (whole members, no deeper merge).
  static void merge_json(const Json::Value& from, Json::Value& into);

  // Pairing store.
  bool load_pairing_info();
  bool load_pairing_info(const std::string& path, std::string& error);
  // The caller holds records_mutex. False when the store refused the records (the file would not
  // load again): the records go back to the last set it could store, which undoes the change. A
  // failed write keeps the change for the next save.
  bool save_pairing_info();
  // At most this many records: a new vehicle beyond them is not stored (none is ever evicted).
  static constexpr std::size_t kMaxPairingRecords = 256;
  // The most a vehicle's record may take in the pairing file, far above a real one (about 1 KB):
  // a connect response that would make it larger is not taken in, so that the set of records
  // stays well inside what the file's load accepts.
  static constexpr std::size_t kMaxRecordTextBytes = 64 * 1024;
  // The size of the vehicle's record in the pairing file once this response is built into it
  // (into first_record when the vehicle has no record yet).
  std::size_t record_text_size_with(const std::string& vehicle, const Json::Value& response,
                                    const Json::Value& first_record);
  // The vehicles whose record has a link with this remote id, in name order; the caller holds
  // records_mutex.
  std::vector<std::string> vehicles_with_remote_id(unsigned id);
  // False, with a log line, when the response names no vehicle, or a vehicle that has no record
  // while kMaxPairingRecords are held: nothing is changed then.
  bool store_pairing_record(const Json::Value& response);
  void update_pairing_record(const std::string& vehicle, const Json::Value& response, bool add_missing);
  static void build_pairing_record(Json::Value& record, const Json::Value& response, bool add_missing);
  static void remove_driver_ids(Json::Value& record);
  void unpair(const std::string& vehicle);
  std::vector<std::string> get_paired_list();
  bool is_paired(const std::string& vehicle);
  bool is_autoconnect_enabled_for(const std::string& vehicle);
  // True when the vehicle has a record and the value changed.
  bool set_paired_autoconnect(const std::string& vehicle, bool value);
  void set_last_connected(const std::string& vehicle);
  void set_record_driver_address(const std::string& vehicle, const unsigned& local_id,
                                 const std::string& local_ip, const std::string& remote_ip);
  // A copy completed from the configured ground drivers; std::out_of_range for an unknown vehicle.
  Json::Value get_paired_record(const std::string& vehicle);
  // Fills in what the configured ground driver of the link's local id has and the link lacks
  // (not the ids, and of objects only "local").
  static void complete_from_ground(Json::Value& driver, const Json::Value& configured);
  // The links of the vehicle's record with this remote id, completed as get_paired_record's;
  // empty for an unknown vehicle. Copies only those links.
  std::vector<Json::Value> paired_links_with_remote_id(const std::string& vehicle, unsigned remote_id);
  void associate_drivers(Json::Value& record);  // the caller holds records_mutex
  void associate_all_drivers();
  // Takes the shared driver_lock itself: call it without holding that lock.
  std::vector<unsigned> find_driver_by_address(const Json::Value& record_driver);
  unsigned resolve_local_id(const Json::Value& record_driver);
  void notify_paired_list_changed();

  // Message cipher.
  // The text unchanged, or its encrypted form while "aes_encryption" is on; empty when
  // encryption failed (nothing must be sent then).
  std::string encrypt_message(const std::string& text);
  // False (logged with the source only) when the message cannot be decrypted or is no JSON object.
  bool parse_received_message(const std::string& message, const std::string& source, Json::Value& out);
  // The same without a log line, for a caller that writes its own (rate-limited) one.
  bool decode_received_message(const std::string& message, Json::Value& out);

 protected:
  int32_t master_period = 2000;  // milliseconds
  int64_t status_timeout = 6;    // seconds
  std::chrono::seconds reconnect_timeout{30};
  std::atomic<bool> aes_encryption{false};
  std::string machine_name = "UnknownMachine";
  std::shared_ptr<LinkLayer> link_layer;
  AesCipher cipher;
  std::mutex cipher_mutex;
  std::mutex paired_list_callback_mutex;
  ListChangedCallback paired_list_changed_callback;
  std::mutex records_mutex;
  // Every change of the records is saved or comes from a load; both mark the index stale.
  std::map<std::string, Json::Value> records;
  // Vehicles by the remote ids of their records' links, for the status path (a request names a
  // link id; scanning every record per request would cost the square of the fleet each second).
  std::map<unsigned, std::vector<std::string>> remote_id_index;
  bool remote_id_index_stale = true;
  std::chrono::milliseconds configure_deadline{30000};
  std::atomic<bool> stopped{false};
  std::thread state_machine_thread;
  std::mutex state_machine_mutex;
  std::condition_variable state_machine_condition;
  std::atomic<bool> wake{true};
  std::mutex status_callbacks_mutex;
  std::list<StatusCallback> status_callbacks;
  std::mutex telemetry_callbacks_mutex;
  std::list<TelemetryCallback> telemetry_callbacks;
  // The pairing file ("configuration_file") with its companions and the text last read or written.
  PairingStore pairing_store;
  dorvik::DriverManager driver_manager;
  mutable std::shared_mutex driver_lock;
  Json::Value configuration;
  mutable std::shared_mutex configuration_lock;
  std::mutex configure_mutex;
  std::thread configure_thread;
  bool configure_running = false;
  std::map<unsigned, Json::Value> configure_queue;
  std::set<unsigned> remove_queue;

  // Whether the calling thread is inside a callback of this engine or one of its own threads,
  // where joining or taking a callback mutex again would wait for itself.
  bool on_engine_thread() const;

  // The locks of the library that host callbacks run under.
  enum CallbackLock : unsigned {
    kStatusCallbacks = 1u << 0,     // status_callbacks_mutex
    kTelemetryCallbacks = 1u << 1,  // telemetry_callbacks_mutex
    kPairedListCallback = 1u << 2,  // paired_list_callback_mutex
    kMasterCallbacks = 1u << 3,     // the master's callback_mutex (its three callbacks)
    kPairingLock = 1u << 4,         // the master's pairing_mutex, held around status 3
  };
  static constexpr unsigned kAnyCallbackGroup =
      kStatusCallbacks | kTelemetryCallbacks | kPairedListCallback | kMasterCallbacks;

  // For its life, this thread holds `lock` of `engine` while host callbacks run under it (opened
  // once the lock is taken). `callback` says which, for the refusal line ("a status callback").
  // Also counts as an engine callback (on_engine_thread). Scopes nest; each thread keeps its own.
  class CallbackLockScope {
   public:
    CallbackLockScope(const Ostrel& engine, CallbackLock lock, const char* callback);
    ~CallbackLockScope();
    CallbackLockScope(const CallbackLockScope&) = delete;
    CallbackLockScope& operator=(const CallbackLockScope&) = delete;

   private:
    friend class Ostrel;
    static thread_local const CallbackLockScope* innermost;
    const Ostrel* engine;
    CallbackLock lock;
    const char* callback;
    const CallbackLockScope* outer;
  };
  // The CallbackLocks of this engine that the calling thread holds.
  unsigned held_callback_locks() const;
  // True, with an error line, when this thread holds one of the locks in `takes`: the call would
  // wait for itself. `call` is its name in the reference; `reason`, when given, replaces the
  // standard explanation after the name of the callback.
  bool refuse_self_wait(const char* call, unsigned takes, const char* reason = nullptr) const;
  // refuse_self_wait, then, for a steering call, a warning line and true when the engine is not
  // running.
  bool refuse_host_call(const char* call, unsigned takes, const char* reason = nullptr) const;

  // From an accepted init until stop (also a stop only flagged from a library thread): steering
  // calls are refused while it is false, so none is kept for a later init.
  std::atomic<bool> running{false};

  // While one lives, the pairing-file saves that the changes of its own thread cause are joined
  // into one, written when it ends: one handled message costs at most one save (each save
  // flushes to disk). Its thread's paired-list notices are joined the same way and given to the
  // host after that save, so no host callback runs inside the batch. Each thread has its own
  // batch; saves of threads without one are written at once as always. Take no records_mutex
  // around it.
  class SaveBatch {
   public:
    explicit SaveBatch(Ostrel& engine);
    ~SaveBatch();
    SaveBatch(const SaveBatch&) = delete;
    SaveBatch& operator=(const SaveBatch&) = delete;

   private:
    Ostrel& engine;
    bool owner = false;
  };

 private:
  // What the address match needs of a ground driver, read under the shared driver_lock.
  struct GroundDriver {
    unsigned id;
    std::string type;
    std::string local_ip;
  };
  std::vector<GroundDriver> ground_drivers() const;
  static std::vector<unsigned> match_by_address(const Json::Value& record_driver,
                                                const std::vector<GroundDriver>& ground);
  static void associate_drivers(Json::Value& record, const std::vector<GroundDriver>& ground);

  // The caller holds driver_lock exclusively, with the driver just added.
  void register_driver_callbacks(ConnectionDriver& driver, unsigned id);
  void state_machine_worker();
  void start_configure_thread();  // the caller holds configure_mutex
  void configure_thread_worker();
  // set_instance_pairing_setting_values without the host call's checks.
  bool queue_pairing_setting_values(const unsigned& id, const std::map<std::string, std::string>& values);
  void on_status_from_driver(unsigned id, const DriverStatusEnum& status);
  void on_telemetry_from_driver(unsigned id, const std::string& telemetry);
  void teardown();
  // Detaches the drivers' callbacks and destroys them; no engine lock may be held.
  static void destroy_drivers(std::vector<std::unique_ptr<ConnectionDriver>> drivers);
  PairingStore::Codec pairing_codec();

  // What waits for the end of each thread's open SaveBatch (guarded by records_mutex).
  struct PendingBatch {
    bool save = false;
    bool notice = false;  // a paired-list notice
  };
  std::map<std::thread::id, PendingBatch> open_save_batches;

  // A stop was flagged from a library thread and waits for the owner to finish it.
  std::atomic<bool> teardown_pending{false};
  bool state_machine_started = false;  // guarded by state_machine_mutex
  std::atomic<std::thread::id> state_machine_thread_id{};
  std::atomic<std::thread::id> configure_thread_id{};
};
