#pragma once

// What a Microhard radio's discovery responder is asked and answers.

#include <json/value.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace microhard::discovery {

// Destination port of the request; the request leaves from kLocalPort of every broadcast interface.
constexpr uint16_t kRadioPort = 20097;
constexpr uint16_t kLocalPort = 20197;

// The 10 request bytes: "pc", 0x00, 0x06, then six 0xFF.
const std::vector<uint8_t>& request_bytes();

// Dotted decimal text of four address bytes.
std::string ipv4_to_string(const uint8_t bytes[4]);

struct Reply {
  std::string address;  // the radio's address as it names it
  uint16_t port = 0;    // the reply's source port
  Json::Value info;     // "mac", "description", "product_name", "firmware_version", "network_id"
};

// Reads one reply datagram. Nothing for fewer than 13 bytes, or when the reply names an address
// other than the one it came from (a reply cannot point the driver at a third host).
std::optional<Reply> decode_reply(const std::vector<uint8_t>& data, const std::string& source_address,
                                  uint16_t source_port);

}  // namespace microhard::discovery
