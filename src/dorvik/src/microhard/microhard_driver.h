#pragma once

// Driver of a Microhard radio: found by a UDP discovery request, logged into over its telnet
// console, its settings read and written with AT commands and saved, then its RSSI and SNR
// polled for as long as it answers. One worker thread runs a six-state machine.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connection_driver.h"
#include "discovery.h"
#include "microhard/microhard_at.h"
#include "microhard/microhard_telnet.h"
#include "state_machine.h"

namespace microhard {

enum class MicrohardTransactionState : int32_t {
  DISCOVER = 0,
  CONNECT = 1,
  LOGIN = 2,
  PASSWORD = 3,
  READ_CONFIG = 4,
  SET_CONFIG = 5,
};

namespace discovery {

// Turns a radio's discovery reply into a candidate (see decode_reply).
class MsgDecoder : public datalink::discovery::MsgDecoder {
 public:
  std::optional<datalink::discovery::Candidate> decode(const net::Datagram& reply) override;
};

}  // namespace discovery

class ConnectionDriverMicrohard : public usm::StateMachine<MicrohardTransactionState>,
                                  public ConnectionDriverBase<ConnectionDriverMicrohard> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;

  // Waits of the dialogue; the defaults are the radio's own pace. Tests shorten them.
  struct Timing {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds login{5000};
    std::chrono::milliseconds command{5000};
    std::chrono::milliseconds poll{2000};
    std::chrono::milliseconds step_wait{1000};
    // The core gives every configure call this long.
    std::chrono::milliseconds configure_budget{30000};
    uint16_t telnet_port = 23;
  };

  // Binds the discovery socket (UDP 20197); throws net::socket_error when it cannot.
  ConnectionDriverMicrohard();
  ~ConnectionDriverMicrohard() override;

  bool is_radio() override { return true; }
  Json::Value pairing_settings() override;
  Json::Value connection_settings() override;
  bool init(const Json::Value& settings) override;
  void stop() override;
  bool configure(const Json::Value& settings) override;
  void exit_preconfigured_mode() override;
  Json::Value get_configuration() const override;

  static std::string state_to_string(MicrohardTransactionState state);

 protected:
  explicit ConnectionDriverMicrohard(const Timing& timing);

  usm::Transition run_state(MicrohardTransactionState state) override;
  MicrohardTransactionState transition(MicrohardTransactionState state, usm::Transition result) override;
  void print_transition(MicrohardTransactionState from, MicrohardTransactionState to,
                        usm::Transition result) override;

 private:
  void start_worker();
  // Ends and joins the worker unless called on it; true when the worker is gone.
  bool stop_worker();
  void worker();
  bool on_worker_thread() const;

  usm::Transition run_discover();
  usm::Transition run_connect();
  usm::Transition run_login();
  usm::Transition run_password();
  usm::Transition run_read_config();
  usm::Transition run_set_config();
  usm::Transition run_poll();

  TelnetSession::ReadResult exchange(const std::string& command, const std::list<std::string>& expected,
                                     const std::list<std::string>& failures, std::string& answer,
                                     std::chrono::milliseconds timeout);
  std::string factory_password() const;
  // Waits, polling every 10 ms, until the set queue is empty; false when the driver stops, the
  // radio leaves SET_CONFIG or 101/102, or the deadline passes.
  bool wait_for_empty_set_queue(std::chrono::steady_clock::time_point deadline);
  void drop_set_queue();

  const Timing timing;

  std::atomic<bool> stop_flag{false};
  std::mutex worker_mutex;
  std::condition_variable worker_cv;
  // Serialises starting and joining the worker; never taken on the worker itself.
  std::mutex lifecycle_mutex;
  std::thread worker_thread;
  std::atomic<std::thread::id> worker_id{};
  std::atomic<bool> owner_stopped{false};  // stop() by the owner; only init starts the worker again
  // The state as the last step left it, readable without waiting for a step to end.
  std::atomic<MicrohardTransactionState> observed_state{MicrohardTransactionState::DISCOVER};

  // Guards the discovery texts and the radio values, which the settings queries read on the
  // caller's thread. Taken last, after the state lock and config_mutex.
  mutable std::mutex values_mutex;
  std::string target_ip;  // guarded by config_mutex
  std::string mac;
  std::string description;
  std::string product_name;
  std::string firmware_version;
  RadioValues radio;

  TelnetSession telnet;
  std::deque<std::string> read_queue;  // worker only

  std::mutex config_mutex;
  std::deque<SetCommand> set_queue;
  Json::Value pending_configuration;

  int32_t poll_failures = 0;  // worker only
  std::atomic<bool> preconfigured{false};
  bool poll_rssi_next = false;  // worker only

  std::unique_ptr<datalink::discovery::Discoverer> discoverer;
};

}  // namespace microhard
