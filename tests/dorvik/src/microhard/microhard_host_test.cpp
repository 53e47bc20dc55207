// End to end: the example host with one Microhard driver against the simulated radio in a
// namespace behind a veth prints the driver's statuses and its telemetry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "json_conv.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

TEST(MicrohardHost, PrintsStatusesAndTelemetry) {
  OSTREL_REQUIRE_NETNS();
  const std::string host = OSTREL_TEST_BINARY_DIR "/examples/ostrel-host";
  if (::access(host.c_str(), X_OK) != 0) GTEST_SKIP() << host << " is not built";

  ostrel_test::NetnsFixture net;
  const auto radio = net.add_namespace("mhradio");
  net.add_veth({"", "gnd0", "10.78.0.1/24"}, {radio, "eth0", "10.78.0.5/24"});
  ostrel_test::PeerProcess sim(
      {OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/microhard_sim.py", "--reply-ip", "10.78.0.5"}, radio);
  ASSERT_TRUE(sim.wait_ready(10s)) << sim.describe();

  char dir_template[] = "/tmp/ostrel-mh-host-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string config = dir + "/config.json";
  std::ofstream(config) << R"({"machine_name":"gcs-mh","configuration_file":")" << dir
                        << R"(/pairing-ostrel.json","loglevel":"warning",
      "drivers":[{"type":"Microhard","name":"mh","ip":"","password":"wexlandgrip"}]})";

  {
    // The host ends at the end of its input: keep its stdin open while it runs.
    ostrel_test::PeerProcess process({"/bin/sh", "-c", "sleep 120 | exec \"$0\" \"$1\"", host, config});
    bool disconnected = false, connected = false, snr = false, rssi = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(connected && snr && rssi) && std::chrono::steady_clock::now() < deadline) {
      auto line = process.read_line(1s);
      if (!line) continue;
      auto event = json::parse(*line).value_or(Json::Value());
      if (!event.isObject()) continue;
      if (event["event"] == "status" && event["name"] == "1") {
        if (event["status"] == 100) disconnected = true;
        if (event["status"] == 101) connected = disconnected;  // 100 comes first
      }
      if (event["event"] == "telemetry" && event["driver"] == 1) {
        if (event["data"]["SNR"] == 35) snr = true;
        if (event["data"]["RSSI"] == -67) rssi = true;
      }
    }
    EXPECT_TRUE(disconnected);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(snr);
    EXPECT_TRUE(rssi);
    process.stop();
  }
  std::system(("rm -rf -- '" + dir + "'").c_str());
}

}  // namespace
