// The Microhard driver against the simulated radio (tests/sim/microhard_sim.py) in a network
// namespace of its own, reached over a veth: discovery, login, the AT dialogue, the poll, the
// fault switches and the lifecycle.
#include "microhard/microhard_driver.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "driver_factory.h"
#include "json_conv.h"
#include "support/driver_recorder.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using microhard::ConnectionDriverMicrohard;

constexpr const char* kRadioIp = "10.77.0.5";

// Shorter waits than the radio's own, so faults show within a few seconds.
class TestDriver : public ConnectionDriverMicrohard {
 public:
  // Starts from the default Timing, so a field not set here keeps the driver's own value.
  // configure_budget has to stay well above command: one test raises command to 3000 ms and still
  // expects configure to return before the 8000 ms are used up.
  static Timing fast() {
    Timing t;
    t.connect = 1000ms;
    t.login = 1500ms;
    t.command = 1500ms;
    t.poll = 400ms;
    t.step_wait = 100ms;
    t.configure_budget = 8000ms;
    return t;
  }
  explicit TestDriver(const Timing& timing = fast()) : ConnectionDriverMicrohard(timing) {}
};

using Recorder = ostrel_test::DriverRecorder;

using LogCapture = ostrel_test::SpdlogCapture;

using ostrel_test::parse;

// One radio namespace behind a veth, and the simulator in it.
class MicrohardSim : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once, so no namespace is created without the rights for it,
  // and gtest then skips the test body, which would otherwise use a null net_.
  void SetUp() override {
    if (!ostrel_test::in_private_netns) GTEST_SKIP() << "needs root and a private network namespace";
    net_ = std::make_unique<ostrel_test::NetnsFixture>();
    radio_ns_ = net_->add_namespace("mhradio");
    net_->add_veth({"", "gnd0", "10.77.0.1/24"}, {radio_ns_, "eth0", std::string(kRadioIp) + "/24"});
  }

  // Extra switches go after the fixed arguments. When called a second time, the new process is
  // built before the assignment destroys the old one, so a test that restarts the simulator resets
  // sim_ first; otherwise both would want the same address and port.
  void start_sim(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/microhard_sim.py", "--reply-ip",
                                  kRadioIp};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<ostrel_test::PeerProcess>(argv, radio_ns_);
    ASSERT_TRUE(sim_->wait_ready(10s)) << sim_->describe();
  }

  std::unique_ptr<TestDriver> start_driver(
      const std::string& settings = R"({"name":"mh","ip":"","password":"wexlandgrip"})",
      const ConnectionDriverMicrohard::Timing& timing = TestDriver::fast()) {
    auto driver = std::make_unique<TestDriver>(timing);
    // The recorder is attached before init because init starts the worker, whose first
    // DISCONNECTED could otherwise be reported with nobody listening.
    recorder_.attach(*driver);
    EXPECT_TRUE(driver->init(parse(settings)));
    return driver;
  }

  // The commands the radio received, in order, until (and including) one that starts with last.
  std::vector<std::string> commands_until(const std::string& last, std::chrono::milliseconds timeout) {
    // Reading consumes the simulator's output: events of other kinds met on the way are dropped,
    // and the next call goes on after the last line taken. Tests therefore have to ask for events
    // in the order the radio emits them. On a time-out the commands gathered so far are returned,
    // and the caller notices by comparing them.
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = sim_->read_line_by(deadline);
      if (!line) break;
      auto event = parse(*line);
      if (!event.isObject() || event["event"] != "command") continue;
      out.push_back(event["line"].asString());
      // rfind with position 0 tests the start of the string only, so "AT+MWFREQ=" ends the loop at
      // "AT+MWFREQ=44" but not at the plain read "AT+MWFREQ".
      if (out.back().rfind(last, 0) == 0) break;
    }
    return out;
  }

  // Values of the radio's events of one kind, until one whose field starts with last.
  std::vector<std::string> events_until(const std::string& kind, const std::string& field,
                                        const std::string& last, std::chrono::milliseconds timeout) {
    // Consumes output just as commands_until does, so commands that arrive before the wanted event
    // are lost to later calls. The field is read as text, and the last match is included in the
    // result.
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = sim_->read_line_by(deadline);
      if (!line) break;
      auto event = parse(*line);
      if (!event.isObject() || event["event"] != kind) continue;
      out.push_back(event[field].asString());
      if (out.back().rfind(last, 0) == 0) break;
    }
    return out;
  }

  // Members are destroyed in reverse order, so the simulator goes before the namespace it runs in.
  // The drivers are locals of the test bodies and are gone before recorder_, which they report to.
  std::unique_ptr<ostrel_test::NetnsFixture> net_;
  std::string radio_ns_;
  std::unique_ptr<ostrel_test::PeerProcess> sim_;
  Recorder recorder_;
};

// The order matters as much as the content: tests compare whole vectors, so a read that is added,
// dropped or moved in the driver has to be changed here too.
const std::vector<std::string> kReads{"AT+MWVMODE",   "AT+MWFREQ",  "AT+MWVENCRYPT", "AT+MWBAND",
                                      "AT+MWTXPOWER", "AT+MWVRATE", "AT+MWEMINF",    "AT+MWDISTANCE"};

TEST_F(MicrohardSim, HappyPathReadsSetsOnlyWhatDiffersAndPolls) {
  start_sim();
  LogCapture log;
  // The radio holds the defaults; only the channel and the transmit power differ.
  auto driver = start_driver(
      R"({"name":"mh","ip":"","password":"wexlandgrip","network_id":"TAMBORIX","encryption_key":"8305917246",
          "channel":"40","bandwidth":"0","tx_power":"20","mode":"0","tx_rate":"8"})");
  ASSERT_TRUE(recorder_.wait_status(CONNECTED, 15s));
  auto statuses = recorder_.statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), DISCONNECTED);

  // Comparing the full list up to the first RSSI poll proves several things at once: eight reads
  // come first, the three settings equal to the radio's values cause no command, both sets share a
  // single AT&W, and polling starts only after that flash write.
  auto commands = commands_until("AT+MWRSSI", 20s);
  std::vector<std::string> expected = kReads;
  for (const char* c : {"AT+MWFREQ=40", "AT+MWTXPOWERQ=20", "AT&W", "AT+MWSNR", "AT+MWRSSI"})
    expected.push_back(c);
  EXPECT_EQ(commands, expected);

  // Three reports are needed to see the alternation: SNR, RSSI, then SNR again.
  ASSERT_TRUE(recorder_.wait_telemetry(3, 10s));
  auto telemetry = recorder_.telemetry();
  EXPECT_EQ(telemetry[0], R"({"SNR":35})");
  EXPECT_EQ(telemetry[1], R"({"RSSI":-67})");
  EXPECT_EQ(telemetry[2], R"({"SNR":35})");

  // The found address replaced the empty "ip"; the lists follow the radio's product and values.
  EXPECT_EQ(driver->read_configuration()["ip"], kRadioIp);
  Json::Value options = driver->connection_settings();
  ASSERT_EQ(options.size(), 2u);
  // The index is a position in the list, not the channel itself: with channel 6 at index 0,
  // channel 40 is at 34. The power list on the next line works alike from 7, so 20 is at 13.
  EXPECT_EQ(options[0]["index"].asInt(), 40 - 6);  // pMDDL2450, bandwidth 0: channels from 6
  EXPECT_EQ(options[1]["index"].asInt(), 20 - 7);
  Json::Value pairing = driver->pairing_settings();
  EXPECT_EQ(pairing[pairing.size() - 1]["description"], "Pairing Channel");
  Json::Value configuration = driver->get_configuration();
  EXPECT_EQ(configuration["channel"], "40");
  EXPECT_EQ(configuration["tx_power"], "20");

  driver->stop();
  EXPECT_EQ(recorder_.statuses().back(), DISCONNECTED);
  // The log is taken after stop, so the search for secrets covers login, configuration, polling
  // and shutdown.
  const std::string text = log.text();
  for (const char* secret : {"wexlandgrip", "8305917246"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("DISCOVER -> CONNECT [NEXT1]"), std::string::npos);
  EXPECT_NE(text.find("Sending command: AT+MWFREQ=40"), std::string::npos);
}

// Rows are filled by position, so the order of the fields is part of the table below. A row that
// needs its own settings has to spell out polls as well, as FloodAtASet does with -1, which means
// that polls are not counted.
struct FaultCase {
  const char* name;
  std::vector<std::string> switches;
  int status;
  // When set: the polls the radio sees on the connection that is then lost.
  int polls = -1;
  const char* settings = R"({"name":"mh","ip":"","password":"wexlandgrip"})";
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of FaultCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class MicrohardFault : public MicrohardSim, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Polls on the first connection, counted until the radio sees it closed.
  int polls_until_closed(std::chrono::milliseconds timeout) {
    // The test reads none of the radio's events before this call, so counting begins with the
    // first connection and ends at its close; polls of a later reconnection are left out. -1
    // stands for no close seen in time, which keeps it apart from a connection closed with 0
    // polls.
    int polls = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = sim_->read_line_by(deadline);
      if (!line) break;
      auto event = parse(*line);
      if (event["event"] == "closed") return polls;
      if (event["event"] == "command" && (event["line"] == "AT+MWSNR" || event["line"] == "AT+MWRSSI"))
        ++polls;
    }
    return -1;
  }
};

TEST_P(MicrohardFault, ReportsItsStatus) {
  const FaultCase& c = GetParam();
  start_sim(c.switches);
  auto driver = start_driver(c.settings);
  EXPECT_TRUE(recorder_.wait_status(c.status, 20s)) << ::testing::PrintToString(recorder_.statuses());
  // Stopping first ends the reconnecting, while the events already emitted can still be read for
  // the count.
  driver->stop();
  if (c.polls >= 0) {
    EXPECT_EQ(polls_until_closed(5s), c.polls);
  }
}

// The same fault gives a different status depending on when it strikes. A silent or flooded answer
// during configuration is CONFIGURATION_FAILED at once, but at a poll it is only a miss, and three
// in a row make CONNECTION_LOST. A closed connection is CONNECTION_LOST even while the radio is
// being read. The names become part of the gtest names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Switches, MicrohardFault,
    ::testing::Values(FaultCase{"NoListener", {"--no-listener"}, CONNECTION_FAILED},
                      FaultCase{"SilentConsole", {"--silent"}, CONNECTION_FAILED},
                      FaultCase{"WrongPassword", {"--wrong-password"}, AUTHENTICATION_FAILED},
                      FaultCase{"CommandUnanswered", {"--unanswered", "AT+MWBAND"}, CONFIGURATION_FAILED},
                      FaultCase{"CloseAfterCommand", {"--close-after", "AT+MWBAND"}, CONNECTION_LOST},
                      // Two answered, then three time-outs.
                      FaultCase{"PollsAnsweredTwice", {"--polls", "2"}, CONNECTION_LOST, 5},
                      // An answer that reaches the read cap without its end is a failed exchange.
                      FaultCase{"FloodAtFirstPoll", {"--flood", "AT+MWSNR"}, CONNECTION_LOST, 3},
                      FaultCase{"FloodAtARead", {"--flood", "AT+MWBAND"}, CONFIGURATION_FAILED},
                      FaultCase{"FloodAtASet",
                                {"--flood", "AT+MWFREQ="},
                                CONFIGURATION_FAILED,
                                -1,
                                R"({"name":"mh","ip":"","password":"wexlandgrip","channel":"40"})"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(MicrohardSim, NoDiscoveryReplyKeepsDisconnected) {
  start_sim({"--no-discovery"});
  auto driver = start_driver();
  // The last argument asks for two DISCONNECTED reports: one would only show that discovery began,
  // the second shows that it is tried again after no reply.
  EXPECT_TRUE(recorder_.wait_status(DISCONNECTED, 5s, 2));
  EXPECT_FALSE(recorder_.wait_status(CONNECTED, 500ms));
  driver->stop();
}

TEST_F(MicrohardSim, RefusedReadIsPassedOverAndUnknownEmInfIsNeverWritten) {
  // The refused read is the second of eight, so the comparison below shows that the six after it
  // are still sent and that the dialogue goes on to polling.
  start_sim({"--refused", "AT+MWFREQ", "--em-inf", "none"});
  auto driver = start_driver(R"({"name":"mh","ip":"","password":"wexlandgrip","em_inf":"0"})");
  auto commands = commands_until("AT+MWSNR", 20s);
  std::vector<std::string> expected = kReads;
  expected.push_back("AT+MWSNR");
  EXPECT_EQ(commands, expected);  // nothing set: em_inf unknown to this radio
  EXPECT_TRUE(recorder_.wait_status(CONNECTED, 5s));
  driver->stop();
}

TEST_F(MicrohardSim, SplitAnswersAndTelnetNoiseStillWork) {
  for (const char* fault : {"--split", "--nul-iac"}) {
    start_sim({fault});
    // A recorder for each round, because the fixture's would still hold the first round's
    // telemetry and satisfy the wait at once. It is declared before the driver, so it outlives it
    // even when the ASSERT leaves early.
    Recorder local;
    auto driver = std::make_unique<TestDriver>();
    local.attach(*driver);
    ASSERT_TRUE(driver->init(parse(R"({"name":"mh","ip":"","password":"wexlandgrip"})")));
    EXPECT_TRUE(local.wait_telemetry(2, 20s)) << fault;
    auto telemetry = local.telemetry();
    // The EXPECT above does not end the test, so the size is checked before indexing.
    if (telemetry.size() >= 2) {
      EXPECT_EQ(telemetry[0], R"({"SNR":35})") << fault;
      EXPECT_EQ(telemetry[1], R"({"RSSI":-67})") << fault;
    }
    // The driver goes first, then the simulator, which frees the radio's address before the next
    // round starts its own.
    driver.reset();
    sim_.reset();
  }
}

// The limit is three misses in a row. The count goes 0, 1, 2 and the answered RSSI sets it back to
// 0, so the connection has to survive and deliver a third report.
TEST_F(MicrohardSim, TwoMissedPollsThenAnAnswerResetTheCount) {
  start_sim({"--miss-polls", "2"});
  auto driver = start_driver();
  // SNR answered, RSSI and SNR missed, RSSI answered, then on.
  ASSERT_TRUE(recorder_.wait_telemetry(3, 20s));
  auto telemetry = recorder_.telemetry();
  EXPECT_EQ(telemetry[0], R"({"SNR":35})");
  EXPECT_EQ(telemetry[1], R"({"RSSI":-67})");
  auto statuses = recorder_.statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), CONNECTION_LOST), 0);
  driver->stop();
}

TEST_F(MicrohardSim, ThreeMissedPollsLoseTheConnection) {
  start_sim({"--miss-polls", "3"});
  auto driver = start_driver();
  ASSERT_TRUE(recorder_.wait_status(CONNECTION_LOST, 20s));
  // The single report is the SNR answered before the misses; RSSI, SNR and RSSI then go unanswered
  // and reach the limit of three.
  EXPECT_EQ(recorder_.telemetry().size(), 1u);
  driver->stop();
}

TEST_F(MicrohardSim, PasswordOrderConfiguredThenFactoryDefault) {
  // A factory-fresh console: the configured password fails, the default works and is then
  // replaced by the configured one.
  start_sim({"--password", "vobex"});
  LogCapture log;
  auto driver = start_driver(R"({"name":"mh","ip":"","password":"wexlandgrip"})");
  // The passwords are read before the commands because events_until drops the command events it
  // passes.
  auto passwords = events_until("password", "value", "vobex", 20s);
  EXPECT_EQ(passwords, (std::vector<std::string>{"wexlandgrip", "vobex"}));
  // The first password was refused before the second was sent, so the report is already due and a
  // short wait is enough.
  EXPECT_TRUE(recorder_.wait_status(AUTHENTICATION_FAILED, 1s));
  auto commands = commands_until("AT+MSPWD=", 20s);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "AT+MSPWD=wexlandgrip,wexlandgrip");
  // Reading goes on after the AT+MSPWD line, so the AT&W found here was sent after the password
  // change and stores it in the radio.
  EXPECT_EQ(commands_until("AT&W", 10s).back(), "AT&W");
  driver->stop();
  const std::string text = log.text();
  EXPECT_NE(text.find("Sending command: AT+MSPWD=********"), std::string::npos);
  for (const char* secret : {"wexlandgrip", "vobex"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(MicrohardSim, FactoryPasswordIsASetting) {
  start_sim({"--password", "s3tupPw"});
  LogCapture log;
  auto driver =
      start_driver(R"({"name":"mh","ip":"","password":"wexlandgrip","factory_password":"s3tupPw"})");
  auto passwords = events_until("password", "value", "s3tupPw", 20s);
  // Exactly two entries: the configured factory password takes the place of the built-in one and
  // is not merely tried in addition to it.
  EXPECT_EQ(passwords, (std::vector<std::string>{"wexlandgrip", "s3tupPw"}));
  driver->stop();
  EXPECT_FALSE(log.contains("s3tupPw"));
}

TEST_F(MicrohardSim, PreconfiguredRadioIsWrittenNothing) {
  // The network id held by the radio is what makes the driver treat it as preconfigured. Channel
  // and network id both differ from the settings, yet only the eight reads and the first poll may
  // follow.
  start_sim({"--network-id", "default-1a2b"});
  LogCapture log;
  auto driver = start_driver(
      R"({"name":"mh","ip":"","password":"wexlandgrip","channel":"40","network_id":"TAMBORIX"})");
  std::vector<std::string> expected = kReads;
  expected.push_back("AT+MWSNR");
  EXPECT_EQ(commands_until("AT+MWSNR", 20s), expected);
  EXPECT_TRUE(driver->read_configuration()["autopair"].asBool());
  EXPECT_TRUE(recorder_.wait_status(CONNECTED, 5s));
  // Connected in SET_CONFIG: configure answers true and sends nothing.
  EXPECT_TRUE(driver->configure(parse(R"({"channel":"44"})")));
  // The SNR poll was consumed above, so a list of just AT+MWRSSI means that no AT+MWFREQ=44 came
  // between the two polls.
  EXPECT_EQ(commands_until("AT+MWRSSI", 5s), (std::vector<std::string>{"AT+MWRSSI"}));
  EXPECT_NE(log.text().find("Discovered preconfigured Microhard at: \"10.77.0.5\""), std::string::npos);
  driver->stop();
}

TEST_F(MicrohardSim, ConfigureNotConnectedIsAppliedAtTheNextSetConfig) {
  start_sim({"--no-discovery"});
  auto driver = start_driver();
  ASSERT_TRUE(recorder_.wait_status(DISCONNECTED, 5s));
  // False here means not applied yet, not rejected: the channel stays pending in the driver.
  EXPECT_FALSE(driver->configure(parse(R"({"channel":"44"})")));
  driver->stop();
  sim_.reset();
  start_sim();
  // These settings name no channel, so the 44 written below can only come from the earlier
  // configure, which has to survive both stop and a new init.
  ASSERT_TRUE(driver->init(parse(R"({"name":"mh","ip":"","password":"wexlandgrip"})")));
  auto commands = commands_until("AT&W", 20s);
  // Guards the unsigned size() - 2 below. That entry is the last set before AT&W.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[commands.size() - 2], "AT+MWFREQ=44");
  driver->stop();
}

TEST_F(MicrohardSim, ConfigureInSetConfigWaitsForItsCommands) {
  // The trailing "=" limits the refusal to the set form; the read AT+MWVRATE is still answered, so
  // the driver gets through configuration and reaches polling.
  start_sim({"--refused", "AT+MWVRATE="});
  auto driver = start_driver();
  // Telemetry shows that the reads are over and the driver is polling, the state in which
  // configure queues commands and waits for them.
  ASSERT_TRUE(recorder_.wait_telemetry(1, 20s));
  // The settings lack channel and power: the radio's values fill them in.
  auto read_back = driver->get_configuration();
  EXPECT_EQ(read_back["channel"], "36");
  EXPECT_EQ(read_back["tx_power"], "30");
  EXPECT_TRUE(driver->configure(parse(R"({"channel":"48","tx_power":"25"})")));
  auto values = driver->get_configuration();
  EXPECT_EQ(values["channel"], "48");
  // A refused command of the batch makes configure answer false.
  EXPECT_FALSE(driver->configure(parse(R"({"tx_rate":"9"})")));
  driver->stop();
}

TEST_F(MicrohardSim, ConfigureEndsFalseWhenTheRadioVanishesMidQueue) {
  start_sim({"--unanswered", "AT+MWDISTANCE="});
  auto timing = TestDriver::fast();
  // A longer command wait keeps the driver inside the exchange while the other thread stops the
  // simulator, so the failure comes from the lost radio and not from a time-out.
  timing.command = 3000ms;
  auto driver = start_driver(R"({"name":"mh","ip":"","password":"wexlandgrip"})", timing);
  ASSERT_TRUE(recorder_.wait_telemetry(1, 20s));
  auto start = std::chrono::steady_clock::now();
  // configure blocks its caller, so the radio has to be stopped from a second thread. Until the
  // join only that thread touches sim_.
  std::thread killer([&] {
    sim_->wait_for_line("AT+MWDISTANCE=", 5s);
    sim_->stop(0ms);
  });
  EXPECT_FALSE(driver->configure(parse(R"({"distance":"700","channel":"44"})")));
  killer.join();
  // Returning before the 8000 ms budget shows that losing the connection ends the wait, although
  // the channel command may still be queued behind the unanswered distance.
  EXPECT_LT(std::chrono::steady_clock::now() - start, timing.configure_budget);
  driver->stop();
}

TEST_F(MicrohardSim, NewIpRestartsFromDiscovery) {
  start_sim();
  auto driver = start_driver();
  ASSERT_TRUE(recorder_.wait_telemetry(1, 20s));
  const auto before = recorder_.statuses();
  // Discovery has already reported DISCONNECTED in this test, so the wait below asks for one more
  // than the number seen so far.
  const auto disconnected_before = std::count(before.begin(), before.end(), DISCONNECTED);
  // The address is the one discovery already found, and giving it still restarts the worker. The
  // answer is false because the channel is left for the new session.
  EXPECT_FALSE(driver->configure(parse(std::string(R"({"ip":")") + kRadioIp + R"(","channel":"44"})")));
  // A new worker: discovery (100) again, a new login, and the pending channel is written.
  EXPECT_TRUE(recorder_.wait_status(DISCONNECTED, 5s, static_cast<int>(disconnected_before) + 1));
  ASSERT_TRUE(sim_->wait_for_line("\"event\":\"connection\"", 10s));
  auto commands = commands_until("AT+MWFREQ=", 20s);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), "AT+MWVMODE");
  EXPECT_EQ(commands.back(), "AT+MWFREQ=44");
  driver->stop();
}

TEST_F(MicrohardSim, StopDuringAReadReturnsPromptly) {
  start_sim({"--unanswered", "AT+MWVMODE"});
  auto timing = TestDriver::fast();
  // With a 5 s command wait, a stop that only waited for the read to end could not meet the 100 ms
  // limit below.
  timing.command = 5000ms;
  auto driver = start_driver(R"({"name":"mh","ip":"","password":"wexlandgrip"})", timing);
  ASSERT_TRUE(sim_->wait_for_line("AT+MWVMODE", 20s));
  std::this_thread::sleep_for(100ms);  // the driver is inside its 5 s read
  auto start = std::chrono::steady_clock::now();
  driver->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  auto statuses = recorder_.statuses();
  // A read cut short by stop is not a failed configuration and must not be reported as one.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), CONFIGURATION_FAILED), 0);
  driver->stop();  // again: nothing more
}

TEST(MicrohardDriver, StopBeforeInitAndTwice) {
  OSTREL_REQUIRE_NETNS();
  TestDriver driver;
  driver.stop();
  driver.stop();
  EXPECT_EQ(driver.get_type(), "Microhard");
  EXPECT_TRUE(driver.is_radio());
  // Before a radio has been read there are no connection options, so the value is null, while
  // pairing settings are an array from the start.
  EXPECT_TRUE(driver.connection_settings().isNull());
  EXPECT_TRUE(driver.pairing_settings().isArray());
  // 9 names no state, so this covers the fallback text for values outside the enum.
  EXPECT_EQ(ConnectionDriverMicrohard::state_to_string(static_cast<microhard::MicrohardTransactionState>(9)),
            "UNKNOWN");
}

TEST(MicrohardDriver, RegistryCreatesIt) {
  OSTREL_REQUIRE_NETNS();
  dorvik::DriverFactory factory;
  auto driver = factory.create("Microhard");
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->get_type(), "Microhard");
  // get_type only compares text; the cast proves that the factory built this class.
  EXPECT_NE(dynamic_cast<ConnectionDriverMicrohard*>(driver.get()), nullptr);
  EXPECT_EQ(driver->get_defaults()["type"], "Microhard");
}

// After the owner's stop only init starts the driver again; a new "ip" is kept for then.
TEST(MicrohardDriver, NewIpAfterStopWaitsForInit) {
  OSTREL_REQUIRE_NETNS();
  LogCapture log;
  Recorder recorder;
  TestDriver driver;
  recorder.attach(driver);
  // Each start of the worker logs this line, so counting it counts starts. It has to match the
  // driver's message exactly.
  const char* starting = "Starting ConnectionDriverMicrohard worker thread.";
  ASSERT_TRUE(driver.init(parse(R"({"name":"mh","ip":"10.79.0.5"})")));
  ASSERT_TRUE(recorder.wait_status(DISCONNECTED, 5s));  // the worker's first discovery
  driver.stop();
  const auto reports = recorder.statuses().size();

  EXPECT_FALSE(driver.configure(parse(R"({"ip":"10.79.0.6","channel":"44"})")));
  // A started worker would report 100 at once from its discovery.
  EXPECT_FALSE(recorder.wait_status(DISCONNECTED, 1500ms, static_cast<int>(reports) + 1));
  EXPECT_EQ(log.count(starting), 1);

  ASSERT_TRUE(driver.init(parse(R"({"name":"mh","ip":"10.79.0.6"})")));
  EXPECT_TRUE(recorder.wait_status(DISCONNECTED, 5s, static_cast<int>(reports) + 1));
  driver.stop();
  EXPECT_EQ(log.count(starting), 2);
}

TEST(MicrohardDriver, StopFromItsOwnStatusCallbackDoesNotJoinItself) {
  OSTREL_REQUIRE_NETNS();
  TestDriver driver;
  std::mutex m;
  std::condition_variable cv;
  bool called = false;
  // The callback runs on the worker thread, so this stop is called by the very thread it would
  // normally join, and a thread that joins itself fails with a deadlock error.
  driver.register_status_callback([&](const DriverStatusEnum&) {
    driver.stop();
    std::lock_guard<std::mutex> lock(m);
    called = true;
    cv.notify_all();
  });
  ASSERT_TRUE(driver.init(parse(R"({"name":"mh","ip":"127.0.0.1"})")));
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return called; }));
  // The lock is released before stop: a callback running at that moment needs m to finish, and
  // stop would wait for it while this thread held m.
  lock.unlock();
  // This stop, from another thread, has to end the worker before the test returns, because called,
  // cv and m are destroyed before the driver and the callback uses them by reference.
  driver.stop();
}

}  // namespace
