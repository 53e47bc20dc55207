/*
 * Supplies the fixed discovery question and turns a radio's answer datagram into a Reply.
 * decode_reply checks the length and the named address first, and only then reads the hardware
 * address and the NUL-separated texts into the info object.
 */
#include "microhard/microhard_discovery.h"

#include <algorithm>
#include <cstdio>

namespace microhard::discovery {

namespace {
// Covers the last byte read at a fixed place, data[12], which ends the four address bytes at 9 to
// 12.
constexpr std::size_t kMinimumReply = 13;
constexpr std::size_t kTextsOffset = 13;
// Texts come from the network and end up in log lines: each is cut to this length.
constexpr std::size_t kMaxFieldBytes = 128;
}  // namespace

const std::vector<uint8_t>& request_bytes() {
  static const std::vector<uint8_t> bytes{0x70, 0x63, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return bytes;
}

std::string ipv4_to_string(const uint8_t bytes[4]) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
         std::to_string(bytes[3]);
}

std::optional<Reply> decode_reply(const std::vector<uint8_t>& data, const std::string& source_address,
                                  uint16_t source_port) {
  if (data.size() < kMinimumReply) return std::nullopt;
  Reply reply;
  reply.address = ipv4_to_string(&data[9]);
  if (reply.address != source_address) return std::nullopt;
  reply.port = source_port;

  std::string mac;
  for (std::size_t i = 2; i < 8; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", data[i]);
    if (!mac.empty()) mac += ':';
    mac += hex;
  }

  // Texts separated by runs of NUL bytes: description, product, firmware, (unused), network id.
  std::string fields[5];
  // A reply of exactly 13 bytes starts at its own end here, so all five fields stay empty.
  std::size_t pos = kTextsOffset;
  for (auto& field : fields) {
    while (pos < data.size() && data[pos] == 0) ++pos;
    std::size_t end = pos;
    while (end < data.size() && data[end] != 0) ++end;
    field.assign(reinterpret_cast<const char*>(data.data()) + pos, std::min(end - pos, kMaxFieldBytes));
    // Moves to the real end, not the cut one: a 200-byte text is stored as 128 bytes, and the next
    // field still starts after byte 200.
    pos = end;
  }

  reply.info = Json::Value(Json::objectValue);
  reply.info["mac"] = mac;
  reply.info["description"] = fields[0];
  reply.info["product_name"] = fields[1];
  reply.info["firmware_version"] = fields[2];
  reply.info["network_id"] = fields[4];
  return reply;
}

}  // namespace microhard::discovery
