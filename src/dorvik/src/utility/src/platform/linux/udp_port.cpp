/*
 * Lets the kernel pick a free UDP port by binding a socket to port 0 and reading the number back;
 * a failure names its step.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utility/platform.h"

namespace utility::platform {

FreePortStep find_free_udp_port(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FreePortStep::create;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return FreePortStep::bind;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return FreePortStep::query;
  }
  ::close(fd);
  // Written only on success; the socket is already closed, so the number is not reserved.
  port = ntohs(address.sin_port);
  return FreePortStep::none;
}

}  // namespace utility::platform
