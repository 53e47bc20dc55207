#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bitset>
#include <cerrno>
#include <cstring>

#include "utility/platform.h"

namespace utility::platform {

std::vector<InterfaceAddress> list_ipv4_addresses(std::string& error) {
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

}  // namespace utility::platform
