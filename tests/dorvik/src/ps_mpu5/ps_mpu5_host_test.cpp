// End to end: the example host with one PsMpu5 driver against the simulated radio on 443 of a
// loopback address in the test's namespace prints the driver's statuses and its telemetry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "dorvik/src/utility/net/tls_test_peers.h"
#include "json_conv.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

TEST(PsMpu5Host, PrintsStatusesAndTelemetry) {
  OSTREL_REQUIRE_NETNS();
  const std::string host = OSTREL_TEST_BINARY_DIR "/examples/ostrel-host";
  if (::access(host.c_str(), X_OK) != 0) GTEST_SKIP() << host << " is not built";

  ostrel_test::CertDir certs;
  ostrel_test::PeerProcess sim({OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/ps_mpu5_sim.py", "--certs",
                                certs.path(), "--host", "127.0.0.2", "--quiet", "--password",
                                "H0stPassw0rd"});
  ASSERT_TRUE(sim.wait_ready(10s)) << sim.describe();

  char dir_template[] = "/tmp/ostrel-mpu5-host-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string config = dir + "/config.json";
  std::ofstream(config) << R"({"machine_name":"gcs-mpu5","configuration_file":")" << dir
                        << R"(/pairing-ostrel.json","loglevel":"trace",
      "drivers":[{"type":"PsMpu5","name":"mpu","ip":"127.0.0.2","password":"H0stPassw0rd"}]})";

  std::string output;
  {
    // The host ends at the end of its input: keep its stdin open while it runs.
    ostrel_test::PeerProcess process({"/bin/sh", "-c", "sleep 120 | exec \"$0\" \"$1\" 2>&1", host, config});
    int connected = 0, telemetry = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((connected < 2 || telemetry < 2) && std::chrono::steady_clock::now() < deadline) {
      auto line = process.read_line(1s);
      if (!line) continue;
      output += *line + "\n";
      auto event = json::parse(*line).value_or(Json::Value());
      if (!event.isObject()) continue;
      if (event["event"] == "status" && event["name"] == "1" && event["status"] == 101) ++connected;
      if (event["event"] == "telemetry" && event["driver"] == 1 && event["data"]["SNR"] == 23 &&
          event["data"]["battery"] == 87)
        ++telemetry;
    }
    EXPECT_GE(connected, 2) << output;
    EXPECT_GE(telemetry, 2) << output;
    process.stop();
  }
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  EXPECT_EQ(output.find("H0stPassw0rd"), std::string::npos);
  EXPECT_EQ(output.find("q3hdw8pe2vnj6rsl4gat9mocx"), std::string::npos);
  std::system(("rm -rf -- '" + dir + "'").c_str());
}

}  // namespace
