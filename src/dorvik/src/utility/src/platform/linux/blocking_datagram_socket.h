#pragma once

// An IPv4 UDP socket driven by blocking calls on the caller's thread, for the vehicle link
// layer: receives time out through the socket's own receive time-out and see the real length of
// an oversize datagram. Only the system folder's source calls the system; this header is the
// same for every system.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace utility::platform {

class BlockingDatagramSocket {
 public:
  enum class OpenStep { none, create, option, bind, query };

  struct Received {
    enum class Kind { datagram, nothing, oversize, error };
    Kind kind = Kind::nothing;  // nothing: time-out, interrupted, empty datagram or woken
    std::size_t size = 0;       // the datagram's real length (also when oversize)
    std::string source;         // "a.b.c.d:port"
    int error = 0;              // errno for Kind::error
  };

  enum class SendResult { sent, bad_address, failed };

  BlockingDatagramSocket() = default;
  ~BlockingDatagramSocket();
  BlockingDatagramSocket(const BlockingDatagramSocket&) = delete;
  BlockingDatagramSocket& operator=(const BlockingDatagramSocket&) = delete;

  // Creates the socket with address reuse, broadcast and the receive time-out set, bound to the
  // wildcard address and port (0: the system chooses). On failure nothing stays open and
  // error() holds the errno of the failed step.
  OpenStep open(uint16_t port, std::chrono::milliseconds receive_timeout);

  bool is_open() const { return fd_ >= 0; }
  uint16_t local_port() const { return port_; }
  int error() const { return error_; }

  // One datagram into buffer; a datagram longer than capacity is consumed and reported as
  // oversize. Blocks at most the receive time-out.
  Received receive(unsigned char* buffer, std::size_t capacity);

  // One sendto of size bytes to the dotted IPv4 address ip. failed: error holds the errno
  // (EMSGSIZE when fewer bytes went out).
  SendResult send_to(const void* data, std::size_t size, const std::string& ip, uint16_t port, int& error);

  // Makes a receive that is blocked now, and every later one, return at once (sends still work).
  void wake_receivers();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  int error_ = 0;
};

}  // namespace utility::platform
