// The telnet session against the simulated console on loopback (private namespace, port 23).
#include "microhard/microhard_telnet.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using microhard::TelnetSession;
using Read = TelnetSession::ReadResult;

std::unique_ptr<ostrel_test::PeerProcess> start_console(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/microhard_sim.py",
                                "--address",        "127.0.0.1",
                                "--reply-ip",       "127.0.0.1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto peer = std::make_unique<ostrel_test::PeerProcess>(argv);
  EXPECT_TRUE(peer->wait_ready(10s)) << peer->describe();
  return peer;
}

// Logs in and sends one command; returns the read result and the answer.
Read login_and_ask(TelnetSession& session, const std::string& command, std::string& answer) {
  // This flag is never set, so each step ends by a match, a refusal, a close or its time-out.
  std::atomic<bool> stop{false};
  EXPECT_EQ(session.connect("127.0.0.1", 23, 1000ms, stop), TelnetSession::ConnectResult::connected);
  EXPECT_EQ(session.read_until({"login:"}, {"incorrect"}, answer, 2000ms, stop), Read::matched);
  session.send_line("admin");
  EXPECT_EQ(session.read_until({"Password:"}, {"incorrect"}, answer, 2000ms, stop), Read::matched);
  session.send_line("wexlandgrip");
  EXPECT_EQ(session.read_until({"Entering"}, {"incorrect"}, answer, 2000ms, stop), Read::matched);
  // Drops whatever the console sent after "Entering", so leftover login text cannot be taken for
  // the answer to the command.
  session.discard_input();
  session.send_line(command);
  return session.read_until({"OK"}, {"Invalid"}, answer, 2000ms, stop);
}

TEST(MicrohardTelnet, NoiseAndSplitAnswersAreGathered) {
  OSTREL_REQUIRE_NETNS();
  for (const char* fault : {"--nul-iac", "--split"}) {
    // Declared inside the loop and before the session, so each round closes its session first and
    // then releases the console, leaving port 23 to the next one.
    auto console = start_console({fault});
    TelnetSession session;
    std::string answer;
    EXPECT_EQ(login_and_ask(session, "AT+MWFREQ", answer), Read::matched) << fault;
    // NUL bytes are dropped, the text after them kept.
    EXPECT_EQ(answer.find('\0'), std::string::npos) << fault;
    EXPECT_NE(answer.find("+MWFREQ: 36"), std::string::npos) << fault;
  }
}

TEST(MicrohardTelnet, RefusedTimedOutClosedAndStopped) {
  OSTREL_REQUIRE_NETNS();
  auto console = start_console({"--unanswered", "AT+MWBAND", "--close-after", "AT+MWEMINF"});
  TelnetSession session;
  std::string answer;
  // A refusal ends the exchange but not the connection: the steps below reuse this session, and
  // their order matters because the close comes last.
  EXPECT_EQ(login_and_ask(session, "AT+NOPE", answer), Read::refused);

  std::atomic<bool> stop{false};
  session.send_line("AT+MWBAND");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.read_until({"OK"}, {"Invalid"}, answer, 300ms, stop), Read::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.read_until({"OK"}, {"Invalid"}, answer, 5000ms, stop), Read::stopped);
  stopper.join();
  // The flag is set after 100 ms, so the read has about 50 ms to notice it, far less than its own
  // 5000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);

  // The flag has to be cleared, or the next read would end as stopped before it could see the
  // close.
  stop = false;
  session.send_line("AT+MWEMINF");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.read_until({"OK"}, {"Invalid"}, answer, 5000ms, stop), Read::closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  // Sending on the closed connection neither raises SIGPIPE nor blocks; reads stay closed.
  session.send_line("AT+MWFREQ");
  session.send_line("AT+MWFREQ");
  // Closed rather than timed_out, although nothing arrives in the 100 ms: the session remembers
  // that its peer is gone.
  EXPECT_EQ(session.read_until({"OK"}, {"Invalid"}, answer, 100ms, stop), Read::closed);
}

TEST(MicrohardTelnet, FloodStopsAtTheCapAsAFailedExchange) {
  OSTREL_REQUIRE_NETNS();
  auto console = start_console({"--flood", "AT+MWFREQ"});
  TelnetSession session;
  std::string answer;
  EXPECT_EQ(login_and_ask(session, "AT+MWFREQ", answer), Read::oversized);
  EXPECT_GT(answer.size(), TelnetSession::kMaxAnswerBytes);
  // The answer is not cut back to the cap: the last piece read may carry it past by up to 1023
  // bytes.
  EXPECT_LE(answer.size(), TelnetSession::kMaxAnswerBytes + 1023);
}

TEST(MicrohardTelnet, ConnectFailures) {
  OSTREL_REQUIRE_NETNS();
  std::atomic<bool> stop{false};
  TelnetSession session;
  EXPECT_EQ(session.connect("radio.local", 23, 500ms, stop), TelnetSession::ConnectResult::bad_address);
  // No console is started in this test, so nothing listens on port 23 and a valid address still
  // fails. The host name before it is turned down as an address, a separate result.
  EXPECT_EQ(session.connect("127.0.0.1", 23, 500ms, stop), TelnetSession::ConnectResult::failed);
  EXPECT_FALSE(session.is_open());
  std::string answer;
  EXPECT_EQ(session.read_until({"login:"}, {}, answer, 100ms, stop), Read::closed);
}

}  // namespace
