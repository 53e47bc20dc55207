#include "utility/src/platform/linux/blocking_datagram_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace utility::platform {

namespace {
constexpr std::chrono::milliseconds kTakenPortRetry{250};
}

BlockingDatagramSocket::~BlockingDatagramSocket() {
  if (fd_ >= 0) ::close(fd_);
}

BlockingDatagramSocket::OpenStep BlockingDatagramSocket::open(uint16_t port,
                                                              std::chrono::milliseconds receive_timeout) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = errno;
    return OpenStep::create;
  }
  const auto fail = [&](OpenStep step) {
    error_ = errno;
    ::close(fd);
    return step;
  };
  const int one = 1;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
  // Linux hands broadcasts to a socket bound to the wildcard address without a further option.
  // No SO_REUSEADDR: on Linux it would let a second process bind the same UDP port and take a
  // share of the datagrams; UDP has no TIME_WAIT, so a restart binds without it.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
    return fail(OpenStep::option);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  // A port closed a moment ago can still be held by a child that another thread of the host is
  // starting (it holds a copy of every descriptor until its exec closes them), so a taken port is
  // tried again for a short while before the bind counts as failed.
  const auto give_up = std::chrono::steady_clock::now() + kTakenPortRetry;
  while (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EADDRINUSE || port == 0 || std::chrono::steady_clock::now() >= give_up)
      return fail(OpenStep::bind);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(OpenStep::query);

  fd_ = fd;
  port_ = ntohs(address.sin_port);
  error_ = 0;
  return OpenStep::none;
}

BlockingDatagramSocket::Received BlockingDatagramSocket::receive(unsigned char* buffer,
                                                                 std::size_t capacity) {
  Received received;
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  // MSG_TRUNC makes Linux return the real length: a cut datagram is recognised, never delivered.
  const ssize_t n =
      ::recvfrom(fd_, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return received;
    received.kind = Received::Kind::error;
    received.error = errno;
    return received;
  }
  if (n == 0 || from_length < sizeof from || from.sin_family != AF_INET) return received;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) == nullptr) return received;
  received.source = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
  received.size = static_cast<std::size_t>(n);
  received.kind = received.size > capacity ? Received::Kind::oversize : Received::Kind::datagram;
  return received;
}

BlockingDatagramSocket::SendResult BlockingDatagramSocket::send_to(const void* data, std::size_t size,
                                                                   const std::string& ip, uint16_t port,
                                                                   int& error) {
  error = 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton would stop at an embedded NUL and accept what came before it.
  if (ip.find('\0') != std::string::npos || ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1)
    return SendResult::bad_address;
  ssize_t n;
  do {
    n = ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = errno;
    return SendResult::failed;
  }
  if (static_cast<std::size_t>(n) != size) {
    error = EMSGSIZE;
    return SendResult::failed;
  }
  return SendResult::sent;
}

void BlockingDatagramSocket::wake_receivers() {
  // On an unconnected UDP socket Linux answers ENOTCONN but still marks the read side shut
  // and wakes a blocked recvfrom, which then returns 0.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

}  // namespace utility::platform
