// Thousands of forged source addresses, each within its own few lines a second, together write
// at most the overall budget: 50 lines a second for the master's refusals and the link layer's
// lines about unfinished messages, with one count line a second of the rest.

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "e2e/vehicle_fixture.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/udp.h"

namespace e2e {
namespace {

using ostrel_test::lines_of;

// One datagram from a socket bound to ip (any address of the loopback network is ours).
bool send_from(const std::string& ip, const std::string& data) {
  return ostrel_test::send_udp_from(ip, 29350, data);
}

TEST(LogBudgetE2E, ThousandsOfForgedSourcesWriteAtMostTheOverallBudget) {
  OSTREL_REQUIRE_NETNS();
  LogCapture::instance().clear();
  TempDir dir;
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}))));
  // The driver on "lo" is up: the forged neighbours' refusals are warnings.
  ASSERT_TRUE(recorder.wait_status(101, "1", 10s));

  // 4096 addresses, each sending once a second for 3 s: every other one an unreadable message,
  // the others a piece of a message that never ends (the link layer holds 64 of those at once).
  constexpr int kSources = 4096;
  constexpr int kSeconds = 3;
  const std::size_t log_start = LogCapture::instance().text().size();
  const auto start = Clock::now();
  int sent = 0;
  for (int second = 0; second < kSeconds; ++second) {
    for (int i = 0; i < kSources; ++i) {
      const std::string ip = "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      const std::string data = i % 2 == 0 ? "garbage " + std::to_string(second) + std::string(1, '\0')
                                          : "{\"piece\":" + std::to_string(second);
      if (send_from(ip, data)) ++sent;
      if (i % 64 == 63)
        std::this_thread::sleep_until(start + std::chrono::seconds(second) +
                                      std::chrono::microseconds(1000000LL * (i + 1) / kSources));
    }
  }
  const double seconds = seconds_between(start, Clock::now());
  // The ground has handled what was sent once it logs an unreadable datagram sent after it (from
  // a new address each time, until the overall budget lets one through).
  int marker = 0;
  ASSERT_TRUE(ostrel_test::eventually(
      [&] {
        send_from("127.2.0." + std::to_string(1 + marker++ % 250), "sync-marker" + std::string(1, '\0'));
        return LogCapture::instance().text().find("Couldn't parse message: sync-marker", log_start) !=
               std::string::npos;
      },
      10s));
  const std::string log = LogCapture::instance().text().substr(log_start);
  const std::size_t lines = lines_of(log).size();
  std::printf("[ figure ] %d datagrams from %d addresses in %.1f s: %zu log lines (%.0f a second)\n", sent,
              kSources, seconds, lines, lines / seconds);
  EXPECT_GE(sent, kSources * kSeconds * 9 / 10);
  // 50 lines in each second the flood touched (one more, started before its end), and a few others.
  const double bound = 50.0 * (std::ceil(seconds) + 1) + 10;
  EXPECT_LE(static_cast<double>(lines), bound) << log.substr(0, 4000);
  EXPECT_NE(log.find("more lines left out in the last second: over 50 lines a second from all sources"),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_NE(log.find("Too many unfinished messages"), std::string::npos) << "the link layer's lines took part";
}

}  // namespace
}  // namespace e2e
