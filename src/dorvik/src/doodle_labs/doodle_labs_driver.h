#pragma once

// Driver of a DoodleLabs radio: found by a UDP "Hello" to port 11111, logged into over its ubus
// JSON-RPC service on HTTPS ("/ubus"), its uci configuration read into a cache and written back
// through uci, the central configuration service and a wireless restart, and watched by a
// worker thread that reports the wireless tools' values as telemetry every 2 s.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection_driver.h"
#include "discovery.h"
#include "utility/net/http.h"

namespace doodle_labs {

namespace discovery {

// Turns a radio's JSON discovery reply into a candidate. Only an address on the subnet of a
// local interface is accepted: a reply cannot point the driver at a host beyond its own links.
class MsgDecoder : public datalink::discovery::MsgDecoder {
 public:
  std::optional<datalink::discovery::Candidate> decode(const net::Datagram& reply) override;
};

// The reply text with an empty ingress list written as `"ingress":]` repaired to ["lo"].
std::string repair_ingress(const std::string& text);

}  // namespace discovery

// Pure readers of radio texts, bounded so that no answer can exhaust the stack or the memory.
namespace detail {

// The wireless summary ("iwinfo" stdout) as telemetry members; nothing when it lacks a field.
// Throws std::out_of_range for a number the telemetry cannot hold.
std::optional<Json::Value> parse_wireless_summary(const std::string& text);

// The station values ("iw wlan0 station dump" stdout) of the station named by pattern (the
// last two bytes of its MAC address in hexadecimal, "1.16"), or of the last station when the
// pattern is empty; nothing when that station is missing or lacks a field. Throws
// std::out_of_range for a number the telemetry cannot hold.
std::optional<Json::Value> parse_station_dump(const std::string& text, const std::string& pattern);

// One line of "uci show": key and value with the value's single quotes removed; nothing when
// the line has no '=' or nothing after it.
std::optional<std::pair<std::string, std::string>> parse_uci_line(const std::string& line);

// The first "RM-<digits>" in text, or "".
std::string extract_model_number(const std::string& text);

// The first dotted IPv4 address in text and the station pattern it gives ("" and "" for none).
std::pair<std::string, std::string> extract_ip_and_pattern(const std::string& text);

// Whether text is fit to be written into the radio's configuration: at most 256 bytes and no
// control characters; when numeric, also only decimal digits (at least one).
bool is_valid_radio_value(const std::string& text, bool numeric);

}  // namespace detail

class ConnectionDriverDoodleLabs : public ConnectionDriverBase<ConnectionDriverDoodleLabs> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;

  // The radio's own pace; tests shorten the waits.
  struct Timing {
    std::chrono::seconds request_timeout{5};
    std::chrono::milliseconds cycle{2000};
    std::chrono::milliseconds lost_pause{10000};
    std::chrono::milliseconds discovery_window{1000};
    std::chrono::milliseconds max_ping{40};
    uint16_t https_port = 443;
    uint16_t discovery_port = 11111;
    uint16_t local_port = 13371;
  };

  // Binds the discovery socket (UDP 13371); throws net::socket_error when it cannot.
  ConnectionDriverDoodleLabs();
  ~ConnectionDriverDoodleLabs() override;

  bool is_radio() override { return true; }
  Json::Value pairing_settings() override;
  Json::Value connection_settings() override;
  bool init(const Json::Value& settings) override;
  // Reports 100 and ends the worker. On the worker itself (a status callback) it only flags.
  void stop() override;
  bool configure(const Json::Value& settings) override;
  std::chrono::seconds get_reconnect_timeout() const override { return std::chrono::seconds(120); }
  std::string get_radio_webpage() override;

  // The setting that holds the factory-default password (tried when the login password fails).
  static constexpr const char* factory_password_setting = "factory_password";

 protected:
  int get_default_rtsp_jitter_buffer() const override { return 50; }

  // Tests: other waits and ports, and another latency measure for the discovery's selector.
  explicit ConnectionDriverDoodleLabs(const Timing& timing,
                                      datalink::discovery::LowestPingSelector::LatencyFunction latency = {});

  // The single way to the network.
  virtual std::future<net::http::Response> send_http_request(
      net::http::Method method, const net::http::Url& url,
      const std::vector<std::pair<net::http::Header, std::string>>& headers, const std::string& body,
      std::chrono::nanoseconds timeout, const std::string& pem_bundle);

  // ---- ubus session ----
  bool post_http_request(const Json::Value& request, std::string& answer);
  bool rpc_request(const Json::Value& params, Json::Value& out);
  bool rpc_authenticate(const std::string& password);
  bool rpc_login();
  std::string file_read(const std::string& path);
  std::string file_exec(const std::string& command, const std::vector<std::string>& arguments);
  bool uci_set(const std::string& config, const std::string& section, const Json::Value& values);
  void commit(const std::string& config);
  void uci_show();
  void restart_wifi();

  // ---- radio cache and lists ----
  bool request_all_settings();
  void request_firmware_version();
  void request_models();
  void request_freqlist();
  void store_uci_value(const std::string& key, const std::string& value);
  void reset_radio_state();
  std::string find_model(const std::string& band);
  std::string extract_ip(const std::string& text);
  std::vector<std::string> bandwidth_list();
  std::map<int, std::string> channel_list();
  Json::Value channel_setting(const std::string& description);
  Json::Value bandwidth_setting(const std::string& description);
  int channel_options(Json::Value& values, Json::Value& labels);
  int bandwidth_options(Json::Value& values, Json::Value& labels);
  int distance_options(Json::Value& values, Json::Value& labels);
  std::optional<std::string> cached(const std::string& key);
  void set_cached(const std::string& key, const std::string& value);
  std::string station_pattern_copy();
  std::map<int, std::string> frequency_list_copy();

  // ---- configuration, lifecycle, worker ----
  bool configure_unlocked(const Json::Value& configuration);
  bool connect_to_radio();
  bool is_datalink_detected();
  bool request_rssi();

  // Tests: a radio as if discovery had found it (nothing clears it).
  void set_discovered_radio(const datalink::discovery::Candidate& candidate);
  void set_extended_telemetry(bool enabled) { extended_telemetry_enabled = enabled; }
  bool has_discovered_radio();
  bool has_session();
  uint32_t next_request_id();
  Json::Value pending_configuration_copy();

 private:
  bool rpc_request_locked(Json::Value params, Json::Value& out, bool& session_lost);
  bool rpc_authenticate_locked(const std::string& password, bool& session_lost);
  bool configure_central(const Json::Value& configuration);
  void start_worker();
  // Joins the worker unless called on it; true when no worker is left.
  bool join_worker();
  bool on_worker_thread() const;
  void worker();
  void worker_cycle(std::chrono::steady_clock::time_point& next_detection, bool& first_miss);
  bool wait_cycle();

  const Timing timing;

  std::atomic<bool> stop_flag{false};
  std::mutex worker_mutex;
  std::condition_variable worker_cv;
  // Serialises starting and joining the worker; never taken on the worker itself.
  std::mutex lifecycle_mutex;
  std::thread worker_thread;
  std::atomic<std::thread::id> worker_id{};
  std::atomic<bool> owner_stopped{false};  // stop() by the owner, cleared by init

  // Guarded by rpc_mutex.
  std::string login_user;
  std::string login_password;
  std::string factory_password;
  std::string session_token;
  std::chrono::steady_clock::time_point session_expiry{};
  uint32_t request_id = 1;
  std::optional<datalink::discovery::Candidate> discovered_radio;

  std::mutex webpage_mutex;
  std::string radio_webpage;

  std::unique_ptr<datalink::discovery::Discoverer> discoverer;  // worker only

  // The radio cache, guarded by state_mutex, which is never held across a radio request.
  std::mutex state_mutex;
  std::map<std::string, std::string> uci_values;
  std::optional<std::string> openwrt_release;
  std::map<int, std::string> frequency_list;
  Json::Value models_document;
  std::string station_pattern;

  std::mutex connection_mutex;
  std::mutex rpc_mutex;
  Json::Value pending_configuration;  // guarded by connection_mutex
  std::atomic<bool> extended_telemetry_enabled{false};
};

}  // namespace doodle_labs
