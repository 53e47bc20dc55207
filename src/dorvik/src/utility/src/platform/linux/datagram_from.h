#pragma once

// Sending a datagram out of a chosen interface with a chosen source address, on a socket bound
// to the any-address. Only the system folder's source calls the system; this header is the same
// for every system.

#include <cstddef>
#include <cstdint>
#include <string>

namespace utility::platform {

// The system's index of the interface with that name (an alias label "eth0:1" counts as its
// interface); 0 when there is none.
unsigned interface_index(const std::string& name);

// Sends size bytes at data as one datagram on the IPv4 UDP socket descriptor to destination
// (host-order address) and port, leaving by the interface index (0: the one that owns source)
// with source (host-order address) as the source address. Returns 0 with sent set, or the
// system's error number. Waits at most about a second for room in the send buffer.
int send_datagram_from(int descriptor, uint32_t source, unsigned index, uint32_t destination, uint16_t port,
                       const uint8_t* data, std::size_t size, std::size_t& sent);

}  // namespace utility::platform
