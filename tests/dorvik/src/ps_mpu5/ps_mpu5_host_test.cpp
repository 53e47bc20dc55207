// End to end: the example host with one PsMpu5 driver against the simulated radio on 443 of a
// loopback address in the test's namespace prints the driver's statuses and its telemetry.
#include <gtest/gtest.h>

#include "dorvik/src/utility/net/tls_test_peers.h"
#include "json_conv.h"
#include "support/host_process.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

TEST(PsMpu5Host, PrintsStatusesAndTelemetry) {
  OSTREL_REQUIRE_NETNS();
  OSTREL_REQUIRE_HOST();

  ostrel_test::CertDir certs;
  ostrel_test::PeerProcess sim({OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/ps_mpu5_sim.py", "--certs",
                                certs.path(), "--host", "127.0.0.2", "--quiet", "--password",
                                "H0stPassw0rd"});
  ASSERT_TRUE(sim.wait_ready(10s)) << sim.describe();

  const ostrel_test::HostDir host_dir("ostrel-mpu5-host-");
  ASSERT_FALSE(host_dir.path().empty());
  const std::string config = ostrel_test::write_host_config(
      host_dir.path(), "gcs-mpu5", "trace",
      R"([{"type":"PsMpu5","name":"mpu","ip":"127.0.0.2","password":"H0stPassw0rd"}])");

  std::string output;
  {
    ostrel_test::HostProcess process(config, true);
    int connected = 0, telemetry = 0;
    ostrel_test::read_host_events(process, 20s, [&](const std::string& line, const Json::Value& event) {
      output += line + "\n";
      if (!event.isObject()) return false;
      if (event["event"] == "status" && event["name"] == "1" && event["status"] == 101) ++connected;
      if (event["event"] == "telemetry" && event["driver"] == 1 && event["data"]["SNR"] == 23 &&
          event["data"]["battery"] == 87)
        ++telemetry;
      return connected >= 2 && telemetry >= 2;
    });
    EXPECT_GE(connected, 2) << output;
    EXPECT_GE(telemetry, 2) << output;
    process.stop();
  }
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  EXPECT_EQ(output.find("H0stPassw0rd"), std::string::npos);
  EXPECT_EQ(output.find("q3hdw8pe2vnj6rsl4gat9mocx"), std::string::npos);
}

}  // namespace
