#pragma once

// Driver of a TrellisWare radio: its HTTPS configuration interface under "/raw/tww/configuration"
// is read and written with a client certificate, the radio itself is watched with pings. The
// driver reports status only (100, 101, -103), no telemetry.
//
// The client identity (certificate, its issuer and its private key as one PEM bundle) comes from
// the settings: "client_key_bundle" holds the PEM text, or "client_key_bundle_file" the path of a
// PEM file readable by its owner only. Both names are masked in every settings line. Without a
// usable bundle nothing is sent to the radio.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection_driver.h"

class ConnectionDriverTrellisWare : public ConnectionDriverBase<ConnectionDriverTrellisWare> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;

  // Periods of the worker and the budget of one HTTPS request; the defaults are the system's
  // own. Tests shorten them.
  struct Timing {
    std::chrono::milliseconds cycle{1000};
    std::chrono::milliseconds request_timeout{20000};
    std::chrono::milliseconds ping_timeout{100};
  };

  ConnectionDriverTrellisWare();
  // Ends the worker (a running request within about 100 ms, a running ping when it ends).
  ~ConnectionDriverTrellisWare() override;

  bool is_radio() override { return true; }
  // The TrellisWare settings template followed by the pairing frequency and bandwidth lists;
  // std::invalid_argument when the template does not parse.
  Json::Value pairing_settings() override;
  // Frequency, bandwidth and power lists with the cached values (or the defaults) selected.
  Json::Value connection_settings() override;
  // Stores the settings and starts the worker; a second call only replaces the settings.
  bool init(const Json::Value& settings) override;
  // Writes new frequency, bandwidth and power into the radio's active preset. False when not
  // connected, or when a write the radio has to accept was not accepted (its values are then not
  // cached, so a retry writes again).
  bool configure(const Json::Value& settings) override;

  // 1800 to 2600 MHz in steps of 10.
  static std::vector<int> available_frequencies();

 protected:
  explicit ConnectionDriverTrellisWare(const Timing& timing);

  // Up to three pings of the radio's address; true at the first answer.
  virtual bool is_radio_available();
  // One HTTPS exchange with the radio: POST when body is not empty, else GET. True when the
  // answer has a body, which is then written to reply.
  virtual bool request(const std::string& path, const std::string& body, std::string& reply);

 private:
  // The radio values as last read or set. Guarded by cache_mutex.
  struct Cache {
    Json::Value configuration;
    int32_t active_preset = 0;
    std::optional<std::string> frequency;
    std::optional<std::string> bandwidth;
    std::optional<std::string> tx_power;
  };

  // What an exchange gave: nothing when it was not sent, was abandoned or the driver stops.
  std::optional<std::pair<int, std::string>> exchange(const std::string& path, const std::string& body);
  // A write the radio accepted: a successful status and an empty body.
  bool write(const std::string& path, const std::string& body);
  // The PEM bundle from the settings; empty (one error logged per distinct cause) when unusable.
  std::string client_bundle();

  // The worker runs while this object is being destroyed, when its virtual-table pointers are
  // rewritten: it therefore reaches the driver base only through base_part (taken at
  // construction), calls its own operations non-virtually and reads the settings directly.
  std::string radio_ip() const;
  void report(DriverStatusEnum status);

  void worker();
  void check_radio_availability_and_timeout(bool first_cycle, int& skip);
  bool request_all_settings();
  void clear_settings();
  Cache cache_snapshot(uint64_t& generation) const;

  const Timing timing;
  ConnectionDriver* const base_part;

  std::atomic<bool> stop_requested{false};
  std::mutex wake_mutex;
  std::condition_variable wake;
  std::mutex lifecycle_mutex;
  std::thread worker_thread;

  // Serialises whole configure calls; taken before cache_mutex, never held by the worker.
  std::mutex configure_mutex;
  mutable std::mutex cache_mutex;
  Cache cache;
  // Raised whenever the worker replaces or clears the cache, so a configure that ran meanwhile
  // does not write its older view back.
  uint64_t cache_generation = 0;

  std::mutex bundle_mutex;
  std::string bundle_error_logged;
};
