// The PsMpu5 driver against the simulated radio (tests/sim/ps_mpu5_sim.py) on a loopback
// address of the test's own network namespace, port 443: statuses and telemetry on the radio's
// pace, drops and reconnects, the configure table, the settings lists, malformed replies and the
// destructor.
#include "ps_mpu5/ps_mpu5_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "dorvik/src/utility/net/tls_test_peers.h"
#include "driver_factory.h"
#include "json_conv.h"
#include "support/json_text.h"
#include "support/peer_process.h"
#include "support/test_env.h"
#include "support/udp.h"

namespace {

using namespace std::chrono_literals;
using ostrel_test::Clock;
using ps_mpu5::ConnectionDriverPsMpu5;

using ostrel_test::parse;

// The search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Waits until the captured log holds `what` more than `before` times.
bool wait_log(const std::string& what, std::size_t before, std::chrono::milliseconds timeout) {
  // The log may already hold the text from earlier steps, so the caller counts the hits first and
  // passes that number as `before`. Polling every 20 ms ends with false once the time is up.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (occurrences(ostrel_test::LogCapture::instance().text(), what) > before) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// shutdown() is called in the most derived destructor, so it runs while the whole object still
// exists; the base destructors follow after it.
class TestDriver : public ConnectionDriverPsMpu5 {
 public:
  explicit TestDriver(const Timing& timing = Timing{}) : ConnectionDriverPsMpu5(timing) {}
  ~TestDriver() override { shutdown(); }
  // Changes the waiting delay and leaves the other timings at their defaults. The malformed-reply
  // test uses it, as it takes one driver through 18 failures and reconnects.
  static Timing short_wait() {
    Timing t;
    t.waiting_delay = 1s;
    return t;
  }
};

// Statuses (with their times) and telemetry as the driver reports them.
class Recorder {
 public:
  // Must be called before init(), or early reports are lost. The callbacks keep a pointer to this
  // recorder, so it has to outlive the driver; the tests therefore declare it first. The lock is
  // needed because the driver reports from its own thread while the test reads the lists.
  void attach(ConnectionDriver& driver) {
    driver.register_status_callback([this](const DriverStatusEnum& s) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back({s, Clock::now()});
      cv_.notify_all();
    });
    driver.register_telemetry_callback([this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex_);
      telemetry_.push_back(t);
      cv_.notify_all();
    });
  }
  // Waits until status s was reported `count` times after index `from`; its time.
  std::optional<Clock::time_point> wait_status(int s, std::chrono::milliseconds timeout, std::size_t from = 0,
                                               int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Clock::time_point> at;
    // The predicate scans the stored list again at each wake-up, so a status reported before the
    // call counts as well. With CONNECTED, DISCONNECTED, CONNECTED stored, `from` 0 and `count` 2
    // give the time of the third entry, and so do `from` 1 and `count` 1. On a time-out `at` stays
    // empty.
    cv_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (std::size_t i = from; i < statuses_.size(); ++i)
        if (statuses_[i].first == s && ++seen == count) {
          at = statuses_[i].second;
          return true;
        }
      return false;
    });
    return at;
  }
  // `count` is the total since attach(), not the number of new texts, so a later call has to ask
  // for a larger number.
  bool wait_telemetry(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return telemetry_.size() >= count; });
  }
  // Returns a copy made under the lock, so the test can go through it while reports still arrive.
  // A `from` at or past the end gives an empty list, so callers that use front() wait for a status
  // first.
  std::vector<int> statuses(std::size_t from = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> result;
    for (std::size_t i = from; i < statuses_.size(); ++i) result.push_back(statuses_[i].first);
    return result;
  }
  // Used as a bookmark: taken before an action and passed later as `from`, it keeps older statuses
  // out of the check.
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_.size();
  }
  std::vector<std::string> telemetry() {
    std::lock_guard<std::mutex> lock(mutex_);
    return telemetry_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<int, Clock::time_point>> statuses_;
  std::vector<std::string> telemetry_;
};

// One simulated radio on address:443 with its UDP control port.
class Radio {
 public:
  // Blocks until the simulator prints its ready line, so a driver started afterwards finds the
  // port open. A simulator that does not get ready in 10 s makes the constructor throw.
  Radio(const ostrel_test::CertDir& certs, const std::string& address, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{
        OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/ps_mpu5_sim.py", "--certs", certs.path(), "--host", address,
        "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ostrel_test::PeerProcess>(argv);
    const auto line = process_->wait_for_line("ready", 10s);
    if (!line) throw std::runtime_error(process_->describe() + " did not get ready");
    // The control port is the last word of the ready line. In a line without a space, rfind()
    // gives npos, and npos + 1 wraps to 0, so the whole line is read as the number.
    control_port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(' ') + 1)));
  }

  // One control command and its answer ("" when none came).
  std::string control(const std::string& command) { return ostrel_test::udp_exchange(control_port_, command); }
  Json::Value stats() { return parse(control("stats")); }
  void expect_ok(const std::string& command) { ASSERT_EQ(control(command), "ok") << command; }

  // Waits until a stats member reaches at least `value`.
  bool wait_stat(const std::string& member, int value, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      // Each round is a full control exchange, which may itself wait up to 3 s, so the call can
      // last somewhat longer than `timeout`.
      if (stats()[member].asInt() >= value) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::unique_ptr<ostrel_test::PeerProcess> process_;
  uint16_t control_port_ = 0;
};

// The fixture's recorder outlives the drivers, because they are locals of the test body and go
// before the fixture does. Tests that build several drivers use a recorder of their own.
class PsMpu5Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 443 and the extra loopback addresses need these rights. A skip in SetUp also keeps the
    // test body from running, so the bodies need no check of their own.
    if (!ostrel_test::in_private_netns) GTEST_SKIP() << "needs root and a private network namespace";
    // Called for its effect, with the result dropped: the capture exists before a driver or radio
    // of this test starts.
    ostrel_test::LogCapture::instance();
    certs_ = std::make_unique<ostrel_test::CertDir>();
  }

  // Needs certs_, which SetUp creates. `extra` is appended to the simulator's command line, for
  // example to give the radio its own user name and password.
  std::unique_ptr<Radio> start_radio(const std::string& address = "127.0.0.2",
                                     std::vector<std::string> extra = {}) {
    return std::make_unique<Radio>(*certs_, address, std::move(extra));
  }

  std::unique_ptr<TestDriver> start_driver(Json::Value settings,
                                           const ConnectionDriverPsMpu5::Timing& timing = {}) {
    auto driver = std::make_unique<TestDriver>(timing);
    // The order matters: the callbacks are in place and the clock is read before init() starts the
    // work, so no status is missed and the measured delays include the connecting.
    recorder.attach(*driver);
    started = Clock::now();
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that returns a driver.
    EXPECT_TRUE(driver->init(settings));
    return driver;
  }

  // Holds just the name and the address; tests that need more, such as credentials, add the
  // members themselves.
  static Json::Value settings(const std::string& ip = "127.0.0.2") {
    Json::Value s(Json::objectValue);
    s["name"] = "mpu";
    s["ip"] = ip;
    return s;
  }

  std::unique_ptr<ostrel_test::CertDir> certs_;
  Recorder recorder;
  Clock::time_point started;
};

TEST_F(PsMpu5Sim, ConnectsAndReportsEachSecond) {
  auto radio = start_radio();
  auto driver = start_driver(settings());
  const auto first = recorder.wait_status(CONNECTED, 5s);
  ASSERT_TRUE(first);
  // The first exchange comes one period after the websocket opened.
  const double after = std::chrono::duration<double>(*first - started).count();
  // The period is about 1 s. The lower bound shows that the first exchange does not come at once,
  // and the upper bound leaves room for the connecting and a slow machine.
  EXPECT_GT(after, 0.8);
  EXPECT_LT(after, 2.5);
  EXPECT_EQ(recorder.statuses().front(), CONNECTED);  // nothing before it

  const auto third = recorder.wait_status(CONNECTED, 5s, 0, 3);
  ASSERT_TRUE(third);
  const double two_periods = std::chrono::duration<double>(*third - *first).count();
  EXPECT_GT(two_periods, 1.7);
  EXPECT_LT(two_periods, 3.0);
  // Status and telemetry arrive through separate callbacks, so the third CONNECTED does not prove
  // that the third telemetry text is already stored.
  ASSERT_TRUE(recorder.wait_telemetry(3, 2s));
  for (const auto& text : recorder.telemetry()) EXPECT_EQ(text, R"({"SNR":23,"battery":87})");
  EXPECT_EQ(radio->stats()["connections"].asInt(), 1);
  EXPECT_TRUE(driver->is_connected());
  EXPECT_EQ(driver->get_type(), "PsMpu5");
  EXPECT_TRUE(driver->is_radio());

  // The worker and its exchanges keep the session: the idle time-out never ends it.
  EXPECT_TRUE(recorder.wait_status(CONNECTED, 8s, 0, 8));
  // Eight exchanges over about eight seconds with the connection count still at 1 show that one
  // session carried them all, with no silent reconnect in between.
  EXPECT_EQ(radio->stats()["connections"].asInt(), 1);
  for (int s : recorder.statuses()) EXPECT_EQ(s, CONNECTED);
}

TEST_F(PsMpu5Sim, TelemetryLeavesOutUnknownAndMissingValues) {
  auto radio = start_radio();
  // Both values are set before the driver starts, so even the first telemetry text is built from
  // them.
  radio->expect_ok(R"(set supply_battery_percent "Unknown")");
  radio->expect_ok("set waverelay_neighbors_json []");
  auto driver = start_driver(settings());
  ASSERT_TRUE(recorder.wait_telemetry(1, 5s));
  // With neither value usable no member is added, and the empty JSON value is written as null, not
  // as an empty object.
  EXPECT_EQ(recorder.telemetry().front(), "null");
  radio->expect_ok("set supply_battery_percent 55");
  radio->expect_ok(R"(set waverelay_neighbors_json [{"snr": "31"}])");
  // The second text may come from an exchange between the two commands, with the battery but no
  // SNR yet. The third is built after both. The SNR is sent as the text "31" and reported as a
  // number.
  ASSERT_TRUE(recorder.wait_telemetry(3, 5s));
  EXPECT_EQ(recorder.telemetry().back(), R"({"SNR":31,"battery":55})");
}

TEST_F(PsMpu5Sim, DropReportsFailureThenDisconnectedThenReconnects) {
  auto radio = start_radio();
  auto driver = start_driver(settings());
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 5s));
  const std::size_t before = recorder.count();
  radio->expect_ok("drop");
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 6s, before));
  // One drop gives three reports in this order: the exchange that fails, the loss of the session,
  // and the first good exchange of the new one.
  EXPECT_EQ(recorder.statuses(before), (std::vector<int>{CONFIGURATION_FAILED, DISCONNECTED, CONNECTED}));
  EXPECT_EQ(radio->stats()["connections"].asInt(), 2);

  // A radio that closes properly: the same sequence.
  const std::size_t again = recorder.count();
  radio->expect_ok("close");
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 6s, again));
  EXPECT_EQ(recorder.statuses(again), (std::vector<int>{CONFIGURATION_FAILED, DISCONNECTED, CONNECTED}));
}

TEST_F(PsMpu5Sim, UnreachableRadioRetriesEveryFiveToSixSeconds) {
  // Nothing listens on 127.0.0.9: every attempt is refused at once.
  auto driver = start_driver(settings("127.0.0.9"));
  // The limit of 9 s lies above the 7 s bound checked below, so a report that is somewhat late
  // fails with its measured time and not as a plain time-out.
  const auto first = recorder.wait_status(DISCONNECTED, 9s);
  ASSERT_TRUE(first);
  const double wait = std::chrono::duration<double>(*first - started).count();
  EXPECT_GT(wait, 4.8);
  EXPECT_LT(wait, 7.0);
  // DISCONNECTED comes when the waiting time is over. The refused attempt itself, which happens
  // right after the start, is not reported.
  EXPECT_EQ(recorder.statuses(), std::vector<int>{DISCONNECTED});  // nothing before it
  const auto second = recorder.wait_status(DISCONNECTED, 9s, 0, 2);
  ASSERT_TRUE(second);
  const double cadence = std::chrono::duration<double>(*second - *first).count();
  EXPECT_GT(cadence, 4.8);
  EXPECT_LT(cadence, 7.0);
}

TEST_F(PsMpu5Sim, ConfigureWritesTheRadioSettings) {
  auto radio = start_radio();
  auto driver = start_driver(settings());
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 5s));

  // The channel is given as a number and the bandwidth as a text; both forms have to be accepted.
  Json::Value change = parse(R"({"channel": 2412, "bandwidth": "20", "tx_power": "27.5",
      "encryption_key": "Qk7xSecretKey55", "network_id": "TAMBORIX", "mavlink": true})");
  EXPECT_TRUE(driver->configure(change));
  const Json::Value stats = radio->stats();
  EXPECT_EQ(stats["sets"].asInt(), 1);
  const Json::Value variables = stats["last_set"]["variables"];
  // JsonCpp lists member names in sorted order, so the comparison does not depend on the order in
  // which they were set. The encryption key brings security_mode with it, while network_id and
  // mavlink are not sent to the radio.
  EXPECT_EQ(variables.getMemberNames(),
            (std::vector<std::string>{"radio1_bandwidth", "radio1_frequency", "radio1_tx_power",
                                      "security_key", "security_mode"}));
  // The radio gets its values as texts, so the number 2412 goes out as "2412".
  EXPECT_EQ(variables["radio1_frequency"]["value"], "2412");
  EXPECT_EQ(variables["security_mode"]["value"], "CTR-AES-256+HMAC-SHA-256");
  EXPECT_EQ(stats["values"]["radio1_tx_power"], "27.5");
  EXPECT_EQ(driver->read_configuration()["network_id"], "TAMBORIX");

  // The same values again: nothing to write. Arrays and objects are skipped.
  EXPECT_TRUE(driver->configure(change));
  EXPECT_TRUE(driver->configure(parse(R"({"channel": [2417], "bandwidth": {"v": 5}})")));
  // The count still stands at 1 after both calls: unchanged values cause no write, and skipped
  // members do not make configure() fail.
  EXPECT_EQ(radio->stats()["sets"].asInt(), 1);

  // Refused by the radio: false, -103, and the session stays.
  radio->expect_ok("switch refuse_set on");
  const std::size_t before = recorder.count();
  EXPECT_FALSE(driver->configure(parse(R"({"channel": "2417"})")));
  EXPECT_EQ(recorder.statuses(before).front(), CONFIGURATION_FAILED);
  EXPECT_NE(ostrel_test::LogCapture::instance().text().find(
                "Failed to configure radio with error: Sending request failed!"),
            std::string::npos);
  // The next good exchange on the same connection shows that a refused write does not cost the
  // session.
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 3s, before));
  EXPECT_EQ(radio->stats()["connections"].asInt(), 1);

  // Read at the end, so it covers the accepted write, the refused one and the exchanges around
  // them. None of the secrets may show up in it.
  const std::string log = ostrel_test::LogCapture::instance().text();
  EXPECT_EQ(log.find("Qk7xSecretKey55"), std::string::npos);
  EXPECT_EQ(log.find("4728190563472819056347281905634728190563"), std::string::npos);  // the radio's key
  EXPECT_EQ(log.find("q3hdw8pe2vnj6rsl4gat9mocx"), std::string::npos);
  EXPECT_EQ(log.find("tulmavex"), std::string::npos);
}

TEST_F(PsMpu5Sim, ConfigureWhileNotConnectedStoresOnly) {
  auto driver = start_driver(settings("127.0.0.9"));
  // The result false means that the radio was not written, not that the change was lost: the two
  // reads below return the new values.
  EXPECT_FALSE(driver->configure(parse(R"({"channel": "2417", "network_id": "OTHERNET"})")));
  EXPECT_EQ(driver->read_configuration()["channel"], "2417");
  EXPECT_EQ(driver->read_configuration()["network_id"], "OTHERNET");
  // Null, not an empty array, tells the host that the radio could not be asked.
  EXPECT_TRUE(driver->connection_settings().isNull());
  EXPECT_NE(ostrel_test::LogCapture::instance().text().find(
                "Couldn't get requested settings with error: Not connected!"),
            std::string::npos);
  EXPECT_EQ(driver->pairing_settings().size(), 3u);  // the template only
}

TEST_F(PsMpu5Sim, CredentialsFromInitAndConfigure) {
  // A radio with its own password is reached with the password of the settings.
  auto radio = start_radio("127.0.0.2", {"--username", "admin", "--password", "Fr0mInitPw"});
  // The radio accepts just the pair it was started with, so reaching CONNECTED proves that init()
  // took both members over.
  Json::Value s = settings();
  s["username"] = "admin";
  s["password"] = "Fr0mInitPw";
  auto driver = start_driver(s);
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 5s));

  // Credentials only, while connected: true, nothing written, the next exchanges use them.
  radio->expect_ok("credentials-add ops N3wPassw0rd");
  // The radio was told to accept the new pair before the driver switches to it, so an exchange on
  // either side of the change is not refused.
  EXPECT_TRUE(driver->configure(parse(R"({"username": "ops", "password": "N3wPassw0rd"})")));
  EXPECT_EQ(radio->stats()["sets"].asInt(), 0);
  radio->expect_ok("credentials ops N3wPassw0rd");
  const std::size_t before = recorder.count();
  // Two more good exchanges, and no other status among them, show that the running session took up
  // the new pair without reconnecting.
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 3s, before, 2));
  for (int status : recorder.statuses(before)) EXPECT_EQ(status, CONNECTED);

  // The radio changes its password: the exchanges fail until configure brings it, which counts
  // even though the driver is not connected at that moment.
  radio->expect_ok("credentials ops Th1rdPassw0rd");
  ASSERT_TRUE(recorder.wait_status(DISCONNECTED, 4s, before));
  // The DISCONNECTED report and the change of is_connected() need not come at the same instant.
  // The loop waits for the latter, because the false expected from configure() depends on it.
  const auto deadline = Clock::now() + 5s;
  while (driver->is_connected() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Just the password is given; the user name stored earlier stays in use. The new password is
  // kept although the call returns false, and the next attempt connects with it.
  EXPECT_FALSE(driver->configure(parse(R"({"password": "Th1rdPassw0rd"})")));
  const std::size_t after = recorder.count();
  EXPECT_TRUE(recorder.wait_status(CONNECTED, 4s, after));

  const std::string log = ostrel_test::LogCapture::instance().text();
  for (const char* secret : {"Fr0mInitPw", "N3wPassw0rd", "Th1rdPassw0rd"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(PsMpu5Sim, ConnectionSettingsFromTheRadioValues) {
  auto radio = start_radio();
  auto driver = start_driver(settings());
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 5s));

  struct Case {
    const char* frequency;
    const char* bandwidth;
    const char* power;
    std::vector<unsigned> widths;
    int width_index;
    std::size_t channels;
    int channel_index;
    int power_index;
  };
  // An index equal to the list size means that the value is not in the list. At 2217 with 5 MHz,
  // neither the widths {10, 20} nor the 50 channels for 5 MHz hold the radio's value, so the
  // indices are 2 and 50. A power of 27.3 matches none of the 34 levels and gives 34. For 2212 at
  // 10 MHz, 46 of the 51 S frequencies remain, since 2297, 2302, 2387, 2402 and 2472 take 5 MHz
  // only.
  const std::vector<Case> cases{
      {"2472", "5", "16.5", {5}, 0, 50, 49, 0},
      {"2217", "5", "27.5", {10, 20}, 2, 50, 50, 22},
      {"2212", "10", "27.3", {5, 10}, 1, 46, 0, 34},
      {"4440", "20", "33.0", {5, 10, 20}, 2, 111, 0, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    radio->expect_ok(std::string("set radio1_frequency \"") + c.frequency + "\"");
    radio->expect_ok(std::string("set radio1_bandwidth \"") + c.bandwidth + "\"");
    radio->expect_ok(std::string("set radio1_tx_power \"") + c.power + "\"");
    // Asked for right after the three commands, so the list has to show the radio's present values
    // and not those of the last periodic exchange.
    const Json::Value list = driver->connection_settings();
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "bandwidth");
    EXPECT_EQ(list[0]["description"], "Bandwidth");
    std::vector<unsigned> widths;
    for (const auto& v : list[0]["values"]) widths.push_back(v.asUInt());
    EXPECT_EQ(widths, c.widths);
    EXPECT_EQ(list[0]["labels"][0], std::to_string(c.widths[0]) + " MHz");
    EXPECT_EQ(list[0]["index"].asInt(), c.width_index);
    EXPECT_EQ(list[1]["name"], "channel");
    EXPECT_EQ(list[1]["description"], "Frequency");
    EXPECT_EQ(list[1]["values"].size(), c.channels);
    EXPECT_EQ(list[1]["index"].asInt(), c.channel_index);
    EXPECT_EQ(list[2]["name"], "tx_power");
    EXPECT_EQ(list[2]["description"], "TX Power");
    EXPECT_EQ(list[2]["local"], true);
    EXPECT_EQ(list[2]["values"].size(), 34u);
    EXPECT_EQ(list[2]["values"][0], "16.5");
    EXPECT_EQ(list[2]["labels"][33], "37.77 dBm");
    EXPECT_EQ(list[2]["index"].asInt(), c.power_index);
  }
  const Json::Value pairing = driver->pairing_settings();
  // The three template entries come first and the three radio entries follow, in the order checked
  // above.
  ASSERT_EQ(pairing.size(), 6u);
  EXPECT_EQ(pairing[0]["name"], "name");
  EXPECT_EQ(pairing[5]["name"], "tx_power");
}

// Radio values are read as numbers at the start of their texts; a value that cannot be read (no
// number, too large, off the band table) leaves out the entries built from it, with a warning
// naming it, and nothing is thrown at the host.
TEST_F(PsMpu5Sim, SettingsListsFromMisbehavingRadioValues) {
  auto radio = start_radio();
  auto driver = start_driver(settings());
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 5s));

  using Names = std::vector<std::string>;
  const Names all{"bandwidth", "channel", "tx_power"};
  struct Case {
    // These are raw JSON, passed on without added quotes, so a case can choose between a text such
    // as "33" in quotes and the bare number 33.
    const char* frequency;  // JSON values of the radio's variables
    const char* bandwidth;
    const char* power;
    Names entries;
    const char* warning;                          // "" for none
    int channel = 0, width = 0, power_index = 0;  // read back, when the entries are there
  };
  // Blanks, a plus sign and trailing units are accepted, and "1.65e1" reads as 16.5, which is
  // index 0. The channel and bandwidth lists are each built from both values, so one bad value
  // removes both entries, while tx_power stands alone. 2392 is a number but falls in the gap
  // between 2387 and 2402, and 99999999999 is above the largest 32-bit int.
  const std::vector<Case> cases{
      {R"("2412 ")", R"("10.0")", R"("27.5 dBm")", all, "", 2412, 10, 22},
      {R"(" +2472")", R"("5MHz")", R"("1.65e1")", all, "", 2472, 5, 0},
      {"4440", "20", "33", all, "", 4440, 20, 33},
      {R"("2392")",
       R"("5")",
       R"("16.5")",
       {"tx_power"},
       "Radio value of \"channel\" is no frequency of the band table (2392)"},
      {R"("1400")", R"("5")", R"("16.5")", {"tx_power"}, "Radio value of \"channel\" is no frequency"},
      {R"("abc")",
       R"("5")",
       R"("16.5")",
       {"tx_power"},
       "Radio value of \"channel\" is not a number (\"abc\")"},
      {R"("")", R"("5")", R"("16.5")", {"tx_power"}, "Radio value of \"channel\" is not a number"},
      {R"("99999999999")", R"("5")", R"("16.5")", {"tx_power"}, "Radio value of \"channel\" is not a number"},
      {R"("2472")", R"("wide")", R"("16.5")", {"tx_power"}, "Radio value of \"bandwidth\" is not a number"},
      {R"("2472")",
       R"("5")",
       R"("high")",
       {"bandwidth", "channel"},
       "Radio value of \"tx_power\" is not a number (\"high\")"},
      {R"("-")", R"("+-5")", R"("1e99")", {}, "Radio value of \"tx_power\" is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frequency) + " " + c.bandwidth + " " + c.power);
    radio->expect_ok(std::string("set radio1_frequency ") + c.frequency);
    radio->expect_ok(std::string("set radio1_bandwidth ") + c.bandwidth);
    radio->expect_ok(std::string("set radio1_tx_power ") + c.power);
    // Counted before the two calls, so that a case without a warning can show that neither of them
    // added one.
    const std::size_t warnings = occurrences(ostrel_test::LogCapture::instance().text(), "Radio value of");
    Json::Value list, pairing;
    EXPECT_NO_THROW(list = driver->connection_settings());
    EXPECT_NO_THROW(pairing = driver->pairing_settings());
    EXPECT_TRUE(list.isArray());
    Names names;
    for (const auto& entry : list) names.push_back(entry["name"].asString());
    EXPECT_EQ(names, c.entries);
    // The pairing list loses the same entries as the connection list, but its three template
    // entries stay.
    EXPECT_EQ(pairing.size(), 3 + c.entries.size());
    const std::string log = ostrel_test::LogCapture::instance().text();
    if (*c.warning)
      EXPECT_NE(log.find(c.warning), std::string::npos)
          << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    else
      EXPECT_EQ(occurrences(log, "Radio value of"), warnings);
    if (names == all) {
      // The value is looked up through the index, which proves that the index points into the list
      // and at the radio's own value.
      EXPECT_EQ(list[0]["values"][list[0]["index"].asUInt()].asInt(), c.width);
      EXPECT_EQ(list[1]["values"][list[1]["index"].asUInt()].asInt(), c.channel);
      EXPECT_EQ(list[2]["index"].asInt(), c.power_index);
    }
  }
  // Values that could not be read cost entries in the lists, not the session.
  EXPECT_TRUE(driver->is_connected());
}

TEST_F(PsMpu5Sim, IpChangeMovesToTheNewRadioAfterTheDrop) {
  auto first = start_radio("127.0.0.2");
  auto second = start_radio("127.0.0.3");
  auto driver = start_driver(settings("127.0.0.2"));
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 5s));
  // True, because the driver is connected and there is nothing to write. The new address is stored
  // and takes effect with the next connection.
  EXPECT_TRUE(driver->configure(parse(R"({"ip": "127.0.0.3"})")));
  const std::size_t before = recorder.count();
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 4s, before, 2));
  EXPECT_EQ(second->stats()["connections"].asInt(), 0);  // the session stays on the old address

  first->expect_ok("drop");
  // A request counted by the second radio shows that the driver has really moved, not merely lost
  // the first one.
  EXPECT_TRUE(second->wait_stat("gets", 1, 6s));
  // The current count is the starting point, so the status has to be newer than this line and
  // belongs to the new session.
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 4s, recorder.count()));
  EXPECT_EQ(second->stats()["connections"].asInt(), 1);
  EXPECT_EQ(first->stats()["connections"].asInt(), 1);
}

TEST_F(PsMpu5Sim, MalformedRepliesNeverEndTheWorker) {
  auto radio = start_radio();
  auto driver = start_driver(settings(), TestDriver::short_wait());
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 5s));
  for (const char* shape :
       {"not_json", "empty", "not_object", "no_variables", "variables_not_object", "variable_not_object",
        "missing_value", "value_object", "neighbours_not_array", "neighbour_not_object", "snr_not_numeric",
        "battery_not_numeric", "error_object", "deep", "binary"}) {
    SCOPED_TRACE(shape);
    // Each shape runs a full cycle: the bad reply gives CONFIGURATION_FAILED and then
    // DISCONNECTED, and a good reply gives CONNECTED again. A worker ended by one shape would fail
    // the wait for CONNECTED here or in the next round.
    const std::size_t before = recorder.count();
    radio->expect_ok(std::string("switch malformed ") + shape);
    ASSERT_TRUE(recorder.wait_status(DISCONNECTED, 4s, before));
    EXPECT_EQ(recorder.statuses(before).front(), CONFIGURATION_FAILED);
    // Switched off before the wait, so that the new session gets proper replies and can report
    // CONNECTED.
    radio->expect_ok("switch malformed off");
    ASSERT_TRUE(recorder.wait_status(CONNECTED, 4s, before));
  }
  // A reply of the right shape with a huge value is taken; its log line is cut.
  {
    const std::size_t before = recorder.count();
    radio->expect_ok("switch malformed huge");
    // Waits for two exchanges, because the first one may have been answered before the switch took
    // effect.
    ASSERT_TRUE(recorder.wait_status(CONNECTED, 4s, before, 2));
    radio->expect_ok("switch malformed off");
    for (int status : recorder.statuses(before)) EXPECT_EQ(status, CONNECTED);
  }
  // A radio that stops answering: the read runs out, -103, 100, a new session.
  for (const char* fault : {"silent", "error", "drop_on_message"}) {
    SCOPED_TRACE(fault);
    const std::size_t before = recorder.count();
    radio->expect_ok(std::string("switch ") + fault + " on");
    // The limit is longer than for the malformed replies, because a silent radio is noticed only
    // when the read has run out.
    ASSERT_TRUE(recorder.wait_status(DISCONNECTED, 6s, before));
    radio->expect_ok(std::string("switch ") + fault + " off");
    ASSERT_TRUE(recorder.wait_status(CONNECTED, 6s, before));
  }
  const std::string log = ostrel_test::LogCapture::instance().text();
  // A run of 300 nines would mean that the huge reply had been logged in full.
  EXPECT_EQ(log.find(std::string(300, '9')), std::string::npos);  // replies are cut
  EXPECT_EQ(log.find("4728190563472819056347281905634728190563"), std::string::npos);
}

// Whatever the radio does, the driver is gone within 1.5 s and reports 100 once: a read that
// waits for a silent or mute radio ends when the stop is asked, and a close the radio never
// answers is given up after a short deadline.
TEST_F(PsMpu5Sim, DestructorReportsDisconnectedOnceAndEndsPromptly) {
  struct Case {
    const char* what;
    const char* command;   // sent to the radio once connected
    bool request_pending;  // the stop comes while the worker waits for a reply
  };
  const char* sent = "Sending 'all settings' request";
  for (const Case& c :
       {Case{"connected", "", false}, Case{"radio ignores the close", "switch ignore_close on", false},
        Case{"radio stops answering", "switch silent on", true}, Case{"radio goes mute", "mute", true}}) {
    SCOPED_TRACE(c.what);
    // A fresh recorder for each case, declared before the driver so that it still exists when the
    // destructor reports. The radio goes at the end of the round, which frees its address for the
    // next one.
    Recorder local;
    auto radio = start_radio();
    auto driver = std::make_unique<TestDriver>();
    local.attach(*driver);
    ASSERT_TRUE(driver->init(settings()));
    ASSERT_TRUE(local.wait_status(CONNECTED, 5s));
    // Counted before the fault is switched on, so the wait below is met by a request sent after
    // this point.
    const std::size_t requests = occurrences(ostrel_test::LogCapture::instance().text(), sent);
    if (*c.command) radio->expect_ok(c.command);
    // The next request has gone out (writes do not wait): its read is pending now.
    if (c.request_pending) {
      ASSERT_TRUE(wait_log(sent, requests, 3s));
    }
    const std::size_t before = local.count();
    const auto start = Clock::now();
    driver.reset();
    EXPECT_LT(ostrel_test::seconds_since(start), 1.5);
    // The list is compared as a whole, so a missing report, a second one or a different status
    // before it all fail.
    EXPECT_EQ(local.statuses(before), std::vector<int>{DISCONNECTED});
    // The pause is longer than one period, so a worker still running would show up as another
    // connection or a further status.
    std::this_thread::sleep_for(1500ms);  // no new session after the close
    EXPECT_EQ(radio->stats()["connections"].asInt(), 1);
    EXPECT_EQ(local.count(), before + 1);
  }
  {
    // A connection attempt that hangs in the TLS handshake (a listener that never answers).
    auto mute = ostrel_test::http_peer("silent");
    ConnectionDriverPsMpu5::Timing timing;
    // Points the driver at the silent listener instead of port 443.
    timing.radio_port = mute->port();
    Recorder local;
    auto driver = std::make_unique<TestDriver>(timing);
    local.attach(*driver);
    ASSERT_TRUE(driver->init(settings("127.0.0.1")));
    // The listener has accepted the connection but sends nothing, so the driver is held inside the
    // handshake when it is destroyed.
    ASSERT_TRUE(mute->process().wait_for_line("conn 1", 3s));
    const auto start = Clock::now();
    driver.reset();
    EXPECT_LT(ostrel_test::seconds_since(start), 1.5);
    EXPECT_EQ(local.statuses(), std::vector<int>{DISCONNECTED});
  }
  {
    // Waiting: 100 once; Disconnected (never connected yet, first attempt running): nothing.
    Recorder local;
    auto driver = std::make_unique<TestDriver>();
    local.attach(*driver);
    const char* failed = "Failed to connect to websocket";
    const std::size_t failures = occurrences(ostrel_test::LogCapture::instance().text(), failed);
    ASSERT_TRUE(driver->init(settings("127.0.0.9")));
    // The destructor now has to interrupt the wait between attempts, which would otherwise go on
    // for about five seconds, well past the 1.5 s limit.
    ASSERT_TRUE(wait_log(failed, failures, 3s));  // the first attempt has failed: Waiting
    const auto start = Clock::now();
    driver.reset();
    EXPECT_LT(ostrel_test::seconds_since(start), 1.5);
    EXPECT_EQ(local.statuses(), std::vector<int>{DISCONNECTED});
  }
  {
    Recorder local;
    auto driver = std::make_unique<TestDriver>();
    local.attach(*driver);
    driver.reset();  // never initialised: no thread, nothing reported
    EXPECT_TRUE(local.statuses().empty());
  }
}

// A normal life, connected or never reaching a radio, ends as the engine ends it (stop, then the
// destructor) without an error line.
TEST_F(PsMpu5Sim, DriverFromTheFactoryConnectsAndEndsCleanly) {
  auto& log = ostrel_test::LogCapture::instance();
  const std::size_t log_start = log.text().size();
  auto radio = start_radio();
  auto driver = dorvik::DriverFactory().create("PsMpu5");
  recorder.attach(*driver);
  ASSERT_TRUE(driver->init(settings()));
  ASSERT_TRUE(recorder.wait_status(CONNECTED, 5s));
  const std::size_t before = recorder.count();
  driver->stop();
  driver.reset();
  EXPECT_EQ(recorder.statuses(before), std::vector<int>{DISCONNECTED});

  auto unreachable = dorvik::DriverFactory().create("PsMpu5");
  const char* failed = "Failed to connect to websocket";
  const std::size_t failures = occurrences(log.text(), failed);
  ASSERT_TRUE(unreachable->init(settings("127.0.0.9")));
  ASSERT_TRUE(wait_log(failed, failures, 3s));
  unreachable->stop();
  unreachable.reset();

  const std::string lines = log.text().substr(log_start);
  EXPECT_EQ(lines.find("[  error]"), std::string::npos) << lines;
}

// A plain test without the fixture: it opens no connection, so it also runs without root or a
// private namespace.
TEST(PsMpu5Factory, CreatesTheDriver) {
  dorvik::DriverFactory factory;
  auto driver = factory.create("PsMpu5");
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->get_type(), "PsMpu5");
  EXPECT_TRUE(driver->is_radio());
  // The default channel is a text, like the values that the radio is sent.
  EXPECT_EQ(driver->get_defaults()["pairing"]["channel"], "2472");
  EXPECT_EQ(driver->status(), 0);
}

}  // namespace
