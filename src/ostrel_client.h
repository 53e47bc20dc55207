#pragma once

// The library's public interface: what a ground control station includes. It names only the
// standard library, so a host needs no Boost, OpenSSL or JSON headers to use it. Start with
// docs/guide.md (installed with driver-settings.md in share/doc/ostrel-core-ground/ under the
// prefix): the life cycle, the status codes, the configuration and telemetry documents.
//
// This header needs C++17 (std::optional in its calls): build the host with -std=c++17 or later.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "ostrel_client.h needs C++17 or later: build the host with -std=c++17 (or /std:c++17)"
#endif

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connection_status.h"
#include "ostrel_version.h"
#include "utility/export.h"

class OstrelMaster;

namespace ostrel {

// The entry point of the library: one per ground station. Construct it, register callbacks,
// init() with the configuration, pair, connect and query, and stop() before the process exits.
//
// A Client runs from an init() that answers true until stop() (or an init() on it, which stops
// it first). One that is not running (before its first init(), after stop()) refuses the
// steering calls: enter_pairing_mode, stop_pairing, pair_to, unpair_from, connect_to,
// stop_connecting, disconnect_from, reconfigure, use_connection_info, set_encryption_key,
// set_instance_pairing_setting_values, set_vehicle_connection_settings, data_links().add and
// data_links().remove. Each logs one warning ("Refused connect_to: the client is not running
// (call init first)"), answers false (add: no id) and does nothing; nothing of it is kept for a
// later init(). Registrations work at any time; the queries answer what the Client holds then, as
// each says.
//
// Callbacks run on the library's threads (see register_status_callback and the other
// registrations) and, where a call below says so, on the caller's thread inside that call. Each
// runs with a plain (not recursive) mutex held, one per group: the status callbacks; the
// telemetry callbacks; the paired-list-changed callback; the connected, connected-list-changed
// and pairing-list-changed callbacks together. A call that would wait for a lock that its own
// thread holds around the running callback is refused instead: one error line names the call,
// the callback and the lock ("Refused pair_to: called from a status callback, which holds the
// status callbacks' lock; pair_to takes it and would wait for itself"); the call does nothing and
// gives its neutral answer (false, no id; for the settings lists as said below). Refused are:
// - the registration of a callback of the running group;
// - from a status callback: pair_to and disconnect_from (they report 3 and 7 on the calling
//   thread); for status 3, which pair_to reports with the pairing lock held, also connect_to,
//   unpair_from, enter_pairing_mode, stop_pairing, reconfigure and use_connection_info with an
//   address (they take that lock);
// - from the paired-list-changed callback: connect_to, stop_connecting, disconnect_from,
//   unpair_from and enter_pairing_mode (they run it on the calling thread);
// - from the connected, connected-list-changed and pairing-list-changed callbacks: connect_to,
//   stop_connecting, disconnect_from, enter_pairing_mode and use_connection_info with JSON (they
//   run one of the three on the calling thread);
// - from a PsMpu5 driver's status or telemetry callback: data_links().connection_settings
//   ("null") and pairing_settings (the settings template alone) of that driver, which reports
//   with its own lock held (a Microhard driver's lists may be asked for from its callbacks);
// - from any callback: data_links().add. It takes the driver lock exclusively, which a driver
//   configuration holds shared while it waits for the drivers' configure calls, and those run
//   status callbacks (or wait for a driver thread that is in one).
// The destructor cannot be refused: a callback must not destroy the Client (an error line says
// it happened; the process may then hang or end). stop() in a callback only flags the stop (the
// master's passes end, vehicle messages are dropped); the owner's next stop(), init() or the
// destructor finishes it. init() in a callback does the same and answers false.
// The queries (the lists, the best addresses, the data_links() queries), data_links().remove
// and the set_ calls may be called from any callback. Work that takes long belongs on a host
// thread.
//
// Calls may come from any host thread. Nothing throws unless said so.
class OSTREL_API Client {
 public:
  // A status of a driver or of the master (ConnectionStatus). Every registered one is called.
  using StatusCallback = std::function<void(ConnectionStatus)>;
  // (driver id, telemetry as a JSON object text; its members depend on the driver type:
  // docs/guide.md). Runs on the driver's own thread (its worker; Siyi's status thread). Every
  // registered one is called.
  using TelemetryCallback = std::function<void(const unsigned&, const std::string&)>;
  // Tells that a list changed; read the list again with its query. One per kind; a new
  // registration replaces the old one.
  using ListChangedCallback = std::function<void()>;
  // (vehicle name) when a vehicle is connected. One; a new registration replaces the old one.
  using ConnectedCallback = std::function<void(const std::string&)>;

  // The ground station's drivers (data links), by the numeric id each got when it was created.
  // Ids start at 1 and are never reused, also across stop() and init(). Reached through
  // Client::data_links(); the driver-type queries (default_settings, static_settings,
  // get_all_default_settings, supported_data_link_types) work before init(). Before init() and
  // after stop() the Client holds no driver.
  class OSTREL_API DataLinks {
   public:
    // Makes this view refer to the same Client as `other`.
    DataLinks& operator=(const DataLinks& other);

    // Creates a driver from a driver entry as in the configuration's "drivers" (a JSON object
    // with "type"; nested objects are passed to the driver as they are). Its id, or nothing when
    // the text is no JSON, has no "type", or the driver cannot be created (logged). Refused (no
    // id, no driver made, no thread started) while the Client is not running and from any
    // callback (see Client).
    std::optional<unsigned> add(const std::string& settings);
    // Removes the driver and its configuration entry in the background (it is gone shortly
    // after); true, also for an unknown id. Refused (false) while the Client is not running.
    bool remove(const unsigned& id);
    // False before init() and after stop().
    bool contains(const unsigned& id) const;
    // Whether the driver's link is up (status 101 or 102). std::out_of_range ("No driver with
    // id 7") for an id not held, so for every id before init() and after stop(); the same holds
    // for name, connection_settings, pairing_settings and radio_webpage.
    bool is_connected(const unsigned& id) const;
    // The driver's "name" setting ("" when it has none).
    std::string name(const unsigned& id) const;
    // The ids of the drivers of that type ("Generic", "DoodleLabs", ...), in no order; none before
    // init() and after stop().
    std::vector<unsigned> of_type(const std::string& type) const;
    // The driver's entry in the configuration as compact JSON: as given to init() or add(), with
    // "local_id" and later changes. std::runtime_error ("No driver with id 7") when no entry
    // has that id: every id before the first init(); after stop() the last run's entries answer.
    std::string configuration(const unsigned& id) const;
    // The configuration's "drivers" array as compact JSON (each entry with its "local_id");
    // "null" when there is none (before the first init()); after stop(), that of the last run.
    std::string get_all_configurations() const;
    // The settings list of the ground radio: a JSON array of settings entries filled with what
    // the radio offers and holds now; its transmit-power entry ("tx_power", in the Microhard,
    // PsMpu5, Silvus and TrellisWare lists) carries "local": true, a setting of the ground radio
    // alone. "null" for the address-watching and Siyi types, for a Microhard driver that is not
    // connected or has not yet read its product, and for a PsMpu5 driver whose request to the
    // radio fails (as while it is not connected). May talk to the radio (PsMpu5 asks it). From a
    // PsMpu5 driver's own status or telemetry callback: refused, "null" (see Client).
    std::string connection_settings(const unsigned& id) const;
    // The settings list shown when pairing: a JSON array of settings entries (the type's
    // settings template; radio drivers add their choices, such as channels). May talk to the
    // radio; std::invalid_argument when the driver cannot build it. From a PsMpu5 driver's own
    // status or telemetry callback: refused, the settings template alone.
    std::string pairing_settings(const unsigned& id) const;
    // The address of the radio's own web page ("http://..." or "https://..."), or "".
    std::string radio_webpage(const unsigned& id) const;
    // The type's defaults template: the text of a JSON object with block comments, "local"
    // and "pairing" nested (docs/driver-settings.md lists every type's). std::out_of_range
    // ("Unknown driver type \"x\"") for a type not registered (names are case-sensitive); the
    // same for static_settings.
    std::string default_settings(const std::string& type) const;
    // The type's settings template: the text of a JSON array of the settings a user edits when
    // pairing.
    std::string static_settings(const std::string& type) const;
    // "[" + every type's defaults template, joined by "," + "]" (comments kept).
    std::string get_all_default_settings() const;
    // The ten driver type names, in no order.
    std::vector<std::string> supported_data_link_types() const;

   private:
    friend class Client;
    explicit DataLinks(Client* client);
    Client* client;
  };

  // Runs no thread until init(). Machine name "UnknownMachine", pairing file
  // "pairing-ostrel.json".
  Client();
  // Stops whatever still runs (see stop()). Must not run in a callback of this Client: that
  // cannot be refused (an error line says it happened; the process may then hang or end).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the library with the configuration text (a JSON object: "machine_name" required,
  // "configuration_file", "loglevel", "aes_encryption", "encryption_key", "drivers"; see
  // docs/guide.md). A running Client is stopped first (dropping its callbacks), also when the
  // new text is refused. False when the text is no JSON object, its "machine_name" is missing
  // or empty, one of the keys above has the wrong type (the whole text is refused), or UDP port
  // 29350 cannot be bound; false also in a callback (see above). A driver entry that cannot be
  // created is logged and skipped.
  // Loads the pairing file, creates the drivers, starts the threads. Callbacks registered before
  // init() get what init() causes; the paired-list-changed callback runs on this thread. Before
  // the first init() and after stop() it starts the Client anew; the callbacks registered
  // meanwhile are kept. The vehicles still in get_connected_list() from the last run are sent
  // connect requests at once and connected anew when they answer (status 6, connected callback),
  // as in a new process; until then they stay listed but are not served (see
  // get_connected_list).
  bool init(const std::string& configuration);
  // Stops the threads, destroys the drivers and closes the vehicle link; the pairing file and
  // records stay, and so does get_connected_list(). Drops every registered callback (register
  // again after the next init()).
  // Only the first call after an init() has an effect; the pairing-list-changed callback may
  // run on this thread. Before the first init(), after a refused one and when stopped already it
  // does nothing and drops no callback. From a callback it only flags the stop; the owner's next
  // stop(), init() or the destructor finishes it (and drops the callbacks then).
  void stop();

  // The steering calls below are refused while the Client is not running (see above).

  // Pairing by hand: empties the list of advertising vehicles (get_pairing_list), turns
  // autoconnect off for every paired vehicle and puts the ground drivers on their pairing
  // settings; vehicles heard advertising then fill the list. The pairing-list-changed,
  // paired-list-changed and connected-list-changed callbacks may run on this thread.
  void enter_pairing_mode();
  // Leaves pairing mode and drops the vehicle being paired. The ground drivers keep their
  // pairing settings until the next connect pass (status 4, as after connect_to or when a
  // driver's link comes up); only a call that comes while the pairing pass (status 1) configures
  // them has that pass followed by a connect pass at once.
  void stop_pairing();
  // Pairs with a vehicle (normally one of get_pairing_list): connect requests go to it until its
  // connect response makes it paired and connected (status 6, connected callback). With
  // drivers_configured false (the usual call) the ground drivers are first put on their pairing
  // settings and status 3 is reported on this thread; true skips that step (the drivers already
  // carry them, as in automatic pairing). A second call for the same vehicle does nothing.
  void pair_to(const std::string& vehicle, bool drivers_configured);
  // Forgets a paired vehicle that is not connected (its record is removed from the pairing file)
  // and never pairs with it automatically until the next init(). A connected vehicle is refused
  // (logged). The paired-list-changed callback runs on this thread.
  void unpair_from(const std::string& vehicle);
  // Connects to a paired vehicle: autoconnect on for it, off for every other one; the ground
  // drivers take the vehicle's pairing record and connect requests repeat about every 2 s until
  // it answers (status 4, 5, then 6 and the connected callback). A vehicle without a pairing
  // record: only the autoconnect of the others is turned off. The paired-list-changed and
  // connected-list-changed callbacks may run on this thread.
  void connect_to(const std::string& vehicle);
  // Turns autoconnect off for the vehicle ("" for every paired vehicle): no more connect
  // requests; a connected vehicle stays connected. The paired-list-changed and
  // connected-list-changed callbacks may run on this thread.
  void stop_connecting(const std::string& vehicle);
  // Sends the vehicle a disconnect request, drops it from the connected list, turns its
  // autoconnect off and reports status 7; all on this thread, with the connected-list-changed
  // and paired-list-changed callbacks. An unknown or not connected vehicle is logged, nothing
  // else.
  void disconnect_from(const std::string& vehicle);
  // Changes link settings on the ground drivers and, unless ground_only, on the connected
  // vehicles. settings: a JSON object whose "drivers" entries name a ground driver by
  // "local_id" and carry the settings to change (for example {"drivers": [{"local_id": 1,
  // "channel": "40"}]}; "ip" is not changed on the ground; members of a "local" object apply to
  // the ground side only); other top-level members go to the vehicles as they are. Runs in the
  // background: status 8, then 9 and 6 for each vehicle once every vehicle asked for status
  // again, or -4 when a vehicle was lost; after the reconnect time-out (at least 30 s) the
  // change is dropped without a code. False, changing nothing, when the text is no JSON object,
  // its "drivers" is not an array, or an entry of it is no object with a numeric "local_id";
  // false also when refused (not running, or under status 3).
  bool reconfigure(const std::string& settings, bool ground_only);
  // Hands over what the host learnt about a vehicle: its connection information as JSON (an
  // object with "machine_name" and "drivers", as the vehicle advertises itself), which puts an
  // unpaired vehicle on the pairing list; or else the vehicle's IPv4 address, to which an
  // advertisement of this ground station is sent (UDP port 29360). The pairing-list-changed
  // callback may run on this thread.
  void use_connection_info(const std::string& info);

  // Sets the configuration's "encryption_key": with "aes_encryption" on it becomes the message
  // cipher's key; the pairing file is read again; every driver whose entry has an
  // "encryption_key" (at the top level or in "pairing") takes it. True; false, changing nothing,
  // while the Client is not running (init() takes the key from its configuration).
  bool set_encryption_key(const std::string& key);
  // Sets settings of one driver by name, as texts: members of its configuration entry, at the
  // top level or in its "pairing" object, that already exist. The driver takes them in the
  // background. False when no entry has that id or no name matched, and while the Client is not
  // running.
  bool set_instance_pairing_setting_values(const unsigned& driver_id,
                                           const std::map<std::string, std::string>& values);
  // Changes the vehicle's pairing record: settings is a JSON object whose "drivers" entries
  // name the ground driver by "local_id"; their members replace those of the record's link with
  // that "local_id". The record is saved and the next connect pass uses it. False when the text
  // is no JSON or the vehicle is not paired, and while the Client is not running.
  bool set_vehicle_connection_settings(const std::string& vehicle, const std::string& settings);
  // The vehicle's link settings, as compact JSON: an array with, for each link of its pairing
  // record that a ground driver serves, that driver's pairing settings (the members named in the
  // "pairing" object of its type's defaults) and "type", "name" and "local_id".
  // std::out_of_range ("No pairing record for vehicle \"x\"") for a vehicle that is not paired.
  // After stop(): "[]" for a paired vehicle (no driver serves it).
  std::string get_vehicle_connection_settings(const std::string& vehicle);
  // Whether the library connects to this paired vehicle on its own (false when not paired).
  bool is_autoconnect_enabled_for(const std::string& vehicle);

  // The queries answer from the records and lists as they stand. The pairing file is read by
  // init(): before the first init() no vehicle is paired; after stop() the records of the last
  // run stay.

  // Vehicles with a pairing record, in name order.
  std::vector<std::string> get_paired_list();
  // Vehicles heard advertising (or handed over by use_connection_info), in name order; one
  // silent for more than 6 s leaves the list. Empty before init() and after stop().
  std::vector<std::string> get_pairing_list();
  // Connected vehicles, in name order. A vehicle whose every address has been silent for more
  // than 6 s (during a reconfiguration: the reconnect time-out) is dropped, with status 7.
  // Empty before the first init(); after stop() the vehicles connected when it stopped. The next
  // init() connects each of those anew; until its connect response it stays listed while its
  // status requests go unanswered, get_connected_drivers, get_active_mavlink_endpoints and the
  // best-address queries answer as for a vehicle not connected, and no reconfiguration counts
  // it. One not connected anew within 6 s of its last contact is dropped with status 7, however
  // often it still asks.
  std::vector<std::string> get_connected_list();
  // The ground driver ids through which the vehicle is reachable now (empty when not connected,
  // before init() and after stop(), and for a vehicle of the last run not yet connected anew).
  std::vector<unsigned> get_connected_drivers(const std::string& vehicle);
  // The MAVLink endpoints of the vehicle's links, as its connect response gave them: the ground
  // address on that link, a colon and the local UDP port the library chose for it (for example
  // "192.168.1.10:14550"; the port stays the same for that driver and vehicle). The host receives
  // the vehicle's MAVLink there. Empty when not connected; after stop(), those of the vehicles
  // connected when it stopped; after the next init(), empty for such a vehicle until it is
  // connected anew.
  std::vector<std::string> get_active_mavlink_endpoints(const std::string& vehicle);
  // The vehicle's address on the link with the largest "download_bandwidth" above *bandwidth
  // (0 or a null pointer: any); *bandwidth becomes that link's. "" when not connected or no link
  // qualifies (*bandwidth unchanged), so always before init() and after stop(); the same holds
  // for get_best_ip_for_streaming.
  std::string get_best_ip_for_download(const std::string& vehicle, int* bandwidth);
  // The vehicle's address for video: on driver_id's link when it holds a live link of the
  // vehicle, else on the link with the smallest positive "streaming_priority" (driver_id then
  // names it). jitter_buffer becomes that driver's "rtsp_jitter_buffer" and network_interface
  // the local interface of the link. "" when not connected or no link qualifies (driver_id and
  // jitter_buffer unchanged, network_interface "").
  std::string get_best_ip_for_streaming(const std::string& vehicle, std::optional<unsigned>& driver_id,
                                        int& jitter_buffer, std::string& network_interface);

  // The registrations work at any time, also before init() and after stop(); a callback stays
  // until a running Client stops (stop(), or init() on a running Client). From a callback of its
  // own group a registration is refused (see above).

  // Adds a status callback (every one registered is called, in registration order). Runs on:
  // each driver's own thread (driver statuses); the thread that calls a driver's configure, for
  // what configure reports (DoodleLabs 102 then 101 or 100, Silvus 100 on a failure or a new
  // address, PsMpu5 -103 or 100 when its request fails): the engine's configure thread
  // (set_instance_pairing_setting_values, set_encryption_key) or a task thread of a driver
  // configuration (started by "WorkerStateMachine" for a pass or a reconfiguration, or by
  // "WorkerLinkLayerUDP" for a connect response); the caller of a PsMpu5 driver's
  // data_links().connection_settings or pairing_settings (-103 or 100 when its request fails);
  // "WorkerStateMachine", "WorkerLinkLayerUDP" and "WorkerMaster" (the master's codes); the
  // caller's thread in pair_to (3) and disconnect_from (7).
  void register_status_callback(StatusCallback callback);
  // Adds a telemetry callback (every one registered is called).
  void register_telemetry_callback(TelemetryCallback callback);
  // Sets the callback for changes of get_paired_list (and of a paired vehicle's autoconnect).
  void register_paired_list_changed_callback(ListChangedCallback callback);
  // Sets the callback for a vehicle that became connected (after its status 6). Runs on
  // "WorkerLinkLayerUDP" or, after a reconfiguration, on "WorkerStateMachine".
  void register_connected_callback(ConnectedCallback callback);
  // Sets the callback for changes of get_connected_list and of a connected vehicle's addresses.
  void register_connected_list_changed_callback(ListChangedCallback callback);
  // Sets the callback for changes of get_pairing_list; runs at once, on this thread, when the
  // library holds any vehicle heard advertising, also one that has fallen silent and so no
  // longer shows in get_pairing_list (then the list it reads may be empty).
  void register_pairing_list_changed_callback(ListChangedCallback callback);

  // The view on the drivers; the same object on every call.
  DataLinks& data_links();
  const DataLinks& data_links() const;

 private:
  OstrelMaster* engine;
  DataLinks links;
};

}  // namespace ostrel
