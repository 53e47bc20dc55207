/*
 * Runs the Siyi driver against a fake radio unit that sits at the far end of a virtual Ethernet
 * pair, in its own network namespace. A test attaches its reports before init, so that the first
 * cycle is caught, then reads the driver's request from the unit's socket, sends a crafted answer
 * and waits for the resulting status. Callbacks and log lines arrive on other threads, hence the
 * mutexes in both collectors. The driver is a local of each test body and so is gone before the
 * fixture members its callbacks point to.
 */
#include "generic/siyi/siyi_driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver_factory.h"
#include "json_conv.h"
#include "support/netns.h"
#include "support/test_env.h"
#include "support/udp.h"
#include "utility/logging.h"
#include "utility/utility.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// All three addresses share one /24, so the ground end reaches both others directly, without an
// added route.
constexpr const char* kGround = "192.168.144.20";
constexpr const char* kUnit = "192.168.144.11";
constexpr const char* kStranger = "192.168.144.12";

// The library's log lines.
class LogCapture {
 public:
  LogCapture() {
    utility::logging::register_logger(
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        },
        [] {});
    utility::logging::set_log_level("trace");
  }
  // Matches within a single log line only; a text that the library spread over two lines would not
  // be found.
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Built on the first call and kept until the process ends, because the registered logger holds a
// pointer to it. Lines pile up across tests unless clear() is called.
LogCapture& logs() {
  static LogCapture capture;
  return capture;
}

// A UDP socket of the fake unit (or a stranger on its link), opened inside its namespace with
// plain system calls.
class UnitSocket {
 public:
  // Takes ownership of the descriptor. A negative one is accepted, so a failed open shows through
  // valid() and is never closed.
  explicit UnitSocket(int fd) : fd_(fd) {}
  ~UnitSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  UnitSocket(const UnitSocket&) = delete;
  UnitSocket& operator=(const UnitSocket&) = delete;

  // The next datagram; its bytes and sender.
  std::optional<std::pair<Bytes, sockaddr_in>> receive(std::chrono::milliseconds timeout) {
    // Bounds the wait, so a silent driver yields nullopt instead of hanging the test. An empty
    // datagram still gives a value, with no bytes in it.
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    return std::make_pair(Bytes(buffer, buffer + n), from);
  }

  void send_to(const std::string& address, uint16_t port, const Bytes& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

uint16_t crc16_xmodem(const Bytes& data, std::size_t length) {
  uint16_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // Each byte enters at the top of the register, which starts at zero. For the single byte 0x01
    // the register is 0x0100; seven shifts make it 0x8000, and the eighth drops the top bit and
    // leaves 0x1021.
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

void put_u32(Bytes& frame, std::size_t at, uint32_t value) {
  // Lowest byte first: 1000 is 0x3E8 and becomes E8 03 00 00. The frame must already have four
  // bytes from this offset.
  for (int i = 0; i < 4; ++i) frame[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A radio status answer as the unit sends it; the CRC bytes are left wrong on purpose (the
// driver does not check them).
Bytes status_answer(uint32_t snr, int32_t rssi) {
  // 8 header bytes, 28 payload bytes and 2 CRC bytes.
  Bytes frame(38, 0);
  frame[0] = 0x55;
  frame[1] = 0x66;
  frame[2] = 0x02;
  // Payload length: seven 4-byte fields, at offsets 8 to 35.
  frame[3] = 28;
  // The sequence number 0x1234, low byte first; the log check expects it as 4660.
  frame[5] = 0x34;
  frame[6] = 0x12;
  frame[7] = 0x05;
  put_u32(frame, 8, snr);
  put_u32(frame, 12, 10);
  put_u32(frame, 16, 1000);
  put_u32(frame, 20, 2000);
  put_u32(frame, 24, 300);
  put_u32(frame, 28, 400);
  // The cast keeps the bit pattern: -75 becomes 4294967221, sent as B5 FF FF FF.
  put_u32(frame, 32, static_cast<uint32_t>(rssi));
  frame[36] = 0xAB;
  frame[37] = 0xCD;
  return frame;
}

// Status and telemetry reports of one driver, in order.
class Reports {
 public:
  // Both callbacks capture this object, so it must outlive the driver.
  void attach(ConnectionDriver& driver) {
    driver.register_status_callback([this](const DriverStatusEnum& status) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
      changed_.notify_all();
    });
    // Wakes nobody, since waits are for statuses only. Tests read telemetry right after a
    // CONNECTED status and so depend on the driver reporting telemetry first.
    driver.register_telemetry_callback([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      telemetry_.push_back(text);
    });
  }
  // Hands out the oldest unread status, one per call, so a test can step through cycles without
  // losing any. A time-out gives nullopt, which equals no status and fails the comparison.
  std::optional<DriverStatusEnum> next_status(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !statuses_.empty(); })) return std::nullopt;
    auto status = statuses_.front();
    statuses_.pop_front();
    return status;
  }
  std::vector<std::string> take_telemetry() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empties the list, so a later call sees only what arrived in between.
    return std::exchange(telemetry_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<DriverStatusEnum> statuses_;
  std::vector<std::string> telemetry_;
};

Json::Value settings(const std::string& ip) {
  Json::Value value;
  value["type"] = "Siyi";
  value["name"] = "siyi";
  value["ip"] = ip;
  return value;
}

class SiyiDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from here before any network is built; the optional net_ then stays empty.
    if (!ostrel_test::in_private_netns) GTEST_SKIP() << "needs root and a private network namespace";
    logs();
    net_.emplace();
    auto ns = net_->add_namespace("unit");
    net_->add_veth({"", "gnd0", std::string(kGround) + "/24"}, {ns, "eth0", std::string(kUnit) + "/24"});
    // A second address on the same interface, so the stranger differs from the unit only by its
    // source address, not by link or port.
    net_->add_address(ns, "eth0", std::string(kStranger) + "/24");
    // A socket stays in the namespace where it was created, so the test can use it from its own
    // namespace after run_in returns.
    unit_ = std::make_unique<UnitSocket>(
        net_->run_in(ns, [] { return ostrel_test::bind_udp(kUnit, ConnectionDriverSiyi::kUnitPort); }));
    stranger_ = std::make_unique<UnitSocket>(
        net_->run_in(ns, [] { return ostrel_test::bind_udp(kStranger, ConnectionDriverSiyi::kUnitPort); }));
    ASSERT_TRUE(unit_->valid() && stranger_->valid());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The new link may not be usable at once. Polling here makes a setup problem fail in SetUp
    // instead of as a missing request later.
    while (get_local_ip(kUnit).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(get_local_ip(kUnit).empty());
  }

  // Waits for the driver's status request; checks its bytes and where it came from.
  void expect_request(std::chrono::milliseconds timeout = 3000ms) {
    auto request = unit_->receive(timeout);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(request) << "no status request";
    Bytes expected{0x55, 0x66, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0xE0, 0x84};
    EXPECT_EQ(request->first, expected);
    // Guards the expected bytes themselves: the CRC over the first 8 bytes is 0x84E0, which the
    // frame carries low byte first as E0 84.
    EXPECT_EQ(crc16_xmodem(expected, 8), 0x84E0);
    char from[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &request->second.sin_addr, from, sizeof(from));
    EXPECT_EQ(std::string(from), kGround);
    EXPECT_EQ(ntohs(request->second.sin_port), ConnectionDriverSiyi::kLocalPort);
  }

  void answer(UnitSocket& from, const Bytes& frame) {
    from.send_to(kGround, ConnectionDriverSiyi::kLocalPort, frame);
  }

  // Declared first and so destroyed last, after the sockets opened inside its namespace.
  std::optional<ostrel_test::NetnsFixture> net_;
  std::unique_ptr<UnitSocket> unit_;
  std::unique_ptr<UnitSocket> stranger_;
  Reports reports_;
};

TEST_F(SiyiDriverTest, ValidAnswerGivesTelemetryAndConnected) {
  ConnectionDriverSiyi driver(200ms);
  reports_.attach(driver);
  ASSERT_TRUE(driver.init(settings(kUnit)));
  expect_request();
  answer(*unit_, status_answer(87, -75));
  EXPECT_EQ(reports_.next_status(3s), CONNECTED);
  auto telemetry = reports_.take_telemetry();
  ASSERT_EQ(telemetry.size(), 1u);
  auto parsed = json::parse(telemetry[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["SNR"], Json::Value(87));
  EXPECT_EQ((*parsed)["RSSI"], Json::Value(-75));
  // Of the seven payload fields, only these two reach the telemetry.
  EXPECT_EQ(parsed->size(), 2u);
  // The log shows the raw bits of rssi.
  EXPECT_TRUE(logs().contains("rssi: 4294967221"));
  EXPECT_TRUE(logs().contains("sequence_id: 4660signal_strength_percent: 87inactive_time_ms: 10"));
}

TEST_F(SiyiDriverTest, MalformedAnswersAreRejected) {
  struct Case {
    const char* name;
    Bytes frame;
    std::string warning;
  };
  // Spoils one byte of an otherwise valid frame, so each case can fail only the check it names.
  auto with = [](std::size_t at, uint8_t value) {
    Bytes frame = status_answer(87, -75);
    frame[at] = value;
    return frame;
  };
  Bytes short_frame = status_answer(87, -75);
  short_frame.pop_back();
  Bytes long_frame = status_answer(87, -75);
  long_frame.push_back(0);
  const std::vector<Case> cases = {
      {"37 bytes", short_frame,
       "Received a packet that's too short or too long to be valid for what we expect"},
      {"39 bytes", long_frame,
       "Received a packet that's too short or too long to be valid for what we expect"},
      {"start mark", with(1, 0x67), "Received a packet with Invalid starting mask"},
      {"control", with(2, 0x01), "Received a packet that's not an ack"},
      {"command", with(7, 0x04), "Received a packet that's not an answer to rssi request"},
      {"length", with(3, 27), "Received a packet with invalid packet length"},
  };
  ConnectionDriverSiyi driver(100ms);
  reports_.attach(driver);
  ASSERT_TRUE(driver.init(settings(kUnit)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two cases expect the same warning; without clearing, the second would pass on the
    // first one's line.
    logs().clear();
    // One driver serves all cases, so each round must consume exactly one request and one status
    // to stay in step.
    expect_request();
    answer(*unit_, c.frame);
    EXPECT_EQ(reports_.next_status(3s), DISCONNECTED);
    EXPECT_TRUE(logs().contains(c.warning));
  }
  EXPECT_TRUE(reports_.take_telemetry().empty());
}

TEST_F(SiyiDriverTest, SilenceGivesDisconnectedEveryCycle) {
  ConnectionDriverSiyi driver(100ms, 150ms);
  reports_.attach(driver);
  ASSERT_TRUE(driver.init(settings(kUnit)));
  // An unchanged status is expected again in every cycle, not just on the first loss.
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    expect_request();
    EXPECT_EQ(reports_.next_status(2s), DISCONNECTED);
  }
}

TEST_F(SiyiDriverTest, ForeignSenderIsIgnored) {
  // The longer answer window leaves room for both datagrams to arrive within one cycle.
  ConnectionDriverSiyi driver(100ms, 500ms);
  reports_.attach(driver);
  ASSERT_TRUE(driver.init(settings(kUnit)));
  // The stranger answers first; the unit's own answer still counts.
  expect_request();
  // Values unlike the unit's, so the SNR check below shows whose answer was used.
  answer(*stranger_, status_answer(1, -1));
  answer(*unit_, status_answer(87, -75));
  EXPECT_EQ(reports_.next_status(3s), CONNECTED);
  auto telemetry = reports_.take_telemetry();
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_EQ((*json::parse(telemetry[0]))["SNR"], Json::Value(87));
  // Only the stranger answers: no link.
  expect_request();
  answer(*stranger_, status_answer(1, -1));
  EXPECT_EQ(reports_.next_status(3s), DISCONNECTED);
  EXPECT_TRUE(reports_.take_telemetry().empty());
}

TEST_F(SiyiDriverTest, EmptyAddressFailsTheSend) {
  ConnectionDriverSiyi driver(5s);
  reports_.attach(driver);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver.init(settings("")));
  EXPECT_EQ(reports_.next_status(1s), DISCONNECTED);
  // Well under the 5 s given to the driver, so the first cycle must start at init and a failed
  // send must be reported without waiting for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(unit_->receive(100ms));
}

// A unit that never answers: destruction must not wait out the 2 s answer time-out (a host's
// stop() waited for it with every Siyi driver configured).
TEST_F(SiyiDriverTest, DestructionEndsAWaitingCyclePromptly) {
  auto driver = std::make_unique<ConnectionDriverSiyi>();
  reports_.attach(*driver);
  ASSERT_TRUE(driver->init(settings(kUnit)));
  // Once the request is out, the driver is waiting for its answer, which is the state that
  // destruction has to interrupt.
  expect_request();
  const auto start = std::chrono::steady_clock::now();
  driver.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(SiyiDriverTest, OneInstancePerProcessAndTheRegistryCreatesIt) {
  // This driver holds the local port for the whole test, which is what makes a second construction
  // throw.
  auto driver = dorvik::DriverFactory().create("Siyi");
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->get_type(), "Siyi");
  EXPECT_TRUE(driver->is_radio());
  EXPECT_TRUE(driver->connection_settings().isNull());
  EXPECT_TRUE(driver->pairing_settings().isArray());
  // The local port is bound without reuse.
  EXPECT_THROW(ConnectionDriverSiyi{}, boost::system::system_error);
  // A second init keeps the one status thread.
  ASSERT_TRUE(driver->init(settings(kUnit)));
  ASSERT_TRUE(driver->init(settings(kUnit)));
}

}  // namespace
