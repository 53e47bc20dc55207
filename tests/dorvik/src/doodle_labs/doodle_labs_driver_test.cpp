// The DoodleLabs driver against the simulated radio (tests/sim/doodle_labs_sim.py) in a network
// namespace of its own behind a veth: discovery by broadcast, login, the radio read, telemetry,
// radio loss and return, session expiry and re-initialisation.
#include "doodle_labs/doodle_labs_driver.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "json_conv.h"
#include "support/driver_recorder.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/test_env.h"
#include "utility/net/http.h"

namespace {

using namespace std::chrono_literals;
using doodle_labs::ConnectionDriverDoodleLabs;

constexpr const char* kRadioIp = "10.223.1.2";

using ostrel_test::parse;

class TestDriver : public ConnectionDriverDoodleLabs {
 public:
  static Timing fast() {
    Timing t;
    t.request_timeout = std::chrono::seconds(2);
    t.lost_pause = 1000ms;
    return t;
  }
  explicit TestDriver(const Timing& timing = fast()) : ConnectionDriverDoodleLabs(timing) {}
  // The worker ends before this class is torn down under it (as the owner stops before destroying).
  ~TestDriver() override { stop(); }
};

using Recorder = ostrel_test::DriverRecorder;

using LogCapture = ostrel_test::SpdlogCapture;

class DoodleLabsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ostrel_test::in_private_netns) GTEST_SKIP() << "needs root and a private network namespace";
    net_ = std::make_unique<ostrel_test::NetnsFixture>();
    radio_ns_ = net_->add_namespace("dlradio");
    net_->add_veth({"", "gnd0", "10.223.0.1/16"}, {radio_ns_, "eth0", std::string(kRadioIp) + "/16"});
  }

  void start_sim(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/doodle_labs_sim.py", "--ip-addr",
                                  std::string(kRadioIp) + "/16"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<ostrel_test::PeerProcess>(argv, radio_ns_);
    ASSERT_TRUE(sim_->wait_ready(15s)) << sim_->describe();
  }

  std::unique_ptr<TestDriver> start_driver(const std::string& settings) {
    auto driver = std::make_unique<TestDriver>();
    recorder_.attach(*driver);
    EXPECT_TRUE(driver->init(parse(settings)));
    return driver;
  }

  // The radio's requests (parsed), until one satisfies last or the deadline passes.
  std::vector<Json::Value> requests_until(const std::function<bool(const Json::Value&)>& last,
                                          std::chrono::milliseconds timeout) {
    std::vector<Json::Value> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = sim_->read_line_by(deadline);
      if (!line) break;
      auto event = parse(*line);
      if (!event.isObject() || event["event"] != "request") continue;
      out.push_back(event);
      if (last(event["body"])) break;
    }
    return out;
  }

  // A fault switch of the radio, set at run time through its control path.
  void set_fault(const std::string& name, const Json::Value& value) {
    Json::Value body;
    body["fault"] = name;
    body["value"] = value;
    auto response = net::http::secure_request(net::http::Method::POST, {kRadioIp, 443, "/control"},
                                              {{net::http::Header::CONTENT_TYPE, "application/json"}},
                                              json::to_string(body, false), 3s, "")
                        .get();
    ASSERT_EQ(response.status, 200);
  }

  int connected_count() {
    auto s = recorder_.statuses();
    return static_cast<int>(std::count(s.begin(), s.end(), CONNECTED));
  }

  std::unique_ptr<ostrel_test::NetnsFixture> net_;
  std::string radio_ns_;
  std::unique_ptr<ostrel_test::PeerProcess> sim_;
  Recorder recorder_;
};

bool is_method(const Json::Value& body, const char* object, const char* method) {
  return body["params"][1] == object && body["params"][2] == method;
}

TEST_F(DoodleLabsSim, DiscoversLogsInReadsAndReportsTelemetryThenLosesAndFindsTheRadio) {
  start_sim();
  LogCapture log;
  auto driver = start_driver(
      R"({"name":"dl","ip":"10.223.255.255","password":"Wrong_pass1","extended_telemetry":true,
          "encryption_key":"8305917246","network_id":"TAMBORIX"})");
  ASSERT_TRUE(recorder_.wait_status(CONNECTED, 15s));
  EXPECT_EQ(driver->get_radio_webpage(), std::string("https://") + kRadioIp);

  // The login falls back to the factory password; ids start again at 1; then the radio read.
  auto requests = requests_until(
      [](const Json::Value& b) {
        return is_method(b, "file", "exec") && b["params"][3]["command"] == "iwinfo";
      },
      15s);
  ASSERT_GE(requests.size(), 6u);
  EXPECT_EQ(
      requests[0]["raw"],
      R"({"id":1,"jsonrpc":"2.0","method":"call","params":["00000000000000000000000000000000","session","login",)"
      R"({"password":"Wrong_pass1","username":"root"}]})");
  EXPECT_EQ(requests[0]["content_type"], "application/json");
  EXPECT_EQ(requests[1]["body"]["params"][3]["password"], "KettleBrightMoon");
  EXPECT_EQ(requests[1]["body"]["id"], 1);
  EXPECT_EQ(requests[2]["body"]["id"], 2);
  EXPECT_TRUE(is_method(requests[2]["body"], "file", "read"));
  EXPECT_TRUE(is_method(requests[3]["body"], "iwinfo", "freqlist"));
  EXPECT_EQ(requests[4]["body"]["params"][3]["command"], "uci");
  EXPECT_EQ(requests[5]["body"]["params"][3]["path"], "/etc/models_conf");
  // The radio already holds the driver's settings: nothing is written.
  for (const auto& r : requests) EXPECT_FALSE(is_method(r["body"], "uci", "set")) << r["raw"].asString();

  // Telemetry about every 2 s with the radio's values; the station part replaces RSSI and tx_mhz.
  ASSERT_TRUE(recorder_.wait_telemetry(3, 12s));
  auto telemetry = recorder_.timed_telemetry();
  Json::Value values = parse(telemetry[0].second);
  EXPECT_EQ(values["bandwidth"], "10");
  EXPECT_EQ(values["network_id"], "TAMBORIX");
  EXPECT_EQ(values["channel"], 7);
  EXPECT_EQ(values["frequency"], 2442);
  EXPECT_EQ(values["quality"], 71);
  EXPECT_EQ(values["SNR"], 35);
  EXPECT_EQ(values["noise"], -95);
  EXPECT_EQ(values["RSSI"], -61);
  EXPECT_EQ(values["RSSI1"], -63);
  EXPECT_EQ(values["rx_rate"].asUInt64(), 123456u);
  EXPECT_EQ(values["tx_mhz"], 65.0);
  EXPECT_EQ(values["rx_mhz"], 58.5);
  const auto gap = telemetry[2].first - telemetry[1].first;
  EXPECT_GT(gap, 1500ms);
  EXPECT_LT(gap, 3500ms);

  // The radio goes away: "Radio timeout!" and 100; it comes back: 101 again.
  const auto statuses = recorder_.statuses();
  const auto disconnected_before = std::count(statuses.begin(), statuses.end(), DISCONNECTED);
  net_->set_up(radio_ns_, "eth0", false);
  ASSERT_TRUE(recorder_.wait_status(DISCONNECTED, 20s, static_cast<int>(disconnected_before) + 1));
  EXPECT_NE(log.text().find("Radio timeout!"), std::string::npos);
  EXPECT_EQ(driver->get_radio_webpage(), "");
  net_->set_up(radio_ns_, "eth0", true);
  ASSERT_TRUE(recorder_.wait_status(CONNECTED, 25s, 2));
  const auto count = recorder_.telemetry_count();
  ASSERT_TRUE(recorder_.wait_telemetry(count + 1, 10s));

  driver->stop();
  EXPECT_EQ(recorder_.statuses().back(), DISCONNECTED);
  const std::string text = log.text();
  for (const char* secret : {"Wrong_pass1", "KettleBrightMoon", "8305917246"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(DoodleLabsSim, RefusedLoginReportsAuthenticationFailedAndNoTelemetry) {
  start_sim({"--fault", "wrong_password"});
  auto driver = start_driver(R"({"name":"dl","ip":"","password":"Other_pass1"})");
  ASSERT_TRUE(recorder_.wait_status(AUTHENTICATION_FAILED, 15s, 2));  // tried again every cycle
  EXPECT_EQ(recorder_.telemetry_count(), 0u);
  // A new password re-initialises the driver even while it is not connected.
  set_fault("wrong_password", Json::Value());
  EXPECT_TRUE(driver->configure(parse(R"({"password":"KettleBrightMoon"})")));
  ASSERT_TRUE(recorder_.wait_status(CONNECTED, 15s, 2));
  EXPECT_EQ(driver->read_configuration()["password"], "KettleBrightMoon");
  ASSERT_TRUE(recorder_.wait_telemetry(1, 10s));
}

TEST_F(DoodleLabsSim, ExpiredSessionReportsDisconnectedAndLogsInAgain) {
  start_sim();
  auto driver = start_driver(R"({"name":"dl","ip":"10.223.1.2"})");
  ASSERT_TRUE(recorder_.wait_telemetry(1, 15s));
  const int connected = connected_count();
  set_fault("expire", true);
  ASSERT_TRUE(recorder_.wait_status(DISCONNECTED, 10s));
  ASSERT_TRUE(recorder_.wait_status(CONNECTED, 10s, connected + 1));
  const auto count = recorder_.telemetry_count();
  ASSERT_TRUE(recorder_.wait_telemetry(count + 1, 10s));
}

TEST_F(DoodleLabsSim, ReinitialisationWhileConnected) {
  start_sim();
  auto driver = start_driver(R"({"name":"dl","ip":"10.223.255.255"})");
  ASSERT_TRUE(recorder_.wait_telemetry(1, 15s));
  const auto before = recorder_.statuses().size();
  const int connected = connected_count();
  // A new address: 102, 101, 100, then the new worker finds the radio there and logs in.
  EXPECT_TRUE(driver->configure(parse(R"({"ip":"10.223.1.2"})")));
  ASSERT_TRUE(recorder_.wait_status(CONNECTED, 15s, connected + 2));
  auto statuses = recorder_.statuses();
  std::vector<int> after(statuses.begin() + static_cast<std::ptrdiff_t>(before), statuses.end());
  ASSERT_GE(after.size(), 4u);
  EXPECT_EQ(std::vector<int>(after.begin(), after.begin() + 4),
            (std::vector<int>{CONFIGURING, CONNECTED, DISCONNECTED, CONNECTED}));
  EXPECT_EQ(driver->read_configuration()["ip"], "10.223.1.2");

  // A channel change while connected goes to the radio and restarts its wireless interface.
  EXPECT_TRUE(driver->configure(parse(R"({"channel":3})")));
  auto requests =
      requests_until([](const Json::Value& b) { return b["params"][3]["command"] == "wifi"; }, 10s);
  bool channel_written = false;
  for (const auto& r : requests)
    if (is_method(r["body"], "uci", "set") && r["body"]["params"][3]["values"]["channel"] == "3")
      channel_written = true;
  EXPECT_TRUE(channel_written);

  // Concurrent re-initialisations and an owner's stop never join one worker twice.
  auto a =
      std::async(std::launch::async, [&] { return driver->configure(parse(R"({"username":"admin"})")); });
  auto b = std::async(std::launch::async, [&] { return driver->configure(parse(R"({"username":"root"})")); });
  a.get();
  b.get();
  auto c =
      std::async(std::launch::async, [&] { return driver->configure(parse(R"({"username":"admin"})")); });
  driver->stop();
  c.get();
  const auto start = std::chrono::steady_clock::now();
  driver.reset();  // joins whatever worker the last re-initialisation started
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(DoodleLabsSim, OversizeAnswersAndAMalformedIngressList) {
  start_sim({"--fault", "oversize", "--malformed-ingress", "--stations", "3"});
  auto driver = start_driver(R"({"name":"dl","ip":"","extended_telemetry":true})");
  ASSERT_TRUE(recorder_.wait_telemetry(2, 20s));
  // Only the bounded start of the answer is read: "bandwidth" alone, and the driver lives on.
  Json::Value values = parse(recorder_.timed_telemetry()[0].second);
  EXPECT_EQ(values["bandwidth"], "10");
  EXPECT_FALSE(values.isMember("channel"));
  set_fault("oversize", Json::Value());
  const auto count = recorder_.telemetry_count();
  ASSERT_TRUE(recorder_.wait_telemetry(count + 2, 10s));
  values = parse(recorder_.timed_telemetry().back().second);
  EXPECT_EQ(values["channel"], 7);
  EXPECT_EQ(values["RSSI"], -63);  // no station named: the last of three
}

TEST_F(DoodleLabsSim, RefusedWritesAndAHangingRadio) {
  start_sim();
  auto driver = start_driver(R"({"name":"dl","ip":"10.223.1.2"})");
  ASSERT_TRUE(recorder_.wait_telemetry(1, 15s));
  // The radio refuses the wireless group: the configuration fails and reports 100.
  set_fault("refuse", "wireless");
  EXPECT_FALSE(driver->configure(parse(R"({"channel":3})")));
  EXPECT_EQ(recorder_.statuses().back(), DISCONNECTED);
  set_fault("refuse", Json::Value());

  // Every answer hangs: a stop still ends the pending request and the worker promptly.
  const int connected = connected_count();
  ASSERT_TRUE(recorder_.wait_status(CONNECTED, 15s, connected + 1));  // logged in again
  set_fault("hang", true);
  const auto count = recorder_.telemetry_count();
  EXPECT_FALSE(recorder_.wait_telemetry(count + 1, 4s));
  const auto start = std::chrono::steady_clock::now();
  driver->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  set_fault("hang", Json::Value());
}

// The statuses without repeats in a row: the worker repeats its 100 and -102 at its own pace.
std::vector<int> distinct_runs(const std::vector<int>& statuses) {
  std::vector<int> runs;
  for (int s : statuses)
    if (runs.empty() || runs.back() != s) runs.push_back(s);
  return runs;
}

// Scripted radios and one host call each: what the driver reports on the way, and that after
// stop() (prompt in every phase) the status is 100 and nothing follows it. No 101 comes from a
// driver that never logged in.
TEST_F(DoodleLabsSim, StatusSequencesOfScriptedRadios) {
  struct Case {
    const char* name;
    std::vector<std::string> sim;
    std::chrono::milliseconds discovery_window;
    int before_status;        // waited for (this many times) before the host call; 0 = none
    int before_count;
    const char* before_event;  // or a radio event waited for ("" = none)
    const char* configuration;  // the host call: configure with this, or nullptr for stop()
    int after_status;           // waited for (this many times) after a configure
    int after_count;
    std::vector<int> runs;  // the statuses in the end, repeats in a row taken as one
  };
  const std::vector<Case> cases{
      {"new password while no radio answers", {"--no-discovery"}, 1000ms, DISCONNECTED, 1, "",
       R"({"password":"Other_pass1"})", DISCONNECTED, 2, {DISCONNECTED}},
      {"new password while the radio refuses every login", {"--fault", "wrong_password"}, 1000ms,
       AUTHENTICATION_FAILED, 1, "", R"({"password":"Other_pass1"})", AUTHENTICATION_FAILED, 2,
       {AUTHENTICATION_FAILED, DISCONNECTED}},
      {"stop during the radio read after the login", {"--fault", "slow=1"}, 1000ms, CONNECTED, 1, "",
       nullptr, 0, 0, {CONNECTED, DISCONNECTED}},
      {"stop during discovery", {}, 10000ms, 0, 0, "\"discovery\"", nullptr, 0, 0, {DISCONNECTED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_sim(c.sim);
    auto timing = TestDriver::fast();
    timing.discovery_window = c.discovery_window;
    auto driver = std::make_unique<TestDriver>(timing);
    Recorder recorder;
    recorder.attach_status(*driver);
    ASSERT_TRUE(driver->init(parse(R"({"name":"dl","ip":""})")));
    if (c.before_status != 0) {
      ASSERT_TRUE(recorder.wait_status(c.before_status, 15s, c.before_count));
    }
    if (*c.before_event) {
      ASSERT_TRUE(sim_->wait_for_line(c.before_event, 10s));
    }
    if (c.configuration != nullptr) {
      EXPECT_TRUE(driver->configure(parse(c.configuration)));
      ASSERT_TRUE(recorder.wait_status(c.after_status, 15s, c.after_count));
      // The settings as configured, nothing added on the way.
      EXPECT_FALSE(driver->read_configuration().isMember("extended_telemetry"));
    }
    const auto start = std::chrono::steady_clock::now();
    driver->stop();
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(stop_ms, 1000);
    // The worker has ended: stop's 100 is the last word.
    EXPECT_EQ(driver->status(), DISCONNECTED);
    EXPECT_EQ(distinct_runs(recorder.statuses()), c.runs);
    driver.reset();
    sim_.reset();
  }
}

TEST_F(DoodleLabsSim, NoRadioReportsDisconnectedOnce) {
  start_sim({"--no-discovery"});
  auto driver = start_driver(R"({"name":"dl","ip":""})");
  ASSERT_TRUE(recorder_.wait_status(DISCONNECTED, 5s));
  // Two more cycles without a radio bring no second report.
  EXPECT_FALSE(recorder_.wait_status(DISCONNECTED, 5s, 2));
  EXPECT_EQ(recorder_.statuses(), std::vector<int>{DISCONNECTED});
  const auto start = std::chrono::steady_clock::now();
  driver->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
