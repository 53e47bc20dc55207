// End to end: the example host with one Microhard driver against the simulated radio in a
// namespace behind a veth prints the driver's statuses and its telemetry, and writes its
// settings to the radio once.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json_conv.h"
#include "support/host_process.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// The simulated console in a namespace of its own behind a veth, and a directory for the host.
class MicrohardHost : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_NETNS();
    OSTREL_REQUIRE_HOST();
    net_ = std::make_unique<ostrel_test::NetnsFixture>();  // needs root: made after the checks
    const auto radio = net_->add_namespace("mhradio");
    net_->add_veth({"", "gnd0", "10.78.0.1/24"}, {radio, "eth0", "10.78.0.5/24"});
    sim_ = std::make_unique<ostrel_test::PeerProcess>(
        std::vector<std::string>{OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/microhard_sim.py", "--reply-ip",
                                 "10.78.0.5"},
        radio);
    ASSERT_TRUE(sim_->wait_ready(10s)) << sim_->describe();
    ASSERT_FALSE(host_dir_.path().empty());
  }

  std::string host_config(const std::string& drivers) const {
    return ostrel_test::write_host_config(host_dir_.path(), "gcs-mh", "warning", drivers);
  }

  std::unique_ptr<ostrel_test::NetnsFixture> net_;
  std::unique_ptr<ostrel_test::PeerProcess> sim_;
  const ostrel_test::HostDir host_dir_{"ostrel-mh-host-"};
};

TEST_F(MicrohardHost, PrintsStatusesAndTelemetry) {
  const std::string config = host_config(R"([{"type":"Microhard","name":"mh","ip":"","password":"wexlandgrip"}])");

  {
    ostrel_test::HostProcess process(config);
    bool connected = false, snr = false, rssi = false;
    ostrel_test::read_host_events(process, 30s, [&](const std::string&, const Json::Value& event) {
      if (!event.isObject()) return false;
      // The driver's first 100 may come before the engine has registered its callback (a
      // report is passed on only once one is), so only the link coming up is required here.
      if (event["event"] == "status" && event["name"] == "1" && event["status"] == 101) connected = true;
      if (event["event"] == "telemetry" && event["driver"] == 1) {
        if (event["data"]["SNR"] == 35) snr = true;
        if (event["data"]["RSSI"] == -67) rssi = true;
      }
      return connected && snr && rssi;
    });
    EXPECT_TRUE(connected);
    EXPECT_TRUE(snr);
    EXPECT_TRUE(rssi);
    process.stop();
  }
}

// Through the engine's road the driver hears its settings twice (its init, then the engine's
// configure of the idle pass, which arrives while the radio is still being read): the radio must
// still get each changed setting once and one flash write.
TEST_F(MicrohardHost, ChangedSettingsAreWrittenOnceWithOneFlashWrite) {
  // The radio holds channel 36 and power 30.
  const std::string config = host_config(
      R"([{"type":"Microhard","name":"mh","ip":"","password":"wexlandgrip","channel":"40","tx_power":"20"}])");

  ostrel_test::HostProcess process(config);
  // Set commands all go before polls: once the radio has seen three polls, every command queued
  // by the start-up has gone out.
  std::map<std::string, int> sent;
  int polls = 0;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (polls < 3 && std::chrono::steady_clock::now() < deadline) {
    auto line = sim_->read_line(1s);
    if (!line) continue;
    const Json::Value event = json::parse(*line).value_or(Json::Value());
    if (!event.isObject() || event["event"] != "command") continue;
    const std::string command = event["line"].asString();
    if (command == "AT+MWRSSI" || command == "AT+MWSNR")
      ++polls;
    else if (command.find('=') != std::string::npos || command == "AT&W")
      ++sent[command];
  }
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(sent, (std::map<std::string, int>{{"AT&W", 1}, {"AT+MWFREQ=40", 1}, {"AT+MWTXPOWERQ=20", 1}}));
  process.stop();
}

}  // namespace
