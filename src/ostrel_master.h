#pragma once

// The master's side of the vehicle link protocol: a five-state machine that pairs with,
// connects to and reconfigures vehicles, the handlers of the messages vehicles send, the
// supervision thread "WorkerMaster" that notices silent vehicles, and the vehicle and driver
// queries behind the facade.
//
// One class, its definitions in three files by concern: ostrel_master_state_machine.cpp (init,
// stop, the states and the host's operations), ostrel_master_protocol.cpp (the messages vehicles
// send, the requests to them, the calls of the host callbacks) and ostrel_master_supervision.cpp
// ("WorkerMaster", the vehicle and driver queries, the driver filters but the one the source
// check uses, callback registration).
// What they share is in ostrel_master_internal.h.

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
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver_manager.h"
#include "ostrel.h"
#include "state_machine.h"
#include "utility/log_limiter.h"

class LinkLayerUDP;

enum MasterTransactionState {
  M_IDLE = 0,
  M_CONFIG_PAIRING = 1,
  M_CONFIG_CONNECT = 2,
  M_RECONFIGURE = 3,
  M_RECONFIGURING = 4,
};

// A vehicle heard advertising (or handed over by the host through use_connection_info).
struct PairingListEntry {
  PairingListEntry() = default;
  PairingListEntry(Json::Value advertisement_in, bool timed_out_in,
                   std::chrono::steady_clock::time_point heard_in, std::string source_in = {})
      : advertisement(std::move(advertisement_in)),
        timed_out(timed_out_in),
        heard(heard_in),
        source(std::move(source_in)) {}

  Json::Value advertisement;
  bool timed_out = false;
  std::chrono::steady_clock::time_point heard{};
  std::string source;  // the address of its last advertisement; empty when the host handed it over
};

// A connected vehicle: its last connect response and, per vehicle address (IP text without
// port), when a connect response or status request last came from there.
struct ConnectedVehicle {
  Json::Value last_response;
  std::map<std::string, std::chrono::steady_clock::time_point> remotes;
  // Listed by an earlier run, whose links are gone (the drivers and the record's ids are new).
  // Until its connect response replaces the entry it has no live path, so connect requests go
  // to it; the vehicle queries answer nothing for it; its status requests are not answered and
  // do not keep it, so one not connected anew is lost the status time-out after its last contact.
  bool carried_over = false;
};

// Driver filters over a manager; the caller holds the engine's driver lock (shared).
std::vector<unsigned> ids_with_local_ip(const dorvik::DriverManager& manager, const std::string& ip);
std::vector<unsigned> connected_ids_with_local_ip(const dorvik::DriverManager& manager,
                                                  const std::string& ip);
std::vector<unsigned> ids_of_type(const dorvik::DriverManager& manager, const std::string& type);
std::vector<unsigned> ids_of_type_and_local_ip(const dorvik::DriverManager& manager,
                                               const std::pair<std::string, std::string>& type_and_ip);

class OstrelMaster : public Ostrel, public usm::StateMachine<MasterTransactionState> {
 public:
  using ConnectedCallback = std::function<void(const std::string&)>;
  using ListChangedCallback = std::function<void()>;

  OstrelMaster();
  ~OstrelMaster() override;
  OstrelMaster(const OstrelMaster&) = delete;
  OstrelMaster& operator=(const OstrelMaster&) = delete;

  // Stops a running instance first. False, with an error line that says why, when the text is no
  // JSON object with a non-empty text "machine_name" ("Configuration error: ..."), when
  // Ostrel::init refuses it, when the vehicle link cannot be opened ("Error in initializing link
  // layer"), or on a library thread (where the stop is only flagged); a failed init on the owner's
  // thread leaves nothing running.
  bool init(const std::string& configuration) override;
  // Any number of times; only the first after an init has an effect. On a library thread (a host
  // callback) it does not join that thread.
  void stop() override;
  void run_state_machine() override;
  void on_driver_status(const std::string& driver_id, const DriverStatusEnum& status) override;

  static std::string state_to_string(MasterTransactionState state);

  // Host operations. Each is refused, with one line and its neutral answer (nothing done, false),
  // when this thread runs a host callback under a lock the operation takes (it would wait for
  // itself), and while the master is not running (so nothing is kept for a later init).
  void connect_to(const std::string& vehicle);
  void stop_connecting(const std::string& vehicle);
  void disconnect_from(const std::string& vehicle);
  void pair_to(const std::string& vehicle, bool drivers_configured);
  void unpair_from(const std::string& vehicle);
  void enter_pairing_mode();
  void stop_pairing();
  bool reconfigure(const std::string& settings, bool ground_only);
  void use_connection_info(const std::string& info);

  // Vehicle queries.
  std::vector<std::string> get_connected_list();
  std::vector<std::string> get_pairing_list();
  bool is_connected(const std::string& vehicle);
  bool is_fully_connected(const std::string& vehicle);
  std::vector<unsigned> get_connected_drivers(const std::string& vehicle);
  std::vector<std::string> get_active_mavlink_endpoints(const std::string& vehicle);
  std::string get_vehicle_connection_settings(const std::string& vehicle);
  bool set_vehicle_connection_settings(const std::string& vehicle, const std::string& settings);
  std::string get_best_ip_for_download(const std::string& vehicle, int* bandwidth);
  std::string get_best_ip_for_streaming(const std::string& vehicle, std::optional<unsigned>& driver_id,
                                        int& jitter_buffer, std::string& network_interface);
  std::string get_remote_ip(const std::string& vehicle, unsigned driver_id);

  // Driver queries behind DataLinks; an id the manager does not hold throws std::out_of_range
  // (except contains_driver).
  bool contains_driver(const unsigned& id) const;
  bool is_driver_connected(const unsigned& id) const;
  std::string driver_name(const unsigned& id) const;
  std::vector<unsigned> drivers_of_type(const std::string& type) const;
  std::string driver_connection_settings(const unsigned& id) const;
  std::string driver_pairing_settings(const unsigned& id) const;
  std::string driver_radio_webpage(const unsigned& id) const;

  // The master's host callbacks; they share callback_mutex.
  void register_connected_callback(ConnectedCallback callback);
  void register_connected_list_changed_callback(ListChangedCallback callback);
  void register_pairing_list_changed_callback(ListChangedCallback callback);

 protected:
  // usm::StateMachine
  usm::Transition run_state(MasterTransactionState state) override;
  MasterTransactionState transition(MasterTransactionState state, usm::Transition result) override;
  void print_transition(MasterTransactionState from, MasterTransactionState to,
                        usm::Transition result) override;

  // Seams for tests, set before init; the defaults are the system's own.
  void set_supervision_period(std::chrono::milliseconds period);  // 2000 ms
  void set_status_timeout(std::chrono::seconds timeout);          // 6 s
  // Replaces the reconnect time-out that driver configuration sets (at least 30 s).
  void set_reconnect_timeout_override(std::optional<std::chrono::milliseconds> timeout);
  void set_connect_pause(std::chrono::milliseconds pause);  // 500 ms
  // How long a connect request counts as outstanding, waiting for its answer.
  void set_connect_answer_window(std::chrono::milliseconds window);  // 10 s
  // Runs in M_CONFIG_CONNECT after the drivers are configured, before the advertisements are
  // dropped: a test holds the state there to let a message arrive meanwhile.
  void set_config_connect_hook(std::function<void()> hook);
  // Runs on the receive thread when a connect response is accepted, before it is taken in.
  void set_connect_answer_hook(std::function<void()> hook);
  MasterTransactionState current_state() const { return observed_state.load(); }

  // The vehicle link protocol.
  void message_received(const std::string& message, const std::string& source);
  // shown: whether the lines about this datagram may be written (its source's share of the log).
  void process_broadcast_request(const Json::Value& message, const std::string& source, bool shown = true);
  void process_connect_response(const Json::Value& message, const std::string& source);
  void process_status_request(const Json::Value& message, const std::string& source, bool shown = true);
  bool handle_randomize_encryption_key(const std::string& vehicle);
  bool send_connection_request(const std::string& vehicle);
  std::vector<std::string> send_reconfigure_requests(const Json::Value& settings);
  void send_disconnect_request(const std::string& vehicle);
  bool is_valid_source(const std::string& source);
  // Whether the address may hold one more entry of the pairing list (at most 16, timed-out ones
  // included); makes room by dropping its own oldest timed-out entry. The caller holds
  // pairing_list_mutex.
  bool make_pairing_room_for(const std::string& ip);
  // Whether a connect request for the vehicle went to this address within the answer window; when
  // one did, the oldest such is withdrawn: an answer takes it, and a later answer needs a later
  // request. The caller holds answer_mutex.
  bool withdraw_answered_request(const std::string& vehicle, const std::string& ip);
  // Whether a line about a refused or unparsable datagram from this source may be written now (at
  // that spdlog level); writes the count of the lines left out before it.
  bool admit_refusal_line(const std::string& source, int level);
  // The caller holds connected_mutex.
  std::vector<unsigned> resolve_driver_addresses(const std::string& vehicle);
  // Connected in this run (listed and not carried over from an earlier one); the names in name
  // order. Only these are answered, reconfigured and counted by a reconfiguration.
  bool is_served(const std::string& vehicle);
  std::vector<std::string> served_vehicles();
  bool has_new_driver_path(const std::string& vehicle, const Json::Value& drivers);
  std::string find_mavlink_endpoint(const std::string& vehicle, unsigned link_id);
  std::optional<uint16_t> allocate_mavlink_endpoint(const std::string& vehicle, unsigned driver_id);

  // State functions.
  usm::Transition state_idle();
  usm::Transition state_config_pairing();
  usm::Transition state_config_connect();
  usm::Transition state_reconfigure();
  usm::Transition state_reconfiguring();
  void end_reconfiguration();  // the caller holds pairing_mutex

  void reset_pairing_state();
  // stop_connecting without the host call's checks.
  void turn_autoconnect_off(const std::string& vehicle);
  void clear_pairing_list();
  std::list<std::string> get_connect_targets(bool include_connected);

  void worker();
  void supervise();

  void notify_connected_list_changed();
  void notify_pairing_list_changed();
  void notify_connected(const std::string& vehicle);
  // A vehicle that no longer has a path: status 7, the list callback, autoconnect on.
  void report_vehicle_lost(const std::string& vehicle);

  std::chrono::milliseconds effective_reconnect_timeout() const;
  // Whether the caller runs on one of the library's threads or inside a host callback of this
  // master, where stop must not join or take a callback mutex again.
  bool on_library_thread() const;
  // The part of stop that joins and calls back; runs once per run, on the owner's thread.
  void finish_stop();
  // Configures the drivers named in a vehicle's document, after dropping what a vehicle may not
  // change (see sanitize_vehicle_document).
  bool configure_from_vehicle(const Json::Value& document);
  Json::Value sanitize_vehicle_document(const Json::Value& document);
  // A vehicle's document without the members of its driver entries (and their "local" objects)
  // whose kind differs from the ground driver's own setting of that name, and without a "type",
  // "local_ip", "remote_ip" or "mavlink_endpoint" that is no text: the ground takes none of them,
  // so neither its drivers nor a record get them. One warning names what was dropped.
  Json::Value without_wrong_kinds(const Json::Value& document);
  // The ground drivers through which a vehicle reaches us, sorted by id.
  std::vector<unsigned> live_paths(const std::string& vehicle);
  // Sends a message text to the vehicle port of an address: every datagram to a vehicle goes
  // here. An address that no local interface serves is never sent to (a debug line). True when
  // the datagram went out.
  bool send_to(const std::string& text, const std::string& ip);

  int32_t reconfigure_rounds = 3;
  std::chrono::milliseconds reconfigure_round_pause{100};
  // The master's own run flag (the engine's `stopped` is another): false from a successful init
  // until stop.
  std::atomic<bool> master_stopped{true};
  std::mutex worker_mutex;
  std::mutex callback_mutex;
  std::condition_variable worker_condition;
  std::thread worker_thread;
  ListChangedCallback pairing_list_changed_callback;
  std::mutex pairing_list_mutex;
  std::map<std::string, PairingListEntry> pairing_list;
  // Per source address, the names of the pairing list it holds (guarded by pairing_list_mutex;
  // may name entries that are gone or moved, see make_pairing_room_for).
  std::unordered_map<std::string, std::vector<std::string>> pairing_list_sources;
  ListChangedCallback connected_list_changed_callback;
  ConnectedCallback connected_callback;
  std::mutex connected_mutex;
  std::map<std::string, ConnectedVehicle> connected_vehicles;
  std::shared_ptr<LinkLayerUDP> udp_link_layer;
  std::mutex pairing_mutex;
  std::string auto_pair_target;
  std::set<std::string> unpaired_vehicles;
  std::atomic<bool> pairing_cancelled{false};
  std::atomic<bool> pairing_configured{false};
  Json::Value pending_reconfiguration;
  std::atomic<bool> ground_only_reconfiguration{false};
  std::atomic<bool> pairing_mode{false};
  std::atomic<bool> connect_requested{false};
  std::atomic<bool> reconfiguring{false};
  std::atomic<uint64_t> reconfiguration_vehicle_count{0};
  std::chrono::steady_clock::time_point reconfiguration_start{};
  std::string deferred_connect_target;
  std::set<std::string> known_remotes;
  // Connect requests sent: per vehicle name and address, when each went there, oldest first
  // (guarded by answer_mutex). A connect response answers one of these, which it withdraws, or
  // nothing.
  std::map<std::string, std::map<std::string, std::vector<std::chrono::steady_clock::time_point>>>
      outstanding_requests;
  // The pairing target's last connect request found it neither advertising nor paired (guarded by
  // pairing_mutex): its next advertisement must wake the state machine again.
  bool pair_target_unsent = false;
  std::map<std::pair<unsigned, std::string>, uint16_t> mavlink_ports;
  std::mutex last_driver_status_mutex;
  std::map<std::string, int> last_driver_status;

 private:
  // A reconfiguration asked for while one runs waits here and runs next.
  Json::Value queued_reconfiguration;
  bool queued_ground_only = false;
  // Copy of the state written at each transition, so supervision never waits behind a state
  // that configures drivers.
  std::atomic<MasterTransactionState> observed_state{M_IDLE};
  // Messages are handled only while the engine runs.
  std::atomic<bool> accepting_messages{false};
  std::atomic<std::thread::id> worker_thread_id{};
  std::optional<std::chrono::milliseconds> reconnect_timeout_override;
  std::chrono::milliseconds connect_pause{500};
  std::chrono::milliseconds connect_answer_window{10000};
  std::function<void()> config_connect_hook;
  std::function<void()> connect_answer_hook;
  // Guards outstanding_requests. Held while a connect response is checked and taken in, and
  // while disconnect_from, unpair_from and stop_connecting withdraw the vehicle's requests: an
  // accepted answer is in before a withdrawal, later ones are refused. No callback runs under
  // it (the answer's notices wait for its save), and pairing_mutex is never taken under it: a
  // host call from a callback that runs with pairing_mutex held may take it.
  std::mutex answer_mutex;
  // Refused and unparsable datagrams, per source address: a flood writes a few lines a second.
  // Its overall budget is shared with the link layer's lines about what it cannot deliver, so
  // many sources together write at most that many lines a second.
  utility::logging::LogLimiter refusal_log;
  // Datagrams not sent to an address that no local interface serves, per address.
  utility::logging::LogLimiter unserved_log;
  // Advertisements and status requests, per source address: a host that advertises hundreds of
  // names a second (most of them refused further on) writes a few lines a second, not one per
  // datagram. Every line a vehicle's datagram causes draws on the refusals' overall budget.
  utility::logging::LogLimiter advertisement_log{5, 1024, utility::logging::LogLimiter::Clock::now,
                                                 refusal_log.overall_budget()};
  utility::logging::LogLimiter status_log{5, 1024, utility::logging::LogLimiter::Clock::now,
                                          refusal_log.overall_budget()};
  // Automatic pairings that datagrams start ("Pairing to ..."), all sources together.
  utility::logging::LogLimiter automatic_pairing_log{5, 16, utility::logging::LogLimiter::Clock::now,
                                                     refusal_log.overall_budget()};
  // The longest reconnect time-out of the drivers, as the last driver configuration set it.
  std::atomic<int64_t> drivers_reconnect_timeout_s{30};
  bool worker_stop_requested = false;  // guarded by worker_mutex
  bool teardown_done = true;           // guarded by teardown_mutex
  std::mutex teardown_mutex;
  // A link layer closed by a stop on its own receive thread; released by the owner later.
  std::shared_ptr<LinkLayerUDP> retired_link_layer;
  std::mutex pause_mutex;
  std::condition_variable pause_condition;
};
