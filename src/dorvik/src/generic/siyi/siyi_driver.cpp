/*
 * Asks a ground unit for its radio status over UDP and turns each answer into telemetry and a link
 * status. init starts a single thread, whose worker runs report_as_telemetry at once and again
 * after every pause. A cycle sends the fixed request, lets receive_answer wait for a datagram from
 * the configured address, checks the frame and only then decodes it. The destructor signals that
 * thread through a flag and a promise and has to join it before closing the socket both of them
 * use.
 */
#include "generic/siyi/siyi_driver.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

#include "driver_creators.h"
#include "driver_templates.h"
#include "json_conv.h"
#include "utility/json_util.h"
#include "utility/log.h"

namespace {

// Radio status request: start mark, control (acknowledgement requested), data length 0,
// sequence 0, command 0x05, CRC-16/XMODEM of the first eight bytes (little-endian).
const std::vector<uint8_t> kStatusRequest{0x55, 0x66, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0xE0, 0x84};

// The 28 data bytes start at offset 8 and end at 35; two more bytes follow them, which makes 38.
constexpr std::size_t kAnswerSize = 38;
// The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
constexpr std::size_t kReceiveBufferSize = 65507;
constexpr std::chrono::milliseconds kStopCheckPeriod{100};

uint16_t read_u16(const std::vector<uint8_t>& data, std::size_t at) {
  return static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
}

uint32_t read_u32(const std::vector<uint8_t>& data, std::size_t at) {
  // The bytes are widened before the shift: 0x80 or more shifted left by 24 would not fit a signed
  // int.
  return static_cast<uint32_t>(data[at]) | (static_cast<uint32_t>(data[at + 1]) << 8) |
         (static_cast<uint32_t>(data[at + 2]) << 16) | (static_cast<uint32_t>(data[at + 3]) << 24);
}

// Needs a datagram that passed is_valid_siyi_radio_status: the reads check no bounds, and the last
// one reaches byte 35.
SiyiRadioStatus read_status(const std::vector<uint8_t>& data) {
  SiyiRadioStatus status;
  status.sequence_id = read_u16(data, 5);
  status.signal_strength_percent = read_u32(data, 8);
  status.inactive_time_ms = read_u32(data, 12);
  status.upstream_bytes_sent = read_u32(data, 16);
  status.downstream_bytes_sent = read_u32(data, 20);
  status.txbandwidth_bytes_per_s = read_u32(data, 24);
  status.rxbandwidth_bytes_per_s = read_u32(data, 28);
  status.rssi = read_u32(data, 32);
  return status;
}

// The configured address in the form a received source address has ("" when it is none).
std::string normalised_address(const std::string& text) {
  boost::system::error_code error;
  // A text that is no IP address, such as a host name, gives "". receive_answer then accepts no
  // sender and the cycle ends as DISCONNECTED.
  auto address = boost::asio::ip::make_address(text, error);
  return error ? std::string() : address.to_string();
}

}  // namespace

std::string SiyiRadioStatus::to_string() const {
  return fmt::format(
      "sequence_id: {}signal_strength_percent: {}inactive_time_ms: {}upstream_bytes_sent: {}"
      "downstream_bytes_sent: {}txbandwidth_bytes_per_s: {}rxbandwidth_bytes_per_s: {}rssi: {}",
      sequence_id, signal_strength_percent, inactive_time_ms, upstream_bytes_sent, downstream_bytes_sent,
      txbandwidth_bytes_per_s, rxbandwidth_bytes_per_s, rssi);
}

const std::string ConnectionDriverSiyi::type_name = driver_templates::siyi().type_name;
const std::string ConnectionDriverSiyi::settings_template = driver_templates::siyi().settings_template;
const std::string ConnectionDriverSiyi::defaults_template = driver_templates::siyi().defaults_template;

ConnectionDriverSiyi::ConnectionDriverSiyi(std::chrono::milliseconds period_,
                                           std::chrono::milliseconds answer_timeout_)
    : period(period_), answer_timeout(answer_timeout_), socket(net::Endpoint{"0.0.0.0", kLocalPort}) {
  // The link status comes from the unit's answers here, not from the base class matching a local
  // interface.
  run_ip_worker = false;
}

ConnectionDriverSiyi::~ConnectionDriverSiyi() {
  if (status_thread.joinable()) {
    // Two signals are needed: the flag ends a wait inside receive_answer, the promise ends the
    // pause between cycles.
    stopping = true;
    stop_promise.set_value();
    status_thread.join();
  }
  socket.close();
  stop_ip_worker();
}

bool ConnectionDriverSiyi::is_radio() { return true; }

Json::Value ConnectionDriverSiyi::pairing_settings() {
  Json::Value settings;
  if (!string_to_json(settings_template, settings))
    throw std::invalid_argument("Couldn't parse pairing settings!");
  return settings;
}

Json::Value ConnectionDriverSiyi::connection_settings() { return Json::Value(); }

bool ConnectionDriverSiyi::init(const Json::Value& settings) {
  if (!IConnectionDriverGeneric::init(settings)) return false;
  LOG_INFO("SIYI IP {}", get_ip());
  // The running thread reads the new "ip" on its next cycle; starting a second one would
  // overwrite a joinable thread.
  if (status_thread.joinable()) return true;
  // A promise hands out its future only once, so the thread start gets a fresh one.
  stop_promise = std::promise<void>();
  status_thread = std::thread(&ConnectionDriverSiyi::worker, this, stop_promise.get_future());
  return true;
}

void ConnectionDriverSiyi::worker(std::future<void> stop) {
  do {
    try {
      // An exception leaving a thread function would end the process, so a failed cycle is logged
      // and the next one still runs.
      report_as_telemetry();
    } catch (const std::exception& e) {
      LOG_ERROR("Siyi status cycle failed: {}", e.what());
    }
  } while (stop.wait_for(period) != std::future_status::ready);
}

bool ConnectionDriverSiyi::is_valid_siyi_radio_status(const net::Datagram& answer) {
  const auto& data = answer.data;
  // The length goes first because the checks below read fixed offsets.
  if (data.size() != kAnswerSize) {
    LOG_WARN("Received a packet that's too short or too long to be valid for what we expect");
    return false;
  }
  if (data[0] != 0x55 || data[1] != 0x66) {
    LOG_WARN("Received a packet with Invalid starting mask");
    return false;
  }
  if (data[2] != 2) {
    LOG_WARN("Received a packet that's not an ack");
    return false;
  }
  if (data[7] != 5) {
    LOG_WARN("Received a packet that's not an answer to rssi request");
    return false;
  }
  if (read_u16(data, 3) != 28) {
    LOG_WARN("Received a packet with invalid packet length");
    return false;
  }
  return true;
}

bool ConnectionDriverSiyi::receive_answer(net::Datagram& answer, const std::string& unit_ip) {
  // Set once, so datagrams from other senders cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + answer_timeout;
  for (;;) {
    if (stopping) return false;
    const auto now = std::chrono::steady_clock::now();
    const auto left = deadline - now;
    if (left <= std::chrono::nanoseconds::zero()) return false;
    // Waits in short slices so that destroying the driver does not wait out the whole time-out.
    const auto slice = std::min<std::chrono::steady_clock::duration>(left, kStopCheckPeriod);
    answer.data.assign(kReceiveBufferSize, 0);
    // With a 100 ms slice, a failure after 40 ms ends the wait as an error, while one after 97 ms
    // counts as a time-out and the loop goes on.
    if (!socket.receive(answer, slice)) {
      // A failure before the slice ran out is no time-out: do not spin on it.
      if (std::chrono::steady_clock::now() < now + slice - std::chrono::milliseconds(5)) return false;
      continue;
    }
    // Only the unit's own answer counts: anything can be sent to the fixed local port.
    if (!unit_ip.empty() && answer.source.address == unit_ip) return true;
    LOG_DEBUG("Ignoring a datagram from {}: not the Siyi unit", answer.source);
  }
}

void ConnectionDriverSiyi::report_as_telemetry() {
  const std::string ip = get_ip();
  // Stays DISCONNECTED unless sending, receiving and checking all succeed; the status is reported
  // either way.
  DriverStatusEnum result = DISCONNECTED;
  net::Datagram request{net::Endpoint{"0.0.0.0", 0}, net::Endpoint{ip, kUnitPort}, kStatusRequest};
  net::Datagram answer;
  if (socket.send(request) && receive_answer(answer, normalised_address(ip)) &&
      is_valid_siyi_radio_status(answer)) {
    const SiyiRadioStatus status = read_status(answer.data);
    Json::Value telemetry(Json::objectValue);
    telemetry["SNR"] = Json::UInt(status.signal_strength_percent);
    // The frame carries the sign in two's complement: bytes C4 FF FF FF read as 0xFFFFFFC4, which
    // the cast turns into -60.
    telemetry["RSSI"] = Json::Int(static_cast<int32_t>(status.rssi));
    report_telemetry(json::to_string(telemetry, false));
    LOG_DEBUG("SIYI radio status: {}", status.to_string());
    result = CONNECTED;
  }
  report_status(result);
}

std::unique_ptr<ConnectionDriver> dorvik::creators::siyi() {
  return std::make_unique<ConnectionDriverSiyi>();
}
