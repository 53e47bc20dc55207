#pragma once

// The vehicle link layer: one UDP socket on the ground port and a receive thread that turns
// datagrams back into message texts. On the wire a message is one datagram of the text and one
// NUL; datagrams that do not end in NUL are pieces joined (per sender) into the next message
// from the same sender; datagrams over 9999 bytes are dropped. Knows nothing of message
// contents or encryption.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace utility::logging {
class LogBudget;
}

class LinkLayer {
 public:
  // message: the text of one whole message; source: the sender as "a.b.c.d:port".
  using MessageCallback = std::function<void(const std::string& message, const std::string& source)>;

  LinkLayer();
  virtual ~LinkLayer();
  LinkLayer(const LinkLayer&) = delete;
  LinkLayer& operator=(const LinkLayer&) = delete;

  virtual void close() = 0;
  virtual bool init() = 0;
  // parameters: {"remote_ip": dotted IPv4 text, "port": unsigned}. True when the whole
  // datagram went out; false (logged, never thrown) otherwise.
  virtual bool send(const std::string& text, const Json::Value& parameters) = 0;

  // Replaces the callback. It runs on the receive thread with the callback mutex held, so it
  // must not register another callback.
  void register_message_callback(MessageCallback callback);

 protected:
  // The callback and its mutex live apart from the object, so a receive thread that outlives
  // its link layer (destroyed from inside the callback) still unlocks a live mutex.
  struct CallbackSlot {
    std::mutex mutex;
    MessageCallback callback;
  };

  // Calls the callback under its mutex when one is registered.
  static void report_message(CallbackSlot& slot, const std::string& message, const std::string& source);
  void report_message(const std::string& message, const std::string& source);

  const std::shared_ptr<CallbackSlot> callback_slot_;
};

class LinkLayerUDP : public LinkLayer {
 public:
  static constexpr uint16_t kGroundPort = 29350;   // the ground side listens here
  static constexpr uint16_t kVehiclePort = 29360;  // and sends to this port of a vehicle
  static constexpr std::size_t kMaxDatagramSize = 9999;
  static constexpr std::chrono::milliseconds kReceiveTimeout{1000};
  // Reassembly of pieces: the most held back per sender, and the most senders held at once.
  static constexpr std::size_t kMaxPendingBytes = 64 * 1024;
  static constexpr std::size_t kMaxPendingSenders = 64;

  // Opens nothing; port 0 lets the system choose one at init. The lines about what cannot be
  // delivered draw on log_budget (the owner's, so that its lines and these share one overall
  // bound), or on one of their own.
  explicit LinkLayerUDP(uint16_t port, std::shared_ptr<utility::logging::LogBudget> log_budget = nullptr);
  // Closes. Run on the receive thread (the last owner released from inside the callback) it
  // cannot join: the thread is let go and ends by itself, closing the socket, once the callback
  // returns.
  ~LinkLayerUDP() override;

  // Binds the socket and starts "WorkerLinkLayerUDP". False (logged) when already started, when
  // closed before, or when the socket cannot be set up; a failed init leaves nothing open.
  bool init() override;

  // Stops the receive thread and closes the socket; later calls do nothing. Called on the
  // receive thread itself (from the callback) it only flags the stop: the owner's close or the
  // destructor then joins.
  void close() override;

  bool send(const std::string& text, const Json::Value& parameters) override;
  bool send(const std::string& text, const std::string& ip, uint16_t port);

  // The local port; after init with 0, the one the system chose.
  uint16_t port() const { return port_.load(); }

 private:
  struct Channel;   // the socket, shared by the senders and the receive thread
  struct Receiver;  // what the receive thread owns; it may outlive this object

  std::shared_ptr<Channel> channel() const;
  static void receive_loop(std::shared_ptr<Receiver> receiver);

  std::atomic<uint16_t> port_;
  const std::shared_ptr<utility::logging::LogBudget> log_budget_;
  std::atomic<bool> stop_{false};  // set once, by close or the destructor; never cleared
  std::atomic<std::thread::id> worker_id_{};
  std::mutex lifecycle_mutex_;  // serialises init and close; never taken on the receive thread
  std::thread worker_;
  std::shared_ptr<Receiver> receiver_;

  mutable std::mutex channel_mutex_;  // guards the pointer only, never held across a system call
  std::shared_ptr<Channel> channel_;
};
