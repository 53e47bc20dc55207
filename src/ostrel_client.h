#pragma once

// The library's public interface: what a ground control station includes. It names only the
// standard library, so a host needs no Boost, OpenSSL or JSON headers to use it.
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

#include "ostrel_version.h"
#include "utility/export.h"

// What the host's status callbacks receive. For a driver status, `status` is a DriverStatusEnum
// value and `name` the driver id in decimal; for the master's own codes, `name` is the vehicle
// or empty: 0 idle pass, 1 pairing pass, 3 pairing to a vehicle, 4 connect pass, 5 connecting,
// 6 connected, 7 disconnected or timed out, 8 reconfiguring, 9 reconfiguration finished,
// -4 a vehicle was lost during a reconfiguration.
struct OSTREL_API ConnectionStatus {
  int32_t status = 0;
  std::string name;

  ConnectionStatus();
  ConnectionStatus(int32_t status, std::string name);
  ConnectionStatus(const ConnectionStatus& other);
  ConnectionStatus(ConnectionStatus&& other) noexcept;
  ConnectionStatus& operator=(const ConnectionStatus& other);
  ConnectionStatus& operator=(ConnectionStatus&& other) noexcept;
  ~ConnectionStatus();
};

class OstrelMaster;

namespace ostrel {

// The entry point of the library. Host callbacks run on the library's threads and, inside the
// operations that change a list or report a status, on the caller's thread, always with a
// mutex held: a callback must not call stop, init or the destructor, nor register a callback
// of the kind that is running (the connected, connected-list-changed and pairing-list-changed
// callbacks share one mutex), and a status callback must not call connect_to, pair_to,
// reconfigure, enter_pairing_mode, stop_pairing, use_connection_info or disconnect_from.
class OSTREL_API Client {
 public:
  using StatusCallback = std::function<void(ConnectionStatus)>;
  using TelemetryCallback = std::function<void(const unsigned&, const std::string&)>;
  using ListChangedCallback = std::function<void()>;
  using ConnectedCallback = std::function<void(const std::string&)>;

  // A view on the ground station's drivers; only a Client makes one.
  class OSTREL_API DataLinks {
   public:
    DataLinks& operator=(const DataLinks& other);

    std::optional<unsigned> add(const std::string& settings);
    bool remove(const unsigned& id);
    bool contains(const unsigned& id) const;
    bool is_connected(const unsigned& id) const;
    std::string name(const unsigned& id) const;
    std::vector<unsigned> of_type(const std::string& type) const;
    std::string configuration(const unsigned& id) const;
    std::string get_all_configurations() const;
    std::string connection_settings(const unsigned& id) const;
    std::string pairing_settings(const unsigned& id) const;
    std::string radio_webpage(const unsigned& id) const;
    // The driver-type queries need no running engine.
    std::string default_settings(const std::string& type) const;
    std::string static_settings(const std::string& type) const;
    std::string get_all_default_settings() const;
    std::vector<std::string> supported_data_link_types() const;

   private:
    friend class Client;
    explicit DataLinks(Client* client);
    Client* client;
  };

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool init(const std::string& configuration);
  void stop();

  void enter_pairing_mode();
  void stop_pairing();
  void pair_to(const std::string& vehicle, bool drivers_configured);
  void unpair_from(const std::string& vehicle);
  void connect_to(const std::string& vehicle);
  // An empty name means every paired vehicle.
  void stop_connecting(const std::string& vehicle);
  void disconnect_from(const std::string& vehicle);
  bool reconfigure(const std::string& settings, bool ground_only);
  void use_connection_info(const std::string& info);

  bool set_encryption_key(const std::string& key);
  bool set_instance_pairing_setting_values(const unsigned& driver_id,
                                           const std::map<std::string, std::string>& values);
  bool set_vehicle_connection_settings(const std::string& vehicle, const std::string& settings);
  std::string get_vehicle_connection_settings(const std::string& vehicle);
  bool is_autoconnect_enabled_for(const std::string& vehicle);

  // Vehicles with a pairing record.
  std::vector<std::string> get_paired_list();
  // Vehicles heard advertising.
  std::vector<std::string> get_pairing_list();
  std::vector<std::string> get_connected_list();
  std::vector<unsigned> get_connected_drivers(const std::string& vehicle);
  std::vector<std::string> get_active_mavlink_endpoints(const std::string& vehicle);
  // bandwidth: in, the bandwidth to beat; out, the chosen link's. A null pointer counts as 0.
  std::string get_best_ip_for_download(const std::string& vehicle, int* bandwidth);
  // driver_id: in, a preferred driver; out, the chosen one.
  std::string get_best_ip_for_streaming(const std::string& vehicle, std::optional<unsigned>& driver_id,
                                        int& jitter_buffer, std::string& network_interface);

  void register_status_callback(StatusCallback callback);
  void register_telemetry_callback(TelemetryCallback callback);
  void register_paired_list_changed_callback(ListChangedCallback callback);
  void register_connected_callback(ConnectedCallback callback);
  void register_connected_list_changed_callback(ListChangedCallback callback);
  void register_pairing_list_changed_callback(ListChangedCallback callback);

  DataLinks& data_links();
  const DataLinks& data_links() const;

 private:
  OstrelMaster* engine;
  DataLinks links;
};

}  // namespace ostrel
