#pragma once

// Driver of a Silvus radio: watched by ping, set up over its JSON-RPC service ("/streamscape_api"
// on port 80) whenever it becomes reachable, configured for pairing and connection, its RSSI
// report datagrams (UDP 2000) and its battery, temperature, GPS and beacon answers turned into
// telemetry. One worker thread does all of it; configure runs on the core's threads.

#include <json/value.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connection_driver.h"
#include "silvus/silvus_rssi_receiver.h"

// The decoded content of one RSSI report datagram.
struct SilvusRssiReport {
  int32_t rssi = 0;
  int32_t rssi1 = 0;
  int32_t rssi2 = 0;
  int32_t snr = 0;
  int32_t noise = 0;
};

// Longest text a radio answer may hold (far above any real id, frequency list or version text);
// an answer with a longer one is refused as malformed.
inline constexpr std::size_t kSilvusMaxRadioText = 1024;

// Decodes an RSSI report of size bytes (at most kSilvusRssiBufferSize are looked at; nothing
// past size is read). False, report untouched, unless it starts with 0x13 0x91.
bool parse_rssi_report(const uint8_t* data, std::size_t size, SilvusRssiReport& report);

class ConnectionDriverSilvus : public ConnectionDriverBase<ConnectionDriverSilvus> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;

  // Periods and waits; the defaults are the radio's own pace. Tests shorten them.
  struct Timing {
    std::chrono::milliseconds cycle{1000};
    std::chrono::seconds request_timeout{15};
    std::chrono::milliseconds ping_timeout{100};
    std::chrono::milliseconds receive_timeout{200};
    std::chrono::milliseconds rssi_spacing{2000};
    std::chrono::milliseconds battery_period{5000};
    std::chrono::milliseconds temperature_period{10000};
    std::chrono::milliseconds beacon_period{100};
    std::chrono::milliseconds gps_period{3400};
    int failed_setup_skip_cycles = 10;
  };

  ConnectionDriverSilvus();
  ~ConnectionDriverSilvus() override;

  // One JSON-RPC call to address (the detected radio address when empty); on success the
  // reply's "result" goes to *result when result is not null. Never throws.
  virtual bool request(const std::string& method, const Json::Value& params, Json::Value* result,
                       const std::string& address, int64_t timeout_seconds);

  bool is_radio() override { return true; }
  Json::Value pairing_settings() override;
  Json::Value connection_settings() override;
  bool init(const Json::Value& settings) override;
  void stop() override;
  bool configure(const Json::Value& settings) override;
  std::string get_local_ip() const override;
  std::string get_radio_webpage() override;

  std::string detect_radio_ip() const;

 protected:
  explicit ConnectionDriverSilvus(const Timing& timing);

  // Starts the worker thread; false (logged) when it cannot be started.
  virtual bool start_worker();

  bool silvus_init();
  bool configure_unlocked(const Json::Value& settings);
  // The writes of configure_unlocked, for a radio known to answer.
  bool apply_unlocked(const Json::Value& settings);

  Json::Value query_battery();
  Json::Value query_temperature();
  Json::Value query_gps();
  Json::Value query_beacon();

  Json::Value pairing_channel_setting() const;
  Json::Value pairing_bandwidth_setting() const;
  Json::Value pairing_encryption_method_setting() const;

  // Copies of the radio's values as last read or written.
  struct Cache {
    std::string encryption_key;
    std::string channel;
    std::string tx_power;
    std::string network_id;
    std::string bandwidth = "10";
    std::string encryption_profile = "AES ECB 256";
  };
  Cache cache() const;
  SilvusRssiReport last_rssi_report() const;
  bool configuring() const { return configuring_flag.load(); }

 private:
  void worker();
  void stop_locked();
  bool init_locked(const Json::Value& settings);
  bool change_address(const Json::Value& settings);
  bool call(const char* method, const Json::Value& params, Json::Value* result = nullptr,
            const std::string& address = std::string());
  void report_rssi_telemetry();
  // Takes the datagrams of one burst from the radio; the last one stays in buffer.
  bool receive_burst(SilvusRssiSubscription& rssi, std::array<uint8_t, kSilvusRssiBufferSize>& buffer,
                     std::size_t& size);

  const Timing timing;

  std::atomic<bool> stop_flag{false};
  std::mutex worker_mutex;
  std::condition_variable worker_cv;
  std::thread worker_thread;
  std::atomic<bool> configuring_flag{false};

  mutable std::mutex cache_mutex;  // held only for copying values in or out
  Cache cached;
  SilvusRssiReport last_report;

  std::atomic<bool> high_power{false};
  bool battery_flag = false;
  bool extended_telemetry_flag = false;
  bool beacon_flag = false;
  std::string node_id;  // the radio's own node id; the worker alone uses it

  std::mutex configure_mutex;  // serialises silvus_init and configure
  std::mutex lifecycle_mutex;  // serialises init and stop; the worker never takes it
};
