// The TrellisWare driver against the simulated radio (tests/sim/trellisware_sim.py) on port 443
// of the test's private namespace: the connection sequence, the client identity, bad radio data,
// configuration writes, the settings lists, a radio that goes silent and the shutdown.
#include "trellisware/trellisware_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dorvik/src/trellisware/trellisware_test_support.h"
#include "driver_factory.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using namespace trellis_test;
using Clock = std::chrono::steady_clock;

// Connects the driver to a simulated radio over HTTPS and compares what the host sees (statuses,
// settings lists, results of configure) with the requests the radio received. The fixture makes
// the certificates, starts the radio, then attaches a fresh recorder to a driver and calls init.
// Draining the radio's request log consumes it, so tests drain after the connection and then see
// just the traffic they cause. A driver must be gone before the fixture starts another, because
// the recorder its callbacks report to is replaced. The strings here are request keys, method and
// path, in the form Request::key() gives.
const std::string kPreset = "GET /raw/tww/configuration/active_preset/index";
const std::string kConfig = "GET /raw/tww/configuration";
const std::string kOverride = "GET /raw/tww/configuration/transmit_power_override_mw";
const std::string kPostConfig = "POST /raw/tww/configuration";
const std::string kPostPower = "POST /raw/tww/configuration/transmit_power_override_mw";

// Keeps the order of arrival, so comparing the result with a list checks the sequence as well as
// the set of requests.
std::vector<std::string> keys(const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.key());
  return out;
}

class TrellisWareDriver : public ::testing::Test {
 protected:
  void SetUp() override { OSTREL_REQUIRE_NETNS(); }

  void start_sim(const std::vector<std::string>& switches = {}) {
    // The old radio goes first: assigning directly would start the new one while the old one still
    // held the port.
    sim_.reset();
    sim_ = std::make_unique<RadioSim>(certs_, switches);
  }

  // Attaches the recorder before init, so that the first status of the first cycle is caught. The
  // recorder is new on each call, and counts in wait_status start from zero for the driver
  // returned. The caller owns the driver and must let it go before the fixture's recorder is
  // replaced or destroyed.
  std::unique_ptr<TestDriver> start_driver(
      const Json::Value& settings, const ConnectionDriverTrellisWare::Timing& timing = TestDriver::fast()) {
    recorder_ = std::make_unique<Recorder>();
    auto driver = std::make_unique<TestDriver>(timing);
    recorder_->attach(*driver);
    EXPECT_TRUE(driver->init(settings));
    return driver;
  }

  Json::Value good_settings(const std::string& ip = "127.0.0.1") {
    return settings_with_bundle(ip, certs_.read("bundle.pem"));
  }

  // A driver connected to a fresh radio with the given switches; the reads are consumed.
  std::unique_ptr<TestDriver> connected(const std::vector<std::string>& switches = {}) {
    start_sim(switches);
    auto driver = start_driver(good_settings());
    EXPECT_TRUE(recorder_->wait_status(CONNECTED, 10s));
    // Checks the three reads of the connection sequence and empties the log in one go; a later
    // drain in the test then holds no trace of them.
    EXPECT_EQ(keys(sim_->drain()), (std::vector<std::string>{kPreset, kConfig, kOverride}));
    return driver;
  }

  // Drivers are locals of the tests, so they are destroyed before these members. The status sent
  // during a driver's shutdown still finds its recorder.
  ostrel_test::CertDir certs_;
  std::unique_ptr<RadioSim> sim_;
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(TrellisWareDriver, ConnectsAfterReadingPresetConfigurationAndOverride) {
  auto& log = ostrel_test::LogCapture::instance();
  start_sim();
  auto driver = start_driver(good_settings());
  ASSERT_TRUE(recorder_->wait_status(CONNECTED, 10s));
  const auto requests = sim_->drain();
  ASSERT_EQ(keys(requests), (std::vector<std::string>{kPreset, kConfig, kOverride}));
  for (const auto& r : requests) EXPECT_EQ(r.client, "ostrel-test-client");
  EXPECT_EQ(recorder_->statuses(), (std::vector<int>{CONNECTED}));  // the first cycle connects
  EXPECT_TRUE(driver->is_connected());

  // Preset 1: 2450 MHz, 20 MHz; the override (500 mW) wins over the preset's 1000 mW.
  const auto list = driver->connection_settings();
  // The list runs from 1800 MHz in steps of 10, so 2450 MHz stands at (2450 - 1800) / 10 = 65.
  EXPECT_EQ(index_of(list, "frequency"), 65u);
  EXPECT_EQ(index_of(list, "bandwidth"), 6u);
  // Index 2 is 500 mW; the preset's 1000 mW would give 3.
  EXPECT_EQ(index_of(list, "tx_power"), 2u);

  // Connected, the worker only pings.
  EXPECT_TRUE(sim_->drain(500ms).empty());
  // Destroyed before the log is read, so that lines written during shutdown are searched too.
  driver.reset();
  EXPECT_EQ(recorder_->statuses().back(), DISCONNECTED);

  // The identity never reaches the log; the settings line shows it masked.
  const std::string text = log.text();
  const std::string key = certs_.read("client.key");
  // Skips the PEM header line and takes the first 40 characters of the key's body. The header
  // alone would not show whether key material had been logged.
  const std::string key_line = key.substr(key.find('\n') + 1, 40);
  EXPECT_EQ(text.find(key_line), std::string::npos);
  EXPECT_EQ(text.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(text.find("\"client_key_bundle\":\"********\""), std::string::npos);
  EXPECT_NE(text.find("Sending request: https://127.0.0.1:443/raw/tww/configuration/active_preset/index"),
            std::string::npos);
  EXPECT_NE(text.find("TX Power:  500"), std::string::npos);
}

TEST_F(TrellisWareDriver, BundleFileReadableOnlyByItsOwner) {
  auto& log = ostrel_test::LogCapture::instance();
  start_sim();
  const std::string path = certs_.file("bundle.pem");  // made with mode 0600
  // The inline bundle stays empty, so the identity can come only from the file named below.
  Json::Value settings = settings_with_bundle("127.0.0.1", "");
  settings["client_key_bundle_file"] = path;
  {
    auto driver = start_driver(settings);
    ASSERT_TRUE(recorder_->wait_status(CONNECTED, 10s));
  }
  EXPECT_EQ(log.text().find(path), std::string::npos);
  sim_->drain();

  // A bundle others may read is refused: nothing is sent, one error however many cycles.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto driver = start_driver(settings);
  // The fourth failure shows that several cycles have run, without which finding a single error
  // line would prove nothing.
  ASSERT_TRUE(recorder_->wait_status(CONFIGURATION_FAILED, 5s, 4));
  EXPECT_TRUE(sim_->drain().empty());
  const std::string text = log.text();
  const std::string message = "accessible by group or others";
  const auto first = text.find(message);
  ASSERT_NE(first, std::string::npos);
  // The search goes on one character past the first hit; finding no second one means the message
  // was logged once.
  EXPECT_EQ(text.find(message, first + 1), std::string::npos);
}

// Each case: what the driver presents or where it looks, and what the radio then sees.
TEST_F(TrellisWareDriver, FailureSequences) {
  struct Case {
    const char* name;
    std::string bundle;  // "" = no identity configured
    bool radio_listens;
  };
  const std::vector<Case> cases{
      {"foreign server CA", certs_.read("wrong_bundle.pem"), true},
      {"no client identity", "", true},
      {"certificate without key", certs_.read("client.pem") + certs_.read("ca.pem"), true},
      {"ping answered, no HTTPS", certs_.read("bundle.pem"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears away the radio of the previous case. Without this the last case, which needs a
    // closed port, would find one still listening.
    sim_.reset();
    if (c.radio_listens) start_sim();
    auto driver = start_driver(settings_with_bundle("127.0.0.1", c.bundle));
    // -103 then 100 in the first cycle, then -103 each cycle.
    ASSERT_TRUE(recorder_->wait_status(CONFIGURATION_FAILED, 10s, 3));
    const auto statuses = recorder_->statuses();
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses[0], CONFIGURATION_FAILED);
    EXPECT_EQ(statuses[1], DISCONNECTED);
    // The loss is reported once, although the failure repeats with the cycles.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), DISCONNECTED), 1);
    EXPECT_FALSE(driver->is_connected());
    EXPECT_FALSE(driver->configure(parse(R"({"frequency":"2400000000"})")));
    // The pointer is null in the case where no radio listens.
    if (sim_) {
      EXPECT_TRUE(sim_->drain().empty());  // nothing reached the radio
    }
  }
}

TEST_F(TrellisWareDriver, NoRadioConfiguredStaysDisconnected) {
  auto driver = start_driver(settings_with_bundle("", certs_.read("bundle.pem")));
  ASSERT_TRUE(recorder_->wait_status(DISCONNECTED, 5s));
  // The wait above ends at the first status; this pause gives a repeated one time to appear before
  // the list is compared.
  std::this_thread::sleep_for(500ms);  // several cycles: nothing else is reported
  EXPECT_EQ(recorder_->statuses(), (std::vector<int>{DISCONNECTED}));
}

// Radio data that cannot be used fails the read; a configure then writes nothing.
TEST_F(TrellisWareDriver, BadRadioDataNeverConnectsOrWrites) {
  // Each entry is a set of simulator switches: an unusable preset, text where a number belongs, a
  // configuration of the wrong shape, and an error in answer to the read.
  const std::vector<std::vector<std::string>> cases{
      {"--bad-preset"},
      {"--non-numeric", "preset"},
      {"--non-numeric", "frequency"},
      {"--config-shape", "object"},
      {"--config-shape", "scalars"},
      {"--fail", "GET:/raw/tww/configuration=error"},
  };
  for (const auto& switches : cases) {
    SCOPED_TRACE(switches.back());
    start_sim(switches);
    auto driver = start_driver(good_settings());
    // Waits for the second failure, so that a driver which connects on its second try is caught by
    // the count below.
    ASSERT_TRUE(recorder_->wait_status(CONFIGURATION_FAILED, 10s, 2));
    const auto statuses = recorder_->statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), CONNECTED), 0);
    EXPECT_FALSE(driver->configure(parse(R"({"frequency":"2400000000","tx_power":"250"})")));
    // Stops the worker before the log is read, so no request can arrive after the check.
    driver.reset();
    for (const auto& r : sim_->drain()) EXPECT_EQ(r.method, "GET") << r.path;
  }

  // An override that is no number leaves the preset's power.
  auto driver = connected({"--non-numeric", "override"});
  // 3 is the preset's 1000 mW; a usable override of 500 mW would give 2. Unlike the cases above,
  // this fault does not prevent the connection.
  EXPECT_EQ(index_of(driver->connection_settings(), "tx_power"), 3u);
}

// Each case: a connected driver on a radio with switches, then configure calls in turn.
TEST_F(TrellisWareDriver, ConfigureTable) {
  // One configure call with its expected result and the exact requests it causes. An empty request
  // list means that the radio must hear nothing, as for a value it already has.
  struct Step {
    std::string settings;
    bool result;
    std::vector<std::string> requests;
    std::vector<std::string> body_has;  // texts the bodies of those requests hold, in order
  };
  // Each case gets a fresh radio and driver, but its steps share them, so a later step builds on
  // what the earlier ones left in the cache. The indices are checked after the last step.
  struct Case {
    const char* name;
    std::vector<std::string> switches;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, unsigned>> indices;  // afterwards
  };
  // Power has its own request, sent before the configuration. With all three settings, the
  // configuration body then carries the new 2000 mW. If the power is refused, the frequency is
  // still written, the body keeps the preset's 1000 and the power index stays at 2 (500 mW), yet
  // configure returns false. A refused value does not enter the cache, so repeating it writes
  // again; 2410 MHz then succeeds and gives index (2410 - 1800) / 10 = 61.
  const std::vector<Case> cases{
      {"value already set", {}, {{R"({"frequency":"2450000000"})", true, {}, {}}}, {{"frequency", 65}}},
      {"frequency then bandwidth",
       {},
       {{R"({"frequency":"2400000000"})", true, {kPostConfig}, {R"("frequency":2400000000)"}},
        {R"({"bandwidth":16000000})",
         true,
         {kPostConfig},
         {R"("bandwidth":16000000,"frequency":2400000000)"}}},
       {{"frequency", 60}, {"bandwidth", 5}}},
      {"power only", {}, {{R"({"tx_power":"250"})", true, {kPostPower}, {"250"}}}, {{"tx_power", 1}}},
      {"power already set", {}, {{R"({"tx_power":"500"})", true, {}, {}}}, {{"tx_power", 2}}},
      {"all three",
       {},
       {{R"({"frequency":"2400000000","bandwidth":"16000000","tx_power":"2000"})",
         true,
         {kPostPower, kPostConfig},
         {"2000", R"("bandwidth":16000000,"frequency":2400000000,"name":"P1","transmit_power":2000)"}}},
       {{"frequency", 60}, {"bandwidth", 5}, {"tx_power", 4}}},
      {"not a number is ignored", {}, {{R"({"frequency":"24e8","bandwidth":"-4"})", true, {}, {}}}, {}},
      {"error body",
       {"--fail", "POST:/raw/tww/configuration=error"},
       {{R"({"frequency":"2400000000"})", false, {kPostConfig}, {}}},
       {{"frequency", 65}}},
      {"transport failure",
       {"--fail", "POST:/raw/tww/configuration=drop"},
       {{R"({"frequency":"2400000000"})", false, {kPostConfig}, {}}},
       {{"frequency", 65}}},
      {"server error without body",
       {"--fail", "POST:/raw/tww/configuration=status500"},
       {{R"({"bandwidth":"16000000"})", false, {kPostConfig}, {}}},
       {{"bandwidth", 6}}},
      {"power refused, frequency written",
       {"--refuse-value", "2000"},
       {{R"({"frequency":"2400000000","tx_power":"2000"})",
         false,
         {kPostPower, kPostConfig},
         {"2000", R"("frequency":2400000000,"name":"P1","transmit_power":1000)"}}},
       {{"frequency", 60}, {"tx_power", 2}}},
      {"refused value then retry writes again",
       {"--refuse-value", "2400000000"},
       {{R"({"frequency":"2400000000"})", false, {kPostConfig}, {}},
        {R"({"frequency":"2400000000"})", false, {kPostConfig}, {}},
        {R"({"frequency":"2410000000"})", true, {kPostConfig}, {"2410000000"}}},
       {{"frequency", 61}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = connected(c.switches);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.settings);
      EXPECT_EQ(driver->configure(parse(step.settings)), step.result);
      // The 200 ms give an unwanted extra request time to show up, which matters most for steps
      // that expect none.
      const auto requests = sim_->drain(200ms);
      EXPECT_EQ(keys(requests), step.requests);
      // A count mismatch above does not end the test, so the loop is bounded by both sizes and
      // cannot read past the requests that came. Steps without body texts skip it.
      for (std::size_t i = 0; i < step.body_has.size() && i < requests.size(); ++i)
        EXPECT_NE(requests[i].body.find(step.body_has[i]), std::string::npos) << requests[i].body;
    }
    const auto list = driver->connection_settings();
    for (const auto& [name, index] : c.indices) EXPECT_EQ(index_of(list, name), index) << name;
    // The settings were stored either way; configure's false leaves the status alone.
    EXPECT_TRUE(driver->is_connected());
  }
}

// Configure calls from several threads while the host reads the lists: the writes take turns, and
// the cache ends as the radio's last accepted configuration.
TEST_F(TrellisWareDriver, ConcurrentConfigureAndQueries) {
  auto driver = connected();
  std::atomic<bool> done{false};
  // Reads both lists without pause while writers change the cache. The size check would catch a
  // list seen half built.
  std::thread reader([&] {
    while (!done) {
      const auto list = driver->connection_settings();
      EXPECT_EQ(list.size(), 3u);
      driver->pairing_settings();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 4; ++i) {
        // Gives each call its own frequency, from 1800 for w = 0, i = 0 to 1800 + 10 * (2 * 4 + 3)
        // = 1910 MHz. None equals another or the radio's 2450, so no write is skipped as already
        // set.
        const int mhz = 1800 + 10 * (w * 4 + i);
        // The six zeros turn MHz into Hz: 1800 becomes "1800000000".
        EXPECT_TRUE(driver->configure(parse("{\"frequency\":\"" + std::to_string(mhz) + "000000\"}")));
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set once the writers are joined, so the reader overlaps all their work; it must be joined
  // before the driver goes.
  done = true;
  reader.join();
  const auto writes = sim_->drain();
  // 3 threads * 4 calls, one write apiece.
  ASSERT_EQ(writes.size(), 12u);
  const auto last = parse(writes.back().body);
  ASSERT_TRUE(last.isArray());
  const auto list = driver->connection_settings();
  // The order in which the threads win is open, so the expected value comes from the last body the
  // radio received. Its element 1 is the active preset.
  EXPECT_EQ(list[0]["values"][index_of(list, "frequency")].asString(), last[1]["frequency"].asString());
}

TEST_F(TrellisWareDriver, ConfigureWhileDisconnectedSendsAndStoresNothing) {
  auto driver = start_driver(settings_with_bundle("", certs_.read("bundle.pem")));
  ASSERT_TRUE(recorder_->wait_status(DISCONNECTED, 5s));
  EXPECT_FALSE(driver->configure(parse(R"({"frequency":"2400000000"})")));
  // The refused frequency must not turn up in the stored configuration, where it could be taken up
  // by a later connection.
  EXPECT_FALSE(driver->read_configuration().isMember("frequency"));
}

TEST_F(TrellisWareDriver, SettingsLists) {
  // Neither init nor a radio is involved: the lists can be asked for before there is a connection.
  ConnectionDriverTrellisWare driver;  // nothing read yet: the defaults
  const auto list = driver.connection_settings();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "frequency");
  EXPECT_EQ(list[0]["description"], "Frequency");
  // (2600 - 1800) / 10 + 1 = 81 entries with both ends included, so the last index is 80.
  ASSERT_EQ(list[0]["values"].size(), 81u);
  EXPECT_EQ(list[0]["values"][0], "1800000000");
  EXPECT_EQ(list[0]["values"][80], "2600000000");
  EXPECT_EQ(list[0]["labels"][80], "2600 MHz");
  // The default index 70 stands for 1800 + 70 * 10 = 2500 MHz.
  EXPECT_EQ(list[0]["index"], 70u);
  EXPECT_EQ(list[1]["name"], "bandwidth");
  EXPECT_EQ(list[1]["values"][7], "40000000");
  EXPECT_EQ(list[1]["labels"][0], "4 MHz");
  EXPECT_EQ(list[1]["index"], 3u);
  EXPECT_EQ(list[2]["name"], "tx_power");
  EXPECT_EQ(list[2]["description"], "TX Power");
  EXPECT_EQ(list[2]["local"], true);
  EXPECT_EQ(list[2]["labels"][4], "2000 mW");
  EXPECT_EQ(list[2]["index"], 4u);
  // The "local" mark is checked for absence here, since it is expected on the power setting.
  EXPECT_FALSE(list[0].isMember("local"));

  const auto pairing = driver.pairing_settings();
  ASSERT_EQ(pairing.size(), 4u);
  EXPECT_EQ(pairing[0]["name"], "name");
  EXPECT_EQ(pairing[1]["name"], "ip");
  EXPECT_EQ(pairing[2]["description"], "Pairing Frequency");
  EXPECT_EQ(pairing[3]["description"], "Pairing Bandwidth");
  EXPECT_EQ(pairing[3]["index"], 3u);
}

TEST_F(TrellisWareDriver, CachedValuesOutsideTheListsSelectTheFirst) {
  auto driver = connected({"--active-preset", "2"});  // 2200 MHz, 5 MHz, override 500 mW
  const auto list = driver->connection_settings();
  // 2200 MHz is in the list, at (2200 - 1800) / 10 = 40.
  EXPECT_EQ(index_of(list, "frequency"), 40u);
  // 5 MHz is not in the list, so the first entry, 4 MHz, is selected.
  EXPECT_EQ(index_of(list, "bandwidth"), 0u);
}

// The radio gets a namespace and link of its own, because the loss is made by taking its interface
// down; the simulator itself keeps running and can answer once the link is back.
TEST_F(TrellisWareDriver, SilentRadioTimesOutClearsAndPauses) {
  ostrel_test::NetnsFixture net;
  const auto radio = net.add_namespace("twradio");
  net.add_veth({"", "gnd0", "10.79.0.1/24"}, {radio, "eth0", "10.79.0.2/24"});
  sim_ = std::make_unique<RadioSim>(certs_, std::vector<std::string>{}, "10.79.0.2", radio);
  auto driver = start_driver(good_settings("10.79.0.2"));
  ASSERT_TRUE(recorder_->wait_status(CONNECTED, 10s));
  EXPECT_EQ(index_of(driver->connection_settings(), "frequency"), 65u);
  // Empties the log of the first connection, so that the next request seen belongs to the
  // reconnection.
  sim_->drain();

  auto& log = ostrel_test::LogCapture::instance();
  net.set_up(radio, "eth0", false);
  ASSERT_TRUE(recorder_->wait_status(DISCONNECTED, 10s));
  EXPECT_NE(log.text().find("Radio timeout!"), std::string::npos);
  EXPECT_EQ(index_of(driver->connection_settings(), "frequency"), 70u);  // cleared: the default
  // The time the status was recorded, not the time the test noticed it, so the pause below is
  // measured from the driver's own report.
  const auto lost = recorder_->time_of(DISCONNECTED);
  net.set_up(radio, "eth0", true);

  // Ten cycles without a look at the radio, then it is read again.
  ASSERT_TRUE(recorder_->wait_status(CONNECTED, 15s, 2));
  const auto again = sim_->next(1s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key(), kPreset);
  // Compares the radio's time for the first new request with that of the loss. The link is up
  // again early on, so the gap comes from the driver's pause and not from an unreachable radio.
  EXPECT_GE(again->seen - lost, 10 * TestDriver::fast().cycle);
  EXPECT_EQ(recorder_->statuses(), (std::vector<int>{CONNECTED, DISCONNECTED, CONNECTED}));
}

TEST_F(TrellisWareDriver, HangingRadio) {
  // A radio that never answers: the request's budget ends the read with -103.
  start_sim({"--fail", "GET:/raw/tww/configuration/active_preset/index=hang"});
  {
    auto driver = start_driver(good_settings(), TestDriver::fast(1000ms));
    const auto start = Clock::now();
    ASSERT_TRUE(recorder_->wait_status(CONFIGURATION_FAILED, 5s));
    // The lower bound shows that the failure came from the 1000 ms budget running out and not from
    // an immediate error.
    EXPECT_GE(Clock::now() - start, 900ms);
  }
  // Removes the first driver's requests. Otherwise next() below could return one of them before
  // the second driver had sent anything.
  sim_->drain();

  // Destroyed in the middle of a 20 s request: gone within about a second, no -103 on the way.
  auto driver = start_driver(good_settings(), TestDriver::fast(20000ms));
  // Makes sure a request is under way; a driver destroyed before sending would not test the
  // interruption.
  ASSERT_TRUE(sim_->next(5s));
  const auto start = Clock::now();
  driver.reset();
  EXPECT_LT(Clock::now() - start, 1200ms);
  // The second driver has a recorder of its own, so the first one's failure is not in this list.
  EXPECT_EQ(recorder_->statuses(), (std::vector<int>{DISCONNECTED}));
}

TEST_F(TrellisWareDriver, ShutdownWhileConnectedWithinASecond) {
  auto driver = connected();
  const auto start = Clock::now();
  driver.reset();
  // Allows about a second for the shutdown plus 200 ms of slack.
  EXPECT_LT(Clock::now() - start, 1200ms);
  EXPECT_EQ(recorder_->statuses(), (std::vector<int>{CONNECTED, DISCONNECTED}));
}

// Needs neither radio nor namespace, so it is a plain test outside the fixture and runs where the
// others are skipped.
TEST(TrellisWareFactory, CreatesTheDriverByTypeName) {
  dorvik::DriverFactory factory;
  auto driver = factory.create("TrellisWare");
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->get_type(), "TrellisWare");
  EXPECT_TRUE(driver->is_radio());
  EXPECT_TRUE(driver->get_defaults()["pairing"].isMember("frequency"));
}

}  // namespace
