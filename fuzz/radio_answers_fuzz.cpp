// The pure readers of radio answers: DoodleLabs discovery replies, wireless-tool text and uci
// lines; Silvus RSSI report datagrams; PsMpu5 websocket replies. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "doodle_labs/doodle_labs_driver.h"
#include "fuzz_support.h"
#include "json_conv.h"
#include "ps_mpu5/ps_mpu5_messages.h"
#include "ps_mpu5/state/connected.h"
#include "silvus/silvus_driver.h"

namespace {

// The reply reader is internal to the connected state.
struct PsMpu5Replies : ps_mpu5::state::Connected {
  using Connected::json_to_settings;
};

void doodle_labs_texts(const std::string& text) {
  // Documented to throw std::out_of_range for numbers the telemetry cannot hold; the driver
  // catches it around the whole read.
  try {
    (void)doodle_labs::detail::parse_wireless_summary(text);
  } catch (const std::out_of_range&) {
  }
  for (const char* pattern : {"", "1.16", "zz"}) {
    try {
      (void)doodle_labs::detail::parse_station_dump(text, pattern);
    } catch (const std::out_of_range&) {
    }
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    (void)doodle_labs::detail::parse_uci_line(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  (void)doodle_labs::detail::extract_model_number(text);
  (void)doodle_labs::detail::extract_ip_and_pattern(text);
  (void)doodle_labs::detail::is_valid_radio_value(text, true);
  (void)doodle_labs::detail::is_valid_radio_value(text, false);
}

void doodle_labs_discovery(const uint8_t* data, std::size_t size) {
  (void)doodle_labs::discovery::repair_ingress(std::string(reinterpret_cast<const char*>(data), size));
  net::Datagram reply;
  reply.source = net::Endpoint{"127.0.0.5", 9999};
  reply.data.assign(data, data + size);
  doodle_labs::discovery::MsgDecoder decoder;
  (void)decoder.decode(reply);
}

void silvus_rssi(const uint8_t* data, std::size_t size) {
  SilvusRssiReport report;
  (void)parse_rssi_report(data, size, report);
}

void ps_mpu5_reply(const std::string& text) {
  const auto reply = json::parse(text);
  if (!reply) return;
  if (const auto settings = PsMpu5Replies::json_to_settings(*reply)) {
    (void)ps_mpu5::message::telemetry_text(*settings);
  }
  (void)ps_mpu5::message::masked_reply_text(*reply);
  (void)ps_mpu5::message::scalar_text(*reply);
  (void)ps_mpu5::message::leading_int(text);
  (void)ps_mpu5::message::leading_float(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The discovery reader looks at the local interfaces: give it only "lo".
  fuzz_support::enter_private_netns();
  fuzz_support::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 4;
  ++data;
  --size;
  const std::string text(reinterpret_cast<const char*>(data), size);
  switch (which) {
    case 0:
      doodle_labs_texts(text);
      break;
    case 1:
      doodle_labs_discovery(data, size);
      break;
    case 2:
      silvus_rssi(data, size);
      break;
    default:
      ps_mpu5_reply(text);
      break;
  }
  return 0;
}
