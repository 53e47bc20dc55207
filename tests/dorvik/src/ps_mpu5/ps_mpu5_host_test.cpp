// End to end: the example host with one PsMpu5 driver against the simulated radio on 443 of a
// loopback address in the test's namespace prints the driver's statuses and its telemetry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dorvik/src/utility/net/tls_test_peers.h"
#include "json_conv.h"
#include "support/host_process.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// The two counters and the collected text are filled while the host runs. The counters are judged
// before the stop and the text after it, so lines have to be read and kept as they arrive.
TEST(PsMpu5Host, PrintsStatusesAndTelemetry) {
  OSTREL_REQUIRE_NETNS();
  OSTREL_REQUIRE_HOST();

  ostrel_test::CertDir certs;
  // The address and password given to the simulator are repeated in the driver's configuration
  // below. Change them in both places, or the driver and the radio no longer agree.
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
      // A line that is not a JSON object is kept in the output but must not reach the lookups
      // below, since indexing a JSON string or number by a key is an error in JsonCpp.
      if (!event.isObject()) return false;
      if (event["event"] == "status" && event["name"] == "1" && event["status"] == 101) ++connected;
      // A missing member reads as null, which equals neither number, so telemetry without SNR or
      // battery is passed over without a failure.
      if (event["event"] == "telemetry" && event["driver"] == 1 && event["data"]["SNR"] == 23 &&
          event["data"]["battery"] == 87)
        ++telemetry;
      // One exchange reports one status and one telemetry text, so two of each prove that the
      // driver polled again. Returning true ends the reading before the 20 s are over.
      return connected >= 2 && telemetry >= 2;
    });
    EXPECT_GE(connected, 2) << output;
    EXPECT_GE(telemetry, 2) << output;
    process.stop();
  }
  // Sanitizer runtimes name themselves in their reports, so this word in the output means that the
  // host hit an error one of them detects.
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  // Unlike the check above, these two do not print the output on failure, which would repeat the
  // text that must stay hidden.
  EXPECT_EQ(output.find("H0stPassw0rd"), std::string::npos);
  EXPECT_EQ(output.find("q3hdw8pe2vnj6rsl4gat9mocx"), std::string::npos);
}

// The host's stop with a radio gone mute while the driver waits for its answer: within 1.5 s.
TEST(PsMpu5Host, StopsPromptlyWhenTheRadioGoesMute) {
  OSTREL_REQUIRE_NETNS();
  OSTREL_REQUIRE_HOST();

  ostrel_test::CertDir certs;
  ostrel_test::PeerProcess sim({OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/ps_mpu5_sim.py", "--certs",
                                certs.path(), "--host", "127.0.0.2"});
  const auto ready = sim.wait_for_line("ready", 10s);
  ASSERT_TRUE(ready) << sim.describe();
  // The port is the last word of the ready line: for "ready 40001" the text after the last space
  // is "40001". A line without a number there makes std::stoi throw.
  const auto control_port = static_cast<uint16_t>(std::stoi(ready->substr(ready->rfind(' ') + 1)));

  const ostrel_test::HostDir host_dir("ostrel-mpu5-host-");
  ASSERT_FALSE(host_dir.path().empty());
  const std::string config = ostrel_test::write_host_config(
      host_dir.path(), "gcs-mpu5", "trace", R"([{"type":"PsMpu5","name":"mpu","ip":"127.0.0.2"}])");
  ostrel_test::HostProcess process(config, true);
  std::string output;
  auto collect = [&output](const std::string& line) { output += line + "\n"; };
  // A session must be up before the radio is muted. Otherwise the stop would be timed against a
  // driver that is still connecting.
  ASSERT_TRUE(ostrel_test::read_host_events(process, 20s,
                                            [&](const std::string& line, const Json::Value& event) {
                                              collect(line);
                                              return event.isObject() && event["event"] == "status" &&
                                                     event["name"] == "1" && event["status"] == 101;
                                            }))
      << output;

  // One datagram to the radio's control port; it stops reading every open connection.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(control_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string mute = "mute";
  ::sendto(fd, mute.data(), mute.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  // A datagram is not acknowledged, so the simulator's own line is the proof that the command
  // arrived.
  ASSERT_TRUE(sim.wait_for_line(R"({"event":"mute"})", 3s));
  // The next request goes out unanswered (the host's log says so): the driver's read now waits.
  ASSERT_TRUE(ostrel_test::read_host_events(process, 3s, [&](const std::string& line, const Json::Value&) {
    collect(line);
    return line.find("Sending 'all settings' request") != std::string::npos;
  })) << output;

  // The clock starts before the signal, so delivery counts too. The negative pid addresses the
  // host's whole process group.
  const auto start = std::chrono::steady_clock::now();
  ::kill(-process.pid(), SIGTERM);
  // Waiting up to 10 s, well past the limit of 1.5 s, lets a slow stop show its measured time
  // instead of just a missing event.
  const bool stopped =
      ostrel_test::read_host_events(process, 10s, [&](const std::string& line, const Json::Value& event) {
        collect(line);
        return event.isObject() && event["event"] == "stopped";
      });
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(stopped) << output;
  EXPECT_LT(took, 1.5) << output;
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
}

}  // namespace
