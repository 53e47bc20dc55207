#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "utility/platform.h"

namespace utility::platform {

namespace {

std::vector<InterfaceAddress> read_addresses(std::string& error) {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    error = std::strerror(errno);
    return result;
  }
  constexpr unsigned kUpAndRunning = IFF_UP | IFF_RUNNING;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & kUpAndRunning) != kUpAndRunning) continue;
    InterfaceAddress address;
    address.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    address.ip = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    if (entry->ifa_netmask != nullptr) {
      const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
      address.prefix_length = static_cast<unsigned>(std::bitset<32>(mask).count());
    } else {
      address.prefix_length = 32;
    }
    result.push_back(std::move(address));
  }
  freeifaddrs(list);
  return result;
}

// The calling thread's network namespace as the kernel names it ("net:[4026531840]"); threads of
// one process may be in different ones. Each thread keeps a handle on its own namespace folder,
// so asking is one short lookup rather than a walk from /proc.
bool current_namespace(std::string& out) {
  struct Folder {
    int fd = ::open("/proc/thread-self/ns", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ~Folder() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local const Folder folder;
  if (folder.fd < 0) return false;
  char name[64];
  const ssize_t length = ::readlinkat(folder.fd, "net", name, sizeof name);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof name) return false;
  out.assign(name, static_cast<std::size_t>(length));
  return true;
}

// Reading every interface is a netlink dump of all links and addresses, many times dearer than
// the message it is often asked for. The kernel announces every change of a link or an IPv4
// address to the listeners of those groups as part of the change itself, so the last list read
// stays exact until an announcement is waiting on a socket that listened before the read.
class AddressCache {
 public:
  std::vector<InterfaceAddress> list(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string here;
    if (!current_namespace(here)) {
      close_listener();
      return read_addresses(error);
    }
    if (listener >= 0 && here == space) {
      const bool changed = drain_announcements();
      if (valid && !changed) return addresses;
    } else {
      close_listener();
      // Listen first: a change during the read below is then seen by the next call.
      open_listener();
      space = here;
    }
    auto fresh = read_addresses(error);
    valid = listener >= 0 && error.empty();
    if (valid) addresses = fresh;
    return fresh;
  }

 private:
  void open_listener() {
    listener = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (listener < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) close_listener();
  }

  void close_listener() {
    if (listener >= 0) ::close(listener);
    listener = -1;
    valid = false;
  }

  // Empties the listener; true when anything was announced (or may have been lost).
  bool drain_announcements() {
    bool changed = false;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(listener, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // ENOBUFS: announcements overflowed and were dropped. Anything else: the listener is of no
      // more use; the next call opens a new one.
      changed = true;
      if (!(n < 0 && errno == ENOBUFS)) {
        close_listener();
        break;
      }
    }
    return changed;
  }

  std::mutex mutex;
  int listener = -1;
  std::string space;
  bool valid = false;
  std::vector<InterfaceAddress> addresses;
};

}  // namespace

std::vector<InterfaceAddress> list_ipv4_addresses(std::string& error) {
  // Never destroyed: threads may still ask while the process's statics are torn down.
  static AddressCache& cache = *new AddressCache;
  return cache.list(error);
}

}  // namespace utility::platform
