#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel_test {

// A UDP socket bound to address:port (0: any port), for a test's own peer; -1 when the bind
// fails (the address or port is taken or not there).
int bind_udp(const std::string& address, std::uint16_t port);

// Sends text to 127.0.0.1:port from a fresh socket and waits up to `wait` for one answer (a
// simulator's control command); "" when none came.
std::string udp_exchange(std::uint16_t port, const std::string& text,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

// Sends data from a fresh socket bound to ip (any port) to 127.0.0.1:port, in datagrams of at
// most piece bytes; true when every one went out.
bool send_udp_from(const std::string& ip, std::uint16_t port, const std::string& data,
                   std::size_t piece = 65507);

}  // namespace ostrel_test
