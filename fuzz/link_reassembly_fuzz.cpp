// Reassembly of message pieces from many senders, as the link layer's receive thread does it.
// The input is a sequence of datagrams: one byte sender, two bytes length, then the bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

// The reassembly class is internal to the link layer: compile it here.
#include "../src/link_layer_udp.cpp"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_support::quiet_logging();
  FuzzedDataProvider input(data, size);
  // Small limits reach the byte and sender caps quickly; the link's own limits too.
  const bool small = input.ConsumeBool();
  const std::size_t max_bytes = small ? 64 : LinkLayerUDP::kMaxPendingBytes;
  const std::size_t max_senders = small ? 3 : LinkLayerUDP::kMaxPendingSenders;
  utility::logging::LogLimiter lines;
  Reassembly reassembly(max_bytes, max_senders, lines);
  while (input.remaining_bytes() > 0) {
    const auto sender = input.ConsumeIntegral<uint8_t>() % 80;
    auto length = input.ConsumeIntegralInRange<std::size_t>(1, LinkLayerUDP::kMaxDatagramSize);
    std::vector<unsigned char> datagram = input.ConsumeBytes<unsigned char>(length);
    if (datagram.empty()) break;  // the receive thread never hands over an empty datagram
    const auto message =
        reassembly.add("127.0.0." + std::to_string(sender) + ":29360", datagram.data(), datagram.size());
    if (message &&
        (message->size() > std::max(max_bytes, datagram.size()) || message->find('\0') != std::string::npos))
      std::abort();
  }
  return 0;
}
