#pragma once

#include <cstdint>
#include <string>

namespace ostrel_test {

// A UDP socket bound to address:port (0: any port), for a test's own peer; -1 when the bind
// fails (the address or port is taken or not there).
int bind_udp(const std::string& address, std::uint16_t port);

}  // namespace ostrel_test
