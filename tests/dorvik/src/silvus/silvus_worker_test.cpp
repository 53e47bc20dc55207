// The Silvus driver's worker against the simulated radio in a namespace of its own: connection
// by ping and set-up, loss and return of the radio, failed set-ups and their pause, RSSI report
// telemetry and the periodic queries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dorvik/src/silvus/silvus_test_support.h"
#include "silvus/silvus_driver.h"

namespace {

using namespace silvus_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the driver's worker against a simulated radio and judges it by the statuses and telemetry
// its callbacks hand to a recorder, the calls the radio logged, and the driver's cache. The
// callbacks are registered in the constructor, ahead of init, so the first status is not lost, and
// the destructor stops the driver while the recorder they write to still exists. A test prepares
// values or faults on the radio, calls init and usually waits for the second CONNECTED: the first
// follows the ping, the second a finished set-up.
class TestDriver : public ConnectionDriverSilvus {
 public:
  explicit TestDriver(const Timing& timing = fast()) : ConnectionDriverSilvus(timing) {
    register_status_callback([this](const DriverStatusEnum& s) { recorder.status(s); });
    register_telemetry_callback([this](const std::string& t) { recorder.telemetry(t); });
  }
  ~TestDriver() override { stop(); }
  using ConnectionDriverSilvus::cache;
  Recorder recorder;
};

Json::Value settings(const std::string& text) { return json::parse(text).value(); }

class SilvusWorker : public ::testing::Test {
 protected:
  // The skip returns before a radio is made, and gtest then leaves out the test body; a failed
  // ready() has the same effect. The bodies can therefore use radio without a null check.
  void SetUp() override {
    if (!ostrel_test::in_private_netns) GTEST_SKIP() << "needs root and a private network namespace";
    radio = std::make_unique<SimulatedRadio>();
    ASSERT_TRUE(radio->ready()) << radio->describe();
  }
  std::unique_ptr<SimulatedRadio> radio;
};

TEST_F(SilvusWorker, RadioComesGoesAndComesBack) {
  radio->set("freq_bw", strings({"2385", "20"}));
  TestDriver driver;
  ASSERT_TRUE(driver.init(settings(R"({"name":"sv","ip":""})")));  // the address is detected
  ASSERT_TRUE(driver.recorder.wait_status(CONNECTED, 10s, 2));
  // The value was placed on the radio before init, so finding it in the cache proves that set-up
  // read it from the radio.
  EXPECT_EQ(driver.cache().channel, "2385");
  EXPECT_EQ(radio->control(R"({"op":"state"})")["values"]["rssi_report_address"],
            strings({kGroundIp, "2000"}));

  // Taking away the address makes the pings go unanswered while the simulator keeps running with
  // its values, so the same channel can be read again later.
  radio->net().ip(radio->ns(), {"addr", "del", std::string(kRadioIp) + "/8", "dev", "eth0"});
  ASSERT_TRUE(driver.recorder.wait_status(DISCONNECTED, 10s));
  auto cache = driver.cache();
  EXPECT_EQ(cache.network_id, "");
  EXPECT_EQ(cache.channel, "");
  EXPECT_EQ(cache.tx_power, "");
  EXPECT_EQ(cache.encryption_key, "");
  EXPECT_EQ(cache.bandwidth, "20");  // kept
  EXPECT_EQ(cache.encryption_profile, "AES ECB 256");

  radio->net().add_address(radio->ns(), "eth0", std::string(kRadioIp) + "/8");
  // Empties the radio's call log, so that its first entry below is the first call of the new
  // set-up.
  radio->clear();
  // The count runs from the start of the test: two CONNECTED from the first connection, two more
  // from this one.
  ASSERT_TRUE(driver.recorder.wait_status(CONNECTED, 15s, 4));
  auto methods = radio->methods();
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.front(), "mcast_xor_disable");  // set up anew
  EXPECT_EQ(driver.cache().channel, "2385");

  const auto start = Clock::now();
  driver.stop();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(driver.recorder.statuses().back(), DISCONNECTED);
}

TEST_F(SilvusWorker, FailedSetupPausesThenRetries) {
  // The fault hits two calls and then clears: attempts one and two fail during set-up, the third
  // goes through.
  radio->fault("rssi_report_period", "error", 0, 2);
  TestDriver driver;
  ASSERT_TRUE(driver.init(settings(R"({"name":"sv","ip":"10.0.5.20"})")));
  ASSERT_TRUE(driver.recorder.wait_status(CONFIGURATION_FAILED, 10s));
  // Taken once the test has seen the status, so slightly after the driver reported it. The
  // measured pause can come out a little under 10 * 200 ms = 2000 ms, hence the bound of 1900 ms.
  const auto failed = Clock::now();
  ASSERT_TRUE(driver.recorder.wait_status(CONNECTED, 10s, 2));  // step 1 of the second attempt
  // Ten idle cycles of 200 ms lie between the attempts.
  EXPECT_GE(Clock::now() - failed, 1900ms);
  ASSERT_TRUE(driver.recorder.wait_status(CONFIGURATION_FAILED, 10s, 2));
  // Attempts one and two report CONNECTED once each, for the ping. The third reports it twice, so
  // the fourth marks the finished set-up.
  ASSERT_TRUE(driver.recorder.wait_status(CONNECTED, 10s, 4));
  auto statuses = driver.recorder.statuses();
  EXPECT_EQ(std::vector<int>(statuses.begin(), statuses.begin() + 5),
            (std::vector<int>{CONNECTED, CONFIGURATION_FAILED, CONNECTED, CONFIGURATION_FAILED, CONNECTED}));
  EXPECT_TRUE(driver.is_connected());
}

TEST_F(SilvusWorker, RssiTelemetryAtMostEveryTwoSeconds) {
  TestDriver driver;
  ASSERT_TRUE(driver.init(settings(R"({"name":"sv","ip":""})")));
  ASSERT_TRUE(driver.recorder.wait_status(CONNECTED, 10s, 2));
  const auto connected = Clock::now();
  auto first = driver.recorder.wait_telemetry("RSSI1", 5s);
  ASSERT_FALSE(first.isNull());
  // 2500 ms leaves room for a report that comes once a second, but not for a driver that waits out
  // extra intervals before its first telemetry.
  EXPECT_LT(Clock::now() - connected, 2500ms);  // the first report is passed on at once
  // Comparing the whole text also catches extra or missing fields. SNR is the signal less the
  // noise: 45 - 20 = 25.
  EXPECT_EQ(
      json::to_string(first, false),
      R"({"RSSI":45,"RSSI1":45,"RSSI2":50,"SNR":25,"bandwidth":10,"frequency":2490,"network_id":"TAMBORIX","noise":20,"txpower":30})");

  std::this_thread::sleep_for(7s);  // reports arrive each second meanwhile
  std::vector<Clock::time_point> times;
  for (const auto& [at, data] : driver.recorder.telemetry())
    if (data.isMember("RSSI1")) times.push_back(at);
  // With a report each second and a spacing of two, entries fall 2 to 3 s apart. Even at 3 s, a
  // span of 7 s holds those at 0, 3 and 6 s.
  ASSERT_GE(times.size(), 3u);
  // 50 ms below the two seconds, since the times are those of the recorder and may jitter.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1950ms);
}

TEST_F(SilvusWorker, RssiReportsOnlyFromTheRadio) {
  LogCapture log;
  TestDriver driver;
  ASSERT_TRUE(driver.init(settings(R"({"name":"sv","ip":""})")));
  ASSERT_TRUE(driver.recorder.wait_status(CONNECTED, 10s, 2));
  // Stops the radio's periodic reports, so that telemetry after this point can come only from the
  // datagrams injected below.
  radio->control(R"({"op":"rssi_period","ms":0})");
  ASSERT_FALSE(driver.recorder.wait_telemetry("RSSI1", 5s).isNull());
  // Without this wait a spoofed report could be held back by the two-second spacing, and the test
  // would pass although the sender was never checked.
  std::this_thread::sleep_for(2100ms);  // past the spacing of the last telemetry
  const std::size_t from = driver.recorder.telemetry().size();

  // 0x13 0x91 0x00, RSSI1 "11", RSSI2 "11", noise "1"
  const std::string spoof = "139100138800023131138900023131138c000131";
  // A flood from another sender: dropped, and logged only a few times a second.
  for (int i = 0; i < 20; ++i)
    radio->control(R"({"op":"rssi","hex":")" + spoof + R"(","source":")" + kBeaconIp + R"("})");
  // This one carries the radio's own address, so the sender check does not stop it. It starts with
  // 139000 where the accepted report has 139100, and it breaks off after a lone 13; it too must
  // give no telemetry.
  radio->control(R"({"op":"rssi","hex":"13900013880002313113890002313113","source":")" +
                 std::string(kRadioIp) + R"("})");
  EXPECT_TRUE(driver.recorder.wait_telemetry("RSSI1", 1500ms, from).isNull());

  radio->control(R"({"op":"rssi","hex":"139100138800023132138900023132138c000131"})");
  auto report = driver.recorder.wait_telemetry("RSSI1", 3s, from);
  ASSERT_FALSE(report.isNull());
  // The spoofed reports carried 11, so 12 can come only from the last datagram. SNR follows as 12
  // - 1 = 11.
  EXPECT_EQ(report["RSSI1"], 12);
  EXPECT_EQ(report["SNR"], 11);
  // Twenty datagrams were refused: at least one line must say so, and at most ten may, which shows
  // that the logging is throttled.
  const int lines = log.count(std::string("ignoring a datagram from ") + kBeaconIp);
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 10);
}

// True when a thread of this process carries the name.
bool thread_named(const std::string& name) {
  std::error_code error;
  // Linux keeps one directory per thread here, with the name in comm. The kernel cuts names to 15
  // characters; "SilvusRssi2000" has 14 and can be compared whole.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    // A thread may end between the listing and the read. Its getline then fails and the entry is
    // passed over.
    if (std::getline(comm, text) && text == name) return true;
  }
  return false;
}

// True when a socket without reuse-address can be bound to the port: nothing holds it.
bool port_free(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // The wildcard address collides with a socket bound to the port on any local IPv4 address, so
  // the holder's own address need not be known.
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
  ::close(fd);
  return bound;
}

// Two radios report to the ground station's one RSSI port: each driver reports its own radio's
// values; one stopping leaves the other's reports flowing; the last to stop leaves the port free
// and no receiving thread behind.
TEST_F(SilvusWorker, TwoRadiosShareTheReportPort) {
  // The second radio sits on its own link and subnet, so the two differ by source address while
  // both send to port 2000.
  SimulatedRadio second({}, RadioPlace{"silvus2", "gnd1", "192.168.7.1", "192.168.7.2", "", "/24"});
  ASSERT_TRUE(second.ready()) << second.describe();
  // RSSI1 61, RSSI2 70, noise 20; the first radio sends RSSI1 45.
  second.control(R"({"op":"rssi_payload","hex":"139100138800023631138900023730138c00023230"})");

  TestDriver first_driver, second_driver;
  ASSERT_TRUE(first_driver.init(settings(R"({"name":"sva","ip":"10.0.5.20"})")));
  ASSERT_TRUE(second_driver.init(settings(R"({"name":"svb","ip":"192.168.7.2"})")));
  ASSERT_TRUE(first_driver.recorder.wait_status(CONNECTED, 10s, 2));
  ASSERT_TRUE(second_driver.recorder.wait_status(CONNECTED, 10s, 2));
  EXPECT_EQ(first_driver.recorder.wait_telemetry("RSSI1", 5s)["RSSI1"], 45);
  EXPECT_EQ(second_driver.recorder.wait_telemetry("RSSI1", 5s)["RSSI1"], 61);
  EXPECT_TRUE(thread_named("SilvusRssi2000"));

  second_driver.stop();
  // Telemetry recorded before the other driver stopped does not count; a fresh report has to
  // arrive.
  const std::size_t from = first_driver.recorder.telemetry().size();
  EXPECT_EQ(first_driver.recorder.wait_telemetry("RSSI1", 5s, from)["RSSI1"], 45);
  // Goes through the whole record, including the time when both drivers were running, so a single
  // value delivered to the wrong driver fails the test.
  for (auto* driver : {&first_driver, &second_driver}) {
    for (const auto& [at, data] : driver->recorder.telemetry()) {
      if (data.isMember("RSSI1")) {
        EXPECT_EQ(data["RSSI1"], driver == &first_driver ? 45 : 61);
      }
    }
  }

  // The order matters: the port is checked only after the second of the two users has gone.
  first_driver.stop();
  EXPECT_TRUE(port_free(2000));
  // The thread is joined by now; its entry may outlive the join by an instant.
  const auto deadline = Clock::now() + 2s;
  while (thread_named("SilvusRssi2000") && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(thread_named("SilvusRssi2000"));
}

TEST_F(SilvusWorker, QueriesOnTheirPeriods) {
  radio->set("current_tof", strings({"515", "0.000001", "3"}));
  radio->set("network_status", strings({"7", "515", "60"}));
  radio->control(
      R"({"op":"set","nodes":{"10.0.2.3":{"gps_mode":["locked-2d"],"gps_coordinates":["47.2","8.6","400"]}}})");
  TestDriver driver;
  ASSERT_TRUE(driver.init(
      settings(R"({"name":"sv","ip":"","battery":true,"extended_telemetry":true,"beacon":true})")));
  ASSERT_TRUE(driver.recorder.wait_status(CONNECTED, 10s, 2));
  EXPECT_EQ(driver.recorder.wait_telemetry("battery", 5s)["battery"], 85);
  auto temperature = driver.recorder.wait_telemetry("temperature", 5s);
  EXPECT_EQ(temperature["temperature"], 40);
  // The temperature comes in one message with the link values, not in a message of its own.
  EXPECT_TRUE(temperature.isMember("RSSI"));
  EXPECT_EQ(driver.recorder.wait_telemetry("gps_status", 5s)["gps_status"], 2);
  auto beacon = driver.recorder.wait_telemetry("beacon_id", 5s);
  EXPECT_EQ(beacon["beacon_id"], 515);
  EXPECT_EQ(beacon["beacon_link_quality"], 60);
  // The beacon's "locked-2d" is reported as 1, while the radio's own state above gives 2, so a
  // mix-up of the two nodes would show.
  EXPECT_EQ(beacon["beacon_gps_status"], 1);

  std::this_thread::sleep_for(3s);
  std::vector<Clock::time_point> battery, gps;
  for (const auto& [at, data] : driver.recorder.telemetry()) {
    if (data.isMember("battery")) battery.push_back(at);
    if (data.isMember("gps_status")) gps.push_back(at);
  }
  ASSERT_GE(battery.size(), 3u);
  // Checks the gap between neighbours, not an average, so two queries in quick succession are
  // caught even if the total looks right.
  for (std::size_t i = 1; i < battery.size(); ++i) EXPECT_GE(battery[i] - battery[i - 1], 550ms);
  for (std::size_t i = 1; i < gps.size(); ++i) EXPECT_GE(gps[i] - gps[i - 1], 450ms);
}

// While configure writes to the radio, the worker makes no query.
TEST_F(SilvusWorker, NoQueriesWhileConfiguring) {
  TestDriver driver;
  ASSERT_TRUE(driver.init(settings(R"({"name":"sv","ip":"","battery":true})")));
  ASSERT_TRUE(driver.recorder.wait_status(CONNECTED, 10s, 2));
  ASSERT_FALSE(driver.recorder.wait_telemetry("battery", 5s).isNull());
  // Holds one freq_bw call for 2.5 s, which keeps configure in the middle of its write while the
  // test watches the log.
  radio->fault("freq_bw", "delay", 2.5, 1);
  radio->clear();
  // configure blocks on the delayed call, so it needs a thread of its own. The future is declared
  // after the driver and waits for that thread when destroyed, so an early return from the test
  // cannot destroy the driver under it.
  auto configured =
      std::async(std::launch::async, [&] { return driver.configure(settings(R"({"bandwidth":"20"})")); });
  std::vector<std::string> methods;
  // Waits up to 100 * 20 ms = 2 s for the write to reach the radio; queries logged before it are
  // allowed.
  for (int i = 0; i < 100; ++i) {
    methods = radio->methods();
    if (std::find(methods.begin(), methods.end(), "freq_bw") != methods.end()) break;
    std::this_thread::sleep_for(20ms);
  }
  // Shorter than the 2.5 s delay, so configure is still waiting when the log is read again.
  std::this_thread::sleep_for(1500ms);  // several worker cycles and a battery period
  methods = radio->methods();
  auto at = std::find(methods.begin(), methods.end(), "freq_bw");
  ASSERT_NE(at, methods.end());
  // A distance of 1 means freq_bw is the last entry, with no call logged after it.
  EXPECT_EQ(std::distance(at, methods.end()), 1) << "queries while configuring";
  EXPECT_TRUE(configured.get());
  EXPECT_EQ(driver.cache().bandwidth, "20");
  // Queries resume afterwards.
  radio->clear();
  const std::size_t from = driver.recorder.telemetry().size();
  EXPECT_FALSE(driver.recorder.wait_telemetry("battery", 5s, from).isNull());
}

}  // namespace
