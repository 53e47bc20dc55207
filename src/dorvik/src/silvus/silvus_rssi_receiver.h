#pragma once

// The RSSI reports port is received once per process. Silvus drivers whose radios report to the
// same port share one socket and one thread receiving on it, and each datagram goes to the
// drivers whose radio sent it. (Two sockets bound to one port with reuse-address would split the
// reports: Linux hands each datagram to one of them only.)

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Largest RSSI report the driver reads.
inline constexpr std::size_t kSilvusRssiBufferSize = 255;

class SilvusRssiReceiver;

// One driver's place at the receiver of a port: the last datagram its radio sent.
class SilvusRssiSubscription {
 public:
  // Joins the receiver of the port, which is opened (socket bound, thread started) by its first
  // subscription; null when it cannot be opened (logged).
  static std::unique_ptr<SilvusRssiSubscription> open(uint16_t port);
  // The last subscription to leave closes the socket and ends the thread.
  ~SilvusRssiSubscription();
  SilvusRssiSubscription(const SilvusRssiSubscription&) = delete;
  SilvusRssiSubscription& operator=(const SilvusRssiSubscription&) = delete;

  // The radio whose datagrams come here, as dotted IPv4 text; any other text matches none.
  void set_radio(const std::string& address);

  // Waits up to timeout for a datagram newer than the last one taken; copies it to buffer (size:
  // its length, at most the buffer's) and answers true. False at the deadline, or when stop is
  // found set (a stop does not wake the wait, which lasts at most timeout).
  bool take(std::array<uint8_t, kSilvusRssiBufferSize>& buffer, std::size_t& size,
            std::chrono::milliseconds timeout, const std::atomic<bool>& stop);

  struct Mailbox;

 private:
  SilvusRssiSubscription(SilvusRssiReceiver& receiver, uint16_t port);

  SilvusRssiReceiver& receiver;
  const uint16_t port;
  std::unique_ptr<Mailbox> mailbox;
};
