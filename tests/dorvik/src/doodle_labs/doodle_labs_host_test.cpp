// End to end: the example host with one DoodleLabs driver against the simulated radio in a
// namespace behind a veth prints the driver's statuses and its telemetry.
#include <gtest/gtest.h>

#include "json_conv.h"
#include "support/host_process.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// The flags build up over many events, so the summary values and the station values may come in
// different telemetry messages.
TEST(DoodleLabsHost, PrintsStatusesAndTelemetry) {
  OSTREL_REQUIRE_NETNS();
  OSTREL_REQUIRE_HOST();

  ostrel_test::NetnsFixture net;
  const auto radio = net.add_namespace("dlradio");
  // Both ends share one /16, so a broadcast sent from the host side reaches the simulator in its
  // namespace.
  net.add_veth({"", "gnd0", "10.223.0.1/16"}, {radio, "eth0", "10.223.1.2/16"});
  ostrel_test::PeerProcess sim(
      {OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/doodle_labs_sim.py", "--ip-addr", "10.223.1.2/16"}, radio);
  // The host starts only once the simulator is ready, so the 40 s below are spent on the driver
  // and not on starting Python.
  ASSERT_TRUE(sim.wait_ready(15s)) << sim.describe();

  const ostrel_test::HostDir host_dir("ostrel-dl-host-");
  ASSERT_FALSE(host_dir.path().empty());
  // The configured ip is the broadcast address of the /16, not the simulator's own, so the driver
  // has to find the radio before it can log in.
  const std::string config = ostrel_test::write_host_config(
      host_dir.path(), "gcs-dl", "warning",
      R"([{"type":"DoodleLabs","name":"dl","ip":"10.223.255.255","password":"KettleBrightMoon",
           "extended_telemetry":true}])");

  {
    ostrel_test::HostProcess process(config);
    bool connected = false, telemetry = false, station = false;
    ostrel_test::read_host_events(process, 40s, [&](const std::string&, const Json::Value& event) {
      if (!event.isObject()) return false;
      // The status event names the driver with the text "1", while the telemetry event below
      // carries the number 1.
      if (event["event"] == "status" && event["name"] == "1" && event["status"] == 101) connected = true;
      if (event["event"] == "telemetry" && event["driver"] == 1) {
        const Json::Value& data = event["data"];
        if (data["SNR"] == 35 && data["frequency"] == 2442 && data["bandwidth"] == "10") telemetry = true;
        if (data["RSSI"] == -61 && data["rx_rate"].isIntegral()) station = true;
      }
      return connected && telemetry && station;
    });
    EXPECT_TRUE(connected);
    EXPECT_TRUE(telemetry);
    EXPECT_TRUE(station);
    process.stop();
  }
}

}  // namespace
