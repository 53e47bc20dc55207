#pragma once

// Driver of a Siyi video and data link: every period the ground unit at the "ip" setting is asked
// for its radio status over UDP; a valid answer reports the signal quality and RSSI as telemetry
// and the link as CONNECTED, anything else DISCONNECTED. The unit has no settings to apply.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "generic/generic_driver.h"
#include "utility/net/udp_socket.h"

// The radio status record of a valid answer (all fields little-endian in the frame).
struct SiyiRadioStatus {
  uint32_t sequence_id = 0;
  uint32_t signal_strength_percent = 0;
  uint32_t inactive_time_ms = 0;
  uint32_t upstream_bytes_sent = 0;
  uint32_t downstream_bytes_sent = 0;
  uint32_t txbandwidth_bytes_per_s = 0;
  uint32_t rxbandwidth_bytes_per_s = 0;
  uint32_t rssi = 0;  // a signed 32-bit number in dBm

  // "sequence_id: 1signal_strength_percent: 87..." as the log shows it.
  std::string to_string() const;
};

class ConnectionDriverSiyi : public ConnectionDriverGenericBase<ConnectionDriverSiyi> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;

  // The unit's port and the local port (bound without reuse, so only one driver of this type
  // can exist in a process).
  static constexpr uint16_t kUnitPort = 37258;
  static constexpr uint16_t kLocalPort = 17171;

  // The period and the answer time-out are seams for tests; the system's own are 5 s and 2 s.
  // Throws boost::system::system_error when the local port is taken.
  explicit ConnectionDriverSiyi(std::chrono::milliseconds period = std::chrono::seconds(5),
                                std::chrono::milliseconds answer_timeout = std::chrono::seconds(2));
  // Ends the status thread (a cycle in progress finishes first), then closes the socket.
  ~ConnectionDriverSiyi() override;

  bool is_radio() override;
  // The Siyi settings template; std::invalid_argument when it does not parse.
  Json::Value pairing_settings() override;
  Json::Value connection_settings() override;
  // Stores the settings and starts the status thread; a second init only replaces the settings.
  bool init(const Json::Value& settings) override;

  // The checks of a status answer, each failure logged at warning level.
  bool is_valid_siyi_radio_status(const net::Datagram& answer);
  // One request and answer: telemetry on a valid answer, then the status (101 or 100).
  void report_as_telemetry();

 private:
  void worker(std::future<void> stop);
  // Waits for the unit's answer until the time-out; datagrams from other senders are skipped.
  bool receive_answer(net::Datagram& answer, const std::string& unit_ip);

  std::promise<void> stop_promise;
  // Set by the destructor before it joins: a cycle waiting for the unit's answer gives up.
  std::atomic<bool> stopping{false};
  std::thread status_thread;
  std::chrono::milliseconds period;
  std::chrono::milliseconds answer_timeout;
  net::UDPSocket socket;
};
