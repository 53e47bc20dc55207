#pragma once

// Driver of a PsMpu5 radio: one TLS websocket to the radio, its settings and link values read
// once a second (SNR and battery reported as telemetry), the host's settings written to it. The
// connection is a machine of three states (Disconnected, Connected, Waiting) driven by the
// worker's Update and Connect events, by the callers' Requests and by the destructor's Close.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>

#include "connection_driver.h"
#include "ps_mpu5/band_table.h"
#include "ps_mpu5/ps_mpu5_messages.h"
#include "ps_mpu5/state/connected.h"
#include "ps_mpu5/state/disconnected.h"
#include "utility/net/secure_websocket.h"

namespace ps_mpu5 {

// Refers to the current state object; the alternatives are in StateId order.
using State = std::variant<state::Disconnected*, state::Connected*, state::Waiting*>;

// The three state objects and the current one. Every event goes through deliver, which runs
// Disconnected::onEnter on each entry into Disconnected from another state and starts the pause
// on each entry into Waiting. Not locked: the driver's state lock guards it.
class ConnectionStates {
 public:
  ConnectionStates(PsMpu5Context& context, std::chrono::nanoseconds waiting_delay);
  ConnectionStates(const ConnectionStates&) = delete;
  ConnectionStates& operator=(const ConnectionStates&) = delete;

  template <typename Event>
  void deliver(Event& event) {
    const Next next = std::visit([&event](auto* current) { return current->handle(event); }, state);
    if (next) go_to(*next);
  }

  StateId current() const { return static_cast<StateId>(state.index()); }
  state::Connected& connected() { return connected_state; }

 private:
  void go_to(StateId next);

  state::Disconnected disconnected_state;
  state::Connected connected_state;
  state::Waiting waiting_state;
  State state;
};

class ConnectionDriverPsMpu5 : public ConnectionDriverBase<ConnectionDriverPsMpu5>, public PsMpu5Context {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;

  // The radio's pace; tests shorten some of it.
  struct Timing {
    std::chrono::seconds period{1};  // longest wait between two worker cycles
    std::chrono::seconds websocket_timeout{2};
    std::chrono::seconds websocket_idle_timeout{2};
    std::chrono::nanoseconds waiting_delay{std::chrono::seconds(5)};  // pause after a failed attempt
    uint16_t radio_port = 443;
  };

  ConnectionDriverPsMpu5();
  ~ConnectionDriverPsMpu5() override;

  bool is_radio() override { return true; }
  // Both talk to the radio under the state lock, which the driver holds while it reports: called
  // from inside one of this driver's own status or telemetry reports they are refused (an error
  // line), connection_settings answering null and pairing_settings the settings template alone,
  // as while the radio is not connected.
  Json::Value pairing_settings() override;
  Json::Value connection_settings() override;
  bool init(const Json::Value& settings) override;
  bool configure(const Json::Value& settings) override;

  // PsMpu5Context
  void report_status(const DriverStatusEnum& status) override;
  void report_telemetry(const std::string& json_text) override;
  const net::Websocket& websocket() const override;
  net::Websocket& websocket() override;

 protected:
  explicit ConnectionDriverPsMpu5(const Timing& timing);
  // What the destructor does: the worker's pending exchange or connection attempt is cut short,
  // Close is delivered, then the worker is ended and joined. A class derived from this one calls
  // it first in its own destructor, so the worker has ended before any part of the object is
  // torn down (the worker calls virtual functions of this object). Once only.
  void shutdown();

 private:
  // state_lock, noting the thread that holds it.
  class StateLock {
   public:
    explicit StateLock(ConnectionDriverPsMpu5& driver);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

   private:
    ConnectionDriverPsMpu5& driver;
    std::unique_lock<std::shared_mutex> lock;
  };
  // Whether the calling thread holds state_lock (inside a report of this driver, say).
  bool holds_state_lock() const;

  // Callers hold state_lock.
  void dispatch(Request& request);
  void worker(std::future<void> stop);
  // Token and credentials from a settings document, into the Connected state.
  void apply_radio_access(const Json::Value& settings);

  const Timing timing;
  std::promise<void> stop_signal;
  std::thread worker_thread;
  const std::string default_ip = "10.3.1.254";
  const std::unordered_set<std::string> configurable_settings;
  const BandTable band_table;
  std::unique_ptr<net::SecureWebsocket> websocket_client;
  ConnectionStates states;
  // Set first by the destructor: no new session, and an exchange the stop cuts short is no
  // failure of the radio.
  std::atomic<bool> stopping{false};
  bool shut_down = false;        // touched by the destructor chain only
  std::shared_mutex state_lock;  // only ever taken exclusively, through StateLock
  std::atomic<std::thread::id> state_lock_owner{};
};

}  // namespace ps_mpu5
