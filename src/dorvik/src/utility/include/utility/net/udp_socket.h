#pragma once

// Datagram sockets of the radio drivers and of radio discovery. Sending is synchronous on the
// caller's thread; a receive runs on the shared I/O thread while the caller waits with a
// time-out. A socket belongs to one thread at a time (its owner's worker).

#include <fmt/format.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utility/log.h"

namespace net {

struct Endpoint {
  std::string address;  // dotted IPv4, or IPv6 in text form
  uint16_t port = 0;
};

inline bool operator==(const Endpoint& a, const Endpoint& b) {
  return a.address == b.address && a.port == b.port;
}
inline bool operator!=(const Endpoint& a, const Endpoint& b) { return !(a == b); }

struct Datagram {
  Endpoint source;       // receive: the sender
  Endpoint destination;  // send: where to; receive: the socket's own local endpoint
  // Receive: the size on entry is the largest datagram accepted; on success the bytes received.
  std::vector<uint8_t> data;
};

class socket_error : public std::runtime_error {
 public:
  explicit socket_error(const std::string& what) : std::runtime_error(what) {}
  explicit socket_error(const char* what) : std::runtime_error(what) {}
};

// "address:port"
std::string to_string(const Endpoint& endpoint);
std::ostream& operator<<(std::ostream& out, const Endpoint& endpoint);

// 255.255.255.255 and 0.0.0.0 with the given port.
Endpoint broadcast_endpoint(uint16_t port) noexcept;
Endpoint any_endpoint(uint16_t port) noexcept;

class Socket {
 public:
  Socket() = default;
  virtual ~Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Throws socket_error.
  virtual void bind(const Endpoint& endpoint) = 0;
  // True when every byte of data went to destination as one datagram.
  virtual bool send(const Datagram& datagram) = 0;
  // True when a datagram of at most data.size() bytes arrived within the time-out. Never throws.
  virtual bool receive(Datagram& datagram, const std::chrono::nanoseconds& timeout) = 0;
  // True when closing reported no error (also for a socket closed before). Never throws.
  virtual bool close() = 0;
  // Throws socket_error.
  virtual Endpoint local_endpoint() = 0;

 protected:
  Socket(Socket&&) = default;
  Socket& operator=(Socket&&) = default;
};

class L2BroadcastSocket;

class UDPSocket : public Socket {
 public:
  // Opens and binds at once, without reuse-address. A bad address or a port in use throws
  // boost::system::system_error.
  explicit UDPSocket(const Endpoint& endpoint);
  ~UDPSocket() override;

  // A moved-from socket is closed.
  UDPSocket(UDPSocket&& other) noexcept;
  UDPSocket& operator=(UDPSocket&& other) noexcept;

  void bind(const Endpoint& endpoint) override;
  bool send(const Datagram& datagram) override;
  bool receive(Datagram& datagram, const std::chrono::nanoseconds& timeout) override;
  bool close() override;
  Endpoint local_endpoint() override;

  // Socket options (reuse-address, broadcast); false (logged at trace level) on an error, also on
  // a closed socket.
  template <typename Option>
  bool get_option(Option& option) {
    boost::system::error_code error = boost::asio::error::bad_descriptor;
    if (socket_) socket_->get_option(option, error);
    if (error) {
      LOG_TRACE("Failed to get socket option: {}", error.message());
      return false;
    }
    return true;
  }

  template <typename Option>
  bool set_option(const Option& option) {
    boost::system::error_code error = boost::asio::error::bad_descriptor;
    if (socket_) socket_->set_option(option, error);
    if (error) {
      LOG_TRACE("Failed to set socket option: {}", error.message());
      return false;
    }
    return true;
  }

 protected:
  // An open IPv4 socket, not bound (the broadcast socket's start).
  UDPSocket();

 private:
  friend class L2BroadcastSocket;  // sends with a chosen source address on the descriptor

  // Shared with the operations queued on the I/O thread, so that a receive or close that outlives
  // its wait never touches a destroyed socket. Null once moved from.
  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
};

class BroadcastSocket : public UDPSocket {
 public:
  // Open IPv4, reuse-address and broadcast on, not bound. Throws socket_error.
  BroadcastSocket();
  // Bound at once (without reuse-address, as UDPSocket), broadcast on.
  explicit BroadcastSocket(const Endpoint& endpoint);

  BroadcastSocket(BroadcastSocket&&) noexcept = default;
  BroadcastSocket& operator=(BroadcastSocket&&) noexcept = default;

  // Reuse-address and broadcast on, then UDPSocket::bind.
  void bind(const Endpoint& endpoint) override;

  // Read the option and set it when it is off; throw socket_error on a failure.
  void enable_reuse_address();
  void enable_broadcast();
};

}  // namespace net

template <>
struct fmt::formatter<net::Endpoint> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const net::Endpoint& endpoint, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(net::to_string(endpoint), ctx);
  }
};
