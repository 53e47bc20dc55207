// Microhard radio answers: the discovery reply datagram and the console's AT and poll answers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "microhard/microhard_at.h"
#include "microhard/microhard_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_support::quiet_logging();
  const std::vector<uint8_t> bytes(data, data + size);
  // As sent from an unrelated address, and from the address the reply names (bytes 9..12).
  (void)microhard::discovery::decode_reply(bytes, "192.168.168.1", microhard::discovery::kRadioPort);
  if (size >= 13) {
    const auto named = microhard::discovery::ipv4_to_string(&data[9]);
    const auto reply = microhard::discovery::decode_reply(bytes, named, microhard::discovery::kRadioPort);
    if (!reply || reply->address != named) std::abort();
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  microhard::RadioValues values;
  microhard::parse_modem_response(text, values);
  (void)microhard::parse_poll_value(text);
  Json::Value configuration(Json::objectValue);
  microhard::fill_configuration(configuration, values);
  (void)microhard::connection_settings_for("pMDDL2450", values.bandwidth, values.channel, values.tx_power);
  (void)microhard::masked_command(text);
  return 0;
}
