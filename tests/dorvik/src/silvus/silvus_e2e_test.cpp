// End to end: the example host with one Silvus driver against the simulated radio in a namespace
// behind a veth prints the driver's statuses and its RSSI, battery and GPS telemetry.
#include <gtest/gtest.h>

#include "json_conv.h"
#include "support/host_process.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// The line holds "name":number exactly, the number ending there.
bool holds_number(const std::string& line, const std::string& name, const std::string& number) {
  const std::string member = "\"" + name + "\":" + number;
  const auto at = line.find(member);
  if (at == std::string::npos) return false;
  const auto end = at + member.size();
  return end < line.size() && (line[end] == ',' || line[end] == '}');
}

TEST(SilvusHost, PrintsStatusesAndTelemetry) {
  OSTREL_REQUIRE_NETNS();
  OSTREL_REQUIRE_HOST();

  // The ground station's 10.16.5.20 gives the radio address 10.0.5.20.
  ostrel_test::NetnsFixture net;
  const auto radio = net.add_namespace("svradio");
  net.add_veth({"", "gnd0", "10.16.5.20/8"}, {radio, "eth0", "10.0.5.20/8"});
  ostrel_test::PeerProcess sim(
      {OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/silvus_sim.py", "--radio-ip", "10.0.5.20"}, radio);
  ASSERT_TRUE(sim.wait_ready(10s)) << sim.describe();

  const ostrel_test::HostDir host_dir("ostrel-sv-host-");
  ASSERT_FALSE(host_dir.path().empty());
  const std::string config = ostrel_test::write_host_config(
      host_dir.path(), "gcs-sv", "warning", R"([{"type":"Silvus","name":"sv","ip":"","battery":true}])");

  {
    ostrel_test::HostProcess process(config);
    bool connected = false, rssi = false, battery = false, gps = false;
    ostrel_test::read_host_events(process, 40s, [&](const std::string& line, const Json::Value& event) {
      EXPECT_EQ(line.find("8305917246"), std::string::npos) << line;  // the radio's key
      if (!event.isObject()) return false;
      if (event["event"] == "status" && event["name"] == "1" && event["status"] == 101) connected = true;
      if (event["event"] == "telemetry" && event["driver"] == 1) {
        const auto& data = event["data"];
        if (data["RSSI"] == 45 && data["SNR"] == 25 && data["frequency"] == 2490 &&
            data["network_id"] == "TAMBORIX")
          rssi = true;
        if (data["battery"] == 85) battery = true;
        if (data["gps_status"] == 2 && data["gps_lat"].isDouble()) {
          gps = true;
          // The radio's 47.1 as the library wrote it, not 47.100000000000001.
          EXPECT_TRUE(holds_number(line, "gps_lat", "47.1")) << line;
          EXPECT_TRUE(holds_number(line, "gps_lon", "8.5")) << line;
        }
      }
      return connected && rssi && battery && gps;
    });
    EXPECT_TRUE(connected);
    EXPECT_TRUE(rssi);
    EXPECT_TRUE(battery);
    EXPECT_TRUE(gps);
    process.stop();
  }
}

}  // namespace
