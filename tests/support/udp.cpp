#include "support/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace ostrel_test {

int bind_udp(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string udp_exchange(std::uint16_t port, const std::string& text, std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::string answer;
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) == 1) {
    std::vector<char> buffer(65536);
    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) answer.assign(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

bool send_udp_from(const std::string& ip, std::uint16_t port, const std::string& data, std::size_t piece) {
  const int fd = bind_udp(ip, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = true;
  for (std::size_t at = 0; sent && at < data.size(); at += piece) {
    const std::size_t size = std::min(piece, data.size() - at);
    sent = ::sendto(fd, data.data() + at, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(size);
  }
  ::close(fd);
  return sent;
}

}  // namespace ostrel_test
