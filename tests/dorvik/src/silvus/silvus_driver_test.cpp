// The Silvus driver against the simulated radio (tests/sim/silvus_sim.py) in a network namespace
// of its own behind a veth: the JSON-RPC calls and their failures, the set-up sequence,
// configure, the settings lists and the radio queries.
#include "silvus/silvus_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "dorvik/src/silvus/silvus_test_support.h"
#include "driver_factory.h"

namespace {

using namespace silvus_test;
using namespace std::chrono_literals;

// Opens protected parts of the driver to the tests and records the statuses and telemetry it
// reports. After prepare() a test can run the set-up and the queries on its own thread; init()
// starts the worker as well.
class TestDriver : public ConnectionDriverSilvus {
 public:
  // The callbacks are registered here, before any set-up can run, so that the first status is
  // recorded too.
  explicit TestDriver(const Timing& timing = fast()) : ConnectionDriverSilvus(timing) {
    register_status_callback([this](const DriverStatusEnum& s) { recorder.status(s); });
    register_telemetry_callback([this](const std::string& t) { recorder.telemetry(t); });
  }
  // The worker has to end here: the recorder and the flag it may use are destroyed before the base
  // class destructor runs, and by then the override of start_worker() is gone as well.
  ~TestDriver() override { stop(); }
  // Takes the settings without starting the worker, for calls made from the test itself.
  void prepare(const Json::Value& settings) { ConnectionDriver::init(settings); }
  using ConnectionDriverSilvus::cache;
  using ConnectionDriverSilvus::configure_unlocked;
  using ConnectionDriverSilvus::query_battery;
  using ConnectionDriverSilvus::query_beacon;
  using ConnectionDriverSilvus::query_gps;
  using ConnectionDriverSilvus::query_temperature;
  using ConnectionDriverSilvus::silvus_init;
  // Set: the worker thread cannot be started, as when the system has no threads to spare.
  std::atomic<bool> refuse_worker{false};
  // With the flag set the base class is not called at all, so no thread is created.
  bool start_worker() override { return !refuse_worker && ConnectionDriverSilvus::start_worker(); }
  Recorder recorder;
};

Json::Value settings(const std::string& text) { return json::parse(text).value(); }

// Same members, numbers equal within 1e-6 (integers and reals alike).
void expect_same_numbers(const Json::Value& result, const std::string& expected_text) {
  const Json::Value expected = json::parse(expected_text).value();
  // Null is compared first, because "null" is how a table row says that a query reports nothing.
  ASSERT_EQ(result.isNull(), expected.isNull()) << json::to_string(result, false);
  if (expected.isNull()) return;
  // JsonCpp returns member names sorted, so the order in the expected text does not matter, but a
  // member too many or too few fails.
  ASSERT_EQ(result.getMemberNames(), expected.getMemberNames()) << json::to_string(result, false);
  for (const auto& key : expected.getMemberNames())
    EXPECT_NEAR(result[key].asDouble(), expected[key].asDouble(), 1e-6) << key;
}

// Each test gets its own simulated radio, so values and faults set by one test do not reach the
// next.
class SilvusDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests can use the radio without a
    // check of their own.
    if (!ostrel_test::in_private_netns) GTEST_SKIP() << "needs root and a private network namespace";
    radio = std::make_unique<SimulatedRadio>();
    ASSERT_TRUE(radio->ready()) << radio->describe();
  }
  // A driver that has been set up against the radio from the test's thread (no worker).
  std::unique_ptr<TestDriver> connected_driver(const std::string& extra = "") {
    // The extra text is pasted in before the closing brace, so it has to begin with a comma, as in
    // ,"tx_power":"33".
    auto driver = std::make_unique<TestDriver>();
    driver->prepare(settings(R"({"name":"sv","ip":"10.0.5.20")" + extra + "}"));
    EXPECT_TRUE(driver->silvus_init());
    EXPECT_TRUE(driver->is_connected());
    // Forgets the requests of the set-up, so that a test sees only the calls it causes.
    radio->clear();
    return driver;
  }
  std::unique_ptr<SimulatedRadio> radio;
};

TEST_F(SilvusDriver, SetupSendsTheSequenceInHttpForm) {
  LogCapture log;
  TestDriver driver;
  driver.prepare(settings(R"({"name":"sv","ip":""})"));
  EXPECT_EQ(driver.get_local_ip(), kGroundIp);
  EXPECT_EQ(driver.detect_radio_ip(), kRadioIp);
  EXPECT_EQ(driver.get_radio_webpage(), std::string("http://") + kRadioIp);
  ASSERT_TRUE(driver.silvus_init());

  // Seven writes, then five reads. A call with params writes and the same method without them
  // reads, and the id repeats the method's name. Order and text are compared exactly, so a step
  // added to the set-up has to be added here.
  const std::vector<std::string> expected{
      R"({"id":"mcast_xor_disable","jsonrpc":"2.0","method":"mcast_xor_disable","params":["0"]})",
      R"({"id":"rssi_report_address","jsonrpc":"2.0","method":"rssi_report_address","params":["10.16.5.20","2000"]})",
      R"({"id":"rssi_report_period","jsonrpc":"2.0","method":"rssi_report_period","params":["1000"]})",
      R"({"id":"rssi_report_enable","jsonrpc":"2.0","method":"rssi_report_enable","params":["1"]})",
      R"({"id":"enc_disable","jsonrpc":"2.0","method":"enc_disable","params":["0"]})",
      R"({"id":"enc_disable_confirm","jsonrpc":"2.0","method":"enc_disable_confirm","params":["0"]})",
      R"({"id":"enc_key_volatile_disable","jsonrpc":"2.0","method":"enc_key_volatile_disable","params":["1"]})",
      R"({"id":"nw_name","jsonrpc":"2.0","method":"nw_name"})",
      R"({"id":"enc_profile","jsonrpc":"2.0","method":"enc_profile"})",
      R"({"id":"enc_key","jsonrpc":"2.0","method":"enc_key"})",
      R"({"id":"freq_bw","jsonrpc":"2.0","method":"freq_bw"})",
      R"({"id":"power_dBm","jsonrpc":"2.0","method":"power_dBm"})",
  };
  EXPECT_EQ(radio->bodies(), expected);
  for (const auto& r : radio->requests()) {
    EXPECT_EQ(r["command"], "POST");
    EXPECT_EQ(r["path"], "/streamscape_api");
    EXPECT_EQ(r["local"], kRadioIp);
    EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(r["headers"]["Content-Length"], std::to_string(r["body"].asString().size()));
    EXPECT_EQ(r["headers"]["Host"], kRadioIp);
  }
  // The cache is filled from the answers of the five reads. The freq_bw answer supplies both the
  // channel and the bandwidth.
  auto cache = driver.cache();
  EXPECT_EQ(cache.network_id, "TAMBORIX");
  EXPECT_EQ(cache.channel, "2490");
  EXPECT_EQ(cache.bandwidth, "10");
  EXPECT_EQ(cache.tx_power, "30");
  EXPECT_EQ(cache.encryption_key, "8305917246");
  EXPECT_EQ(driver.recorder.statuses(), std::vector<int>{CONNECTED});
  // The key was read and cached above, so its absence from the log is due to masking and not to a
  // call that was never made.
  EXPECT_EQ(log.text().find("8305917246"), std::string::npos) << log.text();
}

TEST_F(SilvusDriver, SetupAppliesTheConfigurationWhereTheRadioDiffers) {
  LogCapture log;
  TestDriver driver;
  // Only the network id and the key differ from the radio's values. The other four settings equal
  // them and must cause no write.
  driver.prepare(
      settings(R"({"name":"sv","ip":"10.0.5.20","network_id":"NEWNETWORK","encryption_key":"5551234567",
                              "channel":"2490","bandwidth":"10","tx_power":"30","encryption_method":"AES ECB 256"})"));
  ASSERT_TRUE(driver.silvus_init());
  auto methods = radio->methods();
  // Twelve calls of the set-up sequence, two writes and the closing setenvlinsingle make 15. The
  // writes therefore start at index 12, and the key's body is at index 13.
  ASSERT_EQ(methods.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(methods.begin() + 12, methods.end()),
            (std::vector<std::string>{"nw_name", "enc_key", "setenvlinsingle"}));
  auto bodies = radio->bodies();
  EXPECT_EQ(bodies[13], R"({"id":"enc_key","jsonrpc":"2.0","method":"enc_key","params":["5551234567"]})");
  // Asks the simulator for its own state, which shows that the write took effect and was not
  // merely sent.
  EXPECT_EQ(radio->control(R"({"op":"state"})")["values"]["nw_name"][0], "NEWNETWORK");
  // Neither the radio's key nor the configured one reaches the log.
  const std::string text = log.text();
  EXPECT_EQ(text.find("8305917246"), std::string::npos);
  EXPECT_EQ(text.find("5551234567"), std::string::npos);
  EXPECT_NE(text.find("Write to flash"), std::string::npos);
}

// A set-up whose configuration write fails is a failed set-up.
TEST_F(SilvusDriver, SetupFailsAtEachStep) {
  struct Case {
    const char* method;
    const char* line;
  };
  // The rows pick steps from the start, middle and end of the sequence. The empty text in the
  // first row means that no log line is looked for.
  const Case cases[] = {
      {"mcast_xor_disable", ""},
      {"rssi_report_address", "Failed to set rssi report address"},
      {"enc_key_volatile_disable", "Failed to set enc key volatile disable"},
      {"nw_name", "Failed to get network id."},
      {"power_dBm", "Failed to get tx power."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    LogCapture log;
    radio->fault(c.method, "error");
    TestDriver driver;
    driver.prepare(settings(R"({"name":"sv","ip":"10.0.5.20"})"));
    EXPECT_FALSE(driver.silvus_init());
    auto methods = radio->methods();
    ASSERT_FALSE(methods.empty());
    EXPECT_EQ(methods.back(), c.method);  // the sequence ends at the failure
    if (*c.line) {
      EXPECT_NE(log.text().find(c.line), std::string::npos);
    }
    // Fault and history are removed for the next row, whose list of methods must end at its own
    // failure.
    radio->fault(c.method, "none");
    radio->clear();
  }
  // The configuration write of the set-up fails: the set-up fails, the status falls back to 100.
  radio->fault("nw_name", "error", 0, -1, true);
  TestDriver driver;
  driver.prepare(settings(R"({"name":"sv","ip":"10.0.5.20","network_id":"OTHERNETWORK"})"));
  EXPECT_FALSE(driver.silvus_init());
  // CONNECTED is reported once the reads are done, before the configuration is written. The
  // refused write then takes it back.
  EXPECT_EQ(driver.recorder.statuses(), (std::vector<int>{CONNECTED, DISCONNECTED}));
  // The cache keeps the value read from the radio: a write that was refused does not enter it.
  EXPECT_EQ(driver.cache().network_id, "TAMBORIX");
}

// Answers that are cut short or hold an oversized text fail the set-up; the radio's key never
// reaches the log, at any level, and an oversized text is neither stored nor logged.
TEST_F(SilvusDriver, MalformedAnswersFailTheSetupQuietly) {
  const std::string key = "8305917246";  // the simulated radio's key
  // One byte over the limit, 1025 against 1024, next to a text of exactly 1024 that must be
  // accepted.
  const std::string over(kSilvusMaxRadioText + 1, 'Z');
  const std::string at_limit(kSilvusMaxRadioText, 'Y');
  struct Case {
    const char* name;
    const char* method;
    const char* fault;   // a fault kind, or "" for the answer below
    Json::Value answer;  // the method's answer when fault is ""
    bool setup;
    std::vector<std::string> lines;  // parts the log must hold
  };
  // Answers cut short are quoted in the log, except that the one to enc_key is masked, as it may
  // hold part of the key. For an oversized text only the length is logged.
  const Case cases[] = {
      {"key answer cut short",
       "enc_key",
       "truncated",
       Json::Value(),
       false,
       {"Request error: enc_key answered 54 bytes that are not JSON: ********",
        "Failed to get encryption key."}},
      {"id answer cut short",
       "nw_name",
       "truncated",
       Json::Value(),
       false,
       {R"(Request error: nw_name answered 52 bytes that are not JSON: {"jsonrpc":"2.0","id":"nw_name")",
        "Failed to get network id."}},
      {"id over the limit",
       "nw_name",
       "",
       strings({over.c_str()}),
       false,
       {"Request error: nw_name answered a text of 1025 bytes (at most 1024)", "Failed to get network id."}},
      {"key over the limit",
       "enc_key",
       "",
       strings({over.c_str()}),
       false,
       {"Request error: enc_key answered a text of 1025 bytes", "Failed to get encryption key."}},
      {"bandwidth over the limit",
       "freq_bw",
       "",
       strings({"2490", over.c_str()}),
       false,
       {"Failed to get channel and bandwidth."}},
      {"id at the limit", "nw_name", "", strings({at_limit.c_str()}), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row left its fault or its answer in the radio, so the simulator is put back to
    // its initial values first.
    radio->control(R"({"op":"reset"})");
    if (*c.fault)
      radio->fault(c.method, c.fault, 0, -1);
    else
      radio->set(c.method, c.answer);
    LogCapture log;
    TestDriver driver;
    driver.prepare(settings(R"({"name":"sv","ip":"10.0.5.20"})"));
    EXPECT_EQ(driver.silvus_init(), c.setup);
    const std::string text = log.text();
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    // Searching for the first 300 characters also catches a log line that holds only part of the
    // oversized text.
    EXPECT_EQ(text.find(over.substr(0, 300)), std::string::npos);
    const auto cache = driver.cache();
    // The id is the first value the set-up reads. If that read fails, the new driver's cache is
    // still empty; if a later one fails, the id already read stays.
    EXPECT_EQ(cache.network_id, c.setup ? at_limit : (std::string(c.method) == "nw_name" ? "" : "TAMBORIX"));
    for (const auto* value : {&cache.encryption_key, &cache.channel, &cache.bandwidth, &cache.tx_power})
      EXPECT_NE(*value, over);
  }
}

// Requests are made on a driver that was never set up, with address and timeout as arguments. Each
// kind of failure has to come back as false within its time, not as an exception.
TEST_F(SilvusDriver, RequestFailuresAreFalse) {
  LogCapture log;
  TestDriver driver;
  struct Case {
    const char* kind;
    double seconds;
    int64_t timeout;
  };
  // The last two rows run into the timeout: "delay" would answer after 3 s but is given 1 s, and
  // "hang" has a limit of 1 s.
  const Case cases[] = {{"http500", 0, 3}, {"empty", 0, 3}, {"error", 0, 3}, {"nonjson", 0, 3},
                        {"close", 0, 3},   {"delay", 3, 1}, {"hang", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    radio->fault("enc_key", c.kind, c.seconds);
    // A marker that a failed request must leave alone, so the caller's value is not overwritten by
    // half an answer.
    Json::Value result = "untouched";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver.request("enc_key", strings({"5551234567"}), &result, kRadioIp, c.timeout));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(c.timeout) + 1s);
    EXPECT_EQ(result, "untouched");
  }
  radio->fault("enc_key", "none");
  // Nobody at the address: no radio, no throw.
  EXPECT_FALSE(driver.request("nw_name", Json::Value(), nullptr, "10.0.5.99", 1));
  // A wrong shape still counts as an answer; reading it is the caller's business.
  radio->fault("nw_name", "shape");
  Json::Value result;
  EXPECT_TRUE(driver.request("nw_name", Json::Value(), &result, kRadioIp, 3));
  EXPECT_TRUE(result.isObject());

  const std::string text = log.text();
  EXPECT_NE(text.find("Request error: 500"), std::string::npos);
  // An HTTP status of 200 can be logged as an error too, when the body that came with it is no
  // usable answer.
  EXPECT_NE(text.find("Request error: 200"), std::string::npos);
  EXPECT_NE(text.find(R"("params":"********")"), std::string::npos);
  EXPECT_EQ(text.find("5551234567"), std::string::npos) << text;
}

TEST_F(SilvusDriver, StopEndsAPendingRequestPromptly) {
  TestDriver driver;
  radio->fault("nw_name", "hang");
  // The request blocks for up to 15 s, so it runs on a second thread while the test's thread calls
  // stop().
  auto pending = std::async(std::launch::async,
                            [&] { return driver.request("nw_name", Json::Value(), nullptr, kRadioIp, 15); });
  // Gives the request time to reach the radio and hang there. Without the pause stop() could come
  // first, and the test would not cover the interruption.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  driver.stop();
  // The bounded wait comes before get(), which would block until the request returned however long
  // that took.
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // Stopped: nothing more is sent.
  radio->clear();
  // stop() is lasting: a later request fails without sending anything, even though the radio would
  // answer.
  EXPECT_FALSE(driver.request("nw_name", Json::Value(), nullptr, kRadioIp, 3));
  EXPECT_TRUE(radio->methods().empty());
}

// An answer that cannot be read does not fail the set-up: the profile falls back to "AES ECB 256".
TEST_F(SilvusDriver, EncryptionProfileAnswers) {
  struct Case {
    Json::Value answer;
    const char* profile;
  };
  // The pair 28 and 64 as JSON numbers. As texts it means "DES ECB 64", so the fallback in its row
  // shows that numbers are not accepted here.
  Json::Value numbers(Json::arrayValue);
  numbers.append(28);
  numbers.append(64);
  const Case cases[] = {{strings({"0", "256"}), "AES ECB 256"},
                        {strings({"28", "64"}), "DES ECB 64"},
                        {strings({"0", "128"}), "AES ECB 128"},
                        {strings({"27", "256"}), "AES GCM 256"},
                        {numbers, "AES ECB 256"},
                        {strings({"99", "1"}), "AES ECB 256"},
                        {strings({"28"}), "AES ECB 256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_string(c.answer, false));
    radio->set("enc_profile", c.answer);
    TestDriver driver;
    driver.prepare(settings(R"({"name":"sv","ip":"10.0.5.20"})"));
    EXPECT_TRUE(driver.silvus_init());
    EXPECT_EQ(driver.cache().encryption_profile, c.profile);
  }
}

TEST_F(SilvusDriver, ConfigureWritesOnlyWhatDiffers) {
  struct Case {
    const char* name;
    const char* settings;
    const char* fault;  // a method the radio refuses, or ""
    bool result;
    std::vector<std::string> bodies;
  };
  // Channel and bandwidth share one call, so changing the bandwidth to 20 also sends the cached
  // 2490. The closing setenvlinsingle follows a write of the network id or the profile, but not
  // one of power or frequency alone. A refused power write still counts as success, whereas a
  // refused network id ends the call at once.
  const Case cases[] = {
      {"equal values",
       R"({"network_id":"TAMBORIX","channel":"2490","bandwidth":"10","tx_power":"30",
          "encryption_key":"8305917246","encryption_method":"AES ECB 256"})",
       "",
       true,
       {}},
      {"power only",
       R"({"tx_power":"33"})",
       "",
       true,
       {R"({"id":"power_dBm","jsonrpc":"2.0","method":"power_dBm","params":["33"]})"}},
      {"power refused",
       R"({"tx_power":"33"})",
       "power_dBm",
       true,
       {R"({"id":"power_dBm","jsonrpc":"2.0","method":"power_dBm","params":["33"]})"}},
      {"bandwidth only",
       R"({"bandwidth":"20"})",
       "",
       true,
       {R"({"id":"freq_bw","jsonrpc":"2.0","method":"freq_bw","params":["2490","20"]})"}},
      {"numbers are texts",
       R"({"channel":2385})",
       "",
       true,
       {R"({"id":"freq_bw","jsonrpc":"2.0","method":"freq_bw","params":["2385","10"]})"}},
      {"network id and bandwidth",
       R"({"network_id":"OTHERNET1","bandwidth":"5"})",
       "",
       true,
       {R"({"id":"nw_name","jsonrpc":"2.0","method":"nw_name","params":["OTHERNET1"]})",
        R"({"id":"freq_bw","jsonrpc":"2.0","method":"freq_bw","params":["2490","5"]})",
        R"({"id":"setenvlinsingle","jsonrpc":"2.0","method":"setenvlinsingle"})"}},
      {"profile",
       R"({"encryption_method":"DES ECB 64"})",
       "",
       true,
       {R"({"id":"enc_profile","jsonrpc":"2.0","method":"enc_profile","params":["28","64"]})",
        R"({"id":"setenvlinsingle","jsonrpc":"2.0","method":"setenvlinsingle"})"}},
      {"unknown profile", R"({"encryption_method":"ROT13"})", "", true, {}},
      {"network id refused",
       R"({"network_id":"OTHERNET1"})",
       "nw_name",
       false,
       {R"({"id":"nw_name","jsonrpc":"2.0","method":"nw_name","params":["OTHERNET1"]})"}},
      {"wrong types ignored", R"({"network_id":{"a":1},"tx_power":true,"bandwidth":[5]})", "", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows have changed the radio's values, and every row is written against the initial
    // ones.
    radio->control(R"({"op":"reset"})");
    auto driver = connected_driver();
    // Set only after the set-up, which calls the same methods to read and would fail on the fault.
    if (*c.fault) radio->fault(c.fault, "error");
    EXPECT_EQ(driver->configure(settings(c.settings)), c.result);
    EXPECT_EQ(radio->bodies(), c.bodies);
    const auto statuses = driver->recorder.statuses();
    // The last status counts, because the set-up has already reported CONNECTED before it.
    EXPECT_EQ(statuses.back(), c.result ? CONNECTED : DISCONNECTED);
    if (*c.fault) radio->fault(c.fault, "none");
  }
}

TEST_F(SilvusDriver, FailedWriteIsRetriedByTheNextConfigure) {
  auto driver = connected_driver();
  // The fault lasts for one call, so only the first write is refused and the radio accepts the
  // later one.
  radio->fault("nw_name", "error", 0, 1);
  EXPECT_FALSE(driver->configure(settings(R"({"network_id":"OTHERNET1"})")));
  // If the refused value were cached, the next comparison would find no difference and the write
  // would never be repeated.
  EXPECT_EQ(driver->cache().network_id, "TAMBORIX");
  // Not connected now: nothing is sent until the set-up runs again.
  radio->clear();
  // The call answers false and sends nothing, but the setting is stored, and the set-up below
  // picks it up.
  EXPECT_FALSE(driver->configure(settings(R"({"network_id":"OTHERNET1"})")));
  EXPECT_TRUE(radio->methods().empty());
  ASSERT_TRUE(driver->silvus_init());  // applies the stored configuration again
  auto methods = radio->methods();
  EXPECT_EQ(std::vector<std::string>(methods.end() - 2, methods.end()),
            (std::vector<std::string>{"nw_name", "setenvlinsingle"}));
  EXPECT_EQ(driver->cache().network_id, "OTHERNET1");
}

TEST_F(SilvusDriver, NotConnectedSendsNothingAndAddressesAreChecked) {
  TestDriver driver;
  driver.prepare(settings(R"({"name":"sv","ip":"10.0.5.20"})"));
  EXPECT_FALSE(driver.configure(settings(R"({"tx_power":"33","network_id":"OTHERNET1"})")));
  // None of these is a plain address: a trailing space, a leading dash, a line break that would
  // split the Host header in two, and a tab inside.
  for (const char* ip : {"10.0.5.20 ", "-c1", "10.0.5.20\r\nX: y", "10.0.\t5.20"}) {
    SCOPED_TRACE(ip);
    Json::Value changes;
    changes["ip"] = ip;
    EXPECT_FALSE(driver.configure(changes));
    Json::Value all = settings(R"({"name":"sv"})");
    all["ip"] = ip;
    TestDriver other;
    // The same check guards the first settings, so init() refuses them as well.
    EXPECT_FALSE(other.init(all));
  }
  EXPECT_TRUE(radio->methods().empty());
  // A refused change leaves the stored address as it was.
  EXPECT_EQ(driver.read_configuration()["ip"], kRadioIp);
}

TEST_F(SilvusDriver, NewAddressRestartsTheWorker) {
  TestDriver driver;
  // No radio at the first address: the worker never connects.
  ASSERT_TRUE(driver.init(settings(R"({"name":"sv","ip":"10.0.5.99","tx_power":"30"})")));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(radio->methods().empty());
  EXPECT_TRUE(driver.configure(settings(R"({"ip":"10.0.5.20"})")));
  EXPECT_TRUE(driver.recorder.wait_status(CONNECTED, 10s, 2));
  // The change named only the address, so a value from the first settings shows that the two were
  // merged and not replaced.
  EXPECT_EQ(driver.read_configuration()["tx_power"], "30");  // the settings were merged
  EXPECT_EQ(radio->methods().front(), "mcast_xor_disable");
  // Changing the address while the set-up is running does not wait for it.
  radio->fault("nw_name", "hang");
  EXPECT_TRUE(driver.configure(settings(R"({"ip":"10.0.5.99"})")));  // restarts
  EXPECT_TRUE(driver.configure(settings(R"({"ip":"10.0.5.20"})")));
  radio->fault("nw_name", "none");
  // Only the last change is timed. It comes while the worker may still be inside the set-up begun
  // by the change before it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(driver.configure(settings(R"({"ip":"10.0.5.98"})")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A restart whose worker cannot start answers false.
  driver.refuse_worker = true;
  EXPECT_FALSE(driver.configure(settings(R"({"ip":"10.0.5.20"})")));
  driver.refuse_worker = false;
  // Again a new address, so this call asks for a restart too and shows that a failed one does not
  // block the next.
  EXPECT_TRUE(driver.configure(settings(R"({"ip":"10.0.5.21"})")));
}

// The text "1" and JSON true set the flag; other texts and false clear it.
TEST_F(SilvusDriver, HighPowerSetting) {
  struct Case {
    Json::Value value;
    bool high;
  };
  auto driver = connected_driver();
  // One driver goes through all rows, so the flag is set and cleared in turn. The number 1 counts
  // as the text "1", while "01" and "true" are other texts and clear it.
  for (const auto& c : {Case{"1", true}, Case{"true", false}, Case{true, true}, Case{"01", false},
                        Case{"1", true}, Case{false, false}, Case{1, true}, Case{"2", false}}) {
    SCOPED_TRACE(json::to_string(c.value, false));
    Json::Value changes;
    changes["max_tx_power_en"] = c.value;
    EXPECT_TRUE(driver->configure(changes));
    // The flag is visible in the length of the power list: 27 entries run from 10 to 36 dBm, and
    // the high setting adds four.
    EXPECT_EQ(driver->connection_settings()[2]["values"].size(), c.high ? 31u : 27u);
  }
  // The driver is connected, yet the flag changes only the lists it offers and sends the radio
  // nothing.
  EXPECT_TRUE(radio->methods().empty());
}

TEST(SilvusSettings, Lists) {
  ::unsetenv("OSTREL_SILVUS_MAX_TX_POWER_EN");
  // Built without settings or a radio, so the indexes are the defaults: channel 2490 at 16 and 30
  // dBm at 20.
  ConnectionDriverSilvus driver;
  auto list = driver.connection_settings();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "channel");
  EXPECT_EQ(list[0]["description"], "Channel");
  EXPECT_EQ(list[0]["values"].size(), 17u);
  EXPECT_EQ(list[0]["values"][10], 2385);
  EXPECT_EQ(list[0]["labels"][16], "2490 MHz");
  EXPECT_EQ(list[0]["index"], 16);
  EXPECT_EQ(list[1]["name"], "bandwidth");
  EXPECT_EQ(list[1]["index"], 1);
  EXPECT_EQ(list[1]["labels"][2], "20 MHz");
  EXPECT_EQ(list[2]["name"], "tx_power");
  EXPECT_EQ(list[2]["description"], "TX Power");
  EXPECT_EQ(list[2]["local"], true);
  EXPECT_EQ(list[2]["index"], 20);
  EXPECT_EQ(list[2]["values"].size(), 27u);
  EXPECT_EQ(list[2]["values"][26], 36);
  // Watts are 10^(dBm/10)/1000: 29 dBm is 794 mW, shown as 0.794, and 30 dBm is exactly 1.000. The
  // index is the dBm value less 10.
  EXPECT_EQ(list[2]["labels"][19], "29 dBm - 0.794 W");
  EXPECT_EQ(list[2]["labels"][20], "30 dBm - 1.000 W");
  EXPECT_EQ(list[2]["labels"][0], "10 dBm - 0.010 W");

  auto pairing = driver.pairing_settings();
  ASSERT_EQ(pairing.size(), 6u);
  EXPECT_EQ(pairing[0]["name"], "name");
  EXPECT_EQ(pairing[1]["name"], "ip");
  EXPECT_EQ(pairing[2]["name"], "network_id");
  EXPECT_EQ(pairing[3]["description"], "Pairing Channel");
  EXPECT_EQ(pairing[3]["index"], 16);
  EXPECT_EQ(pairing[4]["description"], "Pairing Bandwidth");
  EXPECT_EQ(pairing[4]["index"], 1);
  EXPECT_EQ(pairing[5]["name"], "encryption_method");
  EXPECT_EQ(pairing[5]["description"], "Pairing Encryption Method");
  EXPECT_EQ(pairing[5]["values"], strings({"DES ECB 64", "AES ECB 256", "AES ECB 128", "AES GCM 256"}));
  EXPECT_EQ(pairing[5]["labels"], pairing[5]["values"]);
  // Index 1 is "AES ECB 256", the same profile the driver falls back to when the radio's answer
  // cannot be read.
  EXPECT_EQ(pairing[5]["index"], 1);
}

// Indexes follow the radio's values; the pairing entries do not.
TEST_F(SilvusDriver, ListIndexesFollowTheRadio) {
  struct Case {
    const char* channel;
    const char* power;
    int channel_index;
    int power_index;
  };
  // A power of 33 is entry 33 - 10 = 23. The radio's 41 lies outside the 27 entries, so the index
  // falls back to 20, that of 30 dBm. The last row covers the first entry of both lists, index 0.
  for (const auto& c : {Case{"2385", "33", 10, 23}, Case{"2490.0", "41", 16, 20}, Case{"2210", "10", 0, 0}}) {
    SCOPED_TRACE(c.channel);
    Json::Value freq(Json::arrayValue);
    freq.append(c.channel);
    freq.append("20");
    radio->set("freq_bw", freq);
    radio->set("power_dBm", strings({c.power}));
    radio->set("enc_profile", strings({"27", "256"}));
    auto driver = connected_driver();
    auto list = driver->connection_settings();
    EXPECT_EQ(list[0]["index"], c.channel_index);
    EXPECT_EQ(list[1]["index"], 2);
    EXPECT_EQ(list[2]["index"], c.power_index);
    auto pairing = driver->pairing_settings();
    EXPECT_EQ(pairing[3]["index"], 16);
    EXPECT_EQ(pairing[4]["index"], 1);
    // The encryption entry does follow the radio: the pair 27 and 256 is "AES GCM 256", the fourth
    // value. Only the pairing channel and bandwidth above keep their defaults.
    EXPECT_EQ(pairing[5]["index"], 3);
  }
}

TEST(SilvusSettings, HighPowerVariableAndRegistry) {
  if (!ostrel_test::in_private_netns) GTEST_SKIP() << "needs a private network namespace";
  // The first value stands for an unset variable, the second for one that is set. The environment
  // is changed before the factory creates the driver.
  for (const char* value : {"", "1"}) {
    SCOPED_TRACE(value);
    if (*value)
      ::setenv("OSTREL_SILVUS_MAX_TX_POWER_EN", value, 1);
    else
      ::unsetenv("OSTREL_SILVUS_MAX_TX_POWER_EN");
    dorvik::DriverFactory factory;
    auto driver = factory.create("Silvus");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->get_type(), "Silvus");
    EXPECT_TRUE(driver->is_radio());
    // An address nobody answers inside this namespace.
    ASSERT_TRUE(driver->init(json::parse(R"({"name":"sv","ip":"10.99.0.1"})").value()));
    // The flag comes back as the text "1" or "0", not as a boolean.
    EXPECT_EQ(driver->custom_settings()["max_tx_power_en"], *value ? "1" : "0");
    driver->stop();
  }
  ::unsetenv("OSTREL_SILVUS_MAX_TX_POWER_EN");
}

TEST_F(SilvusDriver, BatteryAndTemperatureQueries) {
  auto driver = connected_driver();
  struct Case {
    const char* answer;
    Json::Value battery;      // null: no report
    Json::Value temperature;  // null: no report
  };
  // The text must start with a digit, so a leading space or minus sign gives no report, while
  // "85%" reads as 85. The limit is 32 bits: 4294967295 is accepted and one more is refused. The
  // temperature keeps only the low 16 bits, so 65537 becomes 1.
  const Case cases[] = {{"85", 85, 85},
                        {"85%", 85, 85},
                        {" 85", Json::Value(), Json::Value()},
                        {"-1", Json::Value(), Json::Value()},
                        {"", Json::Value(), Json::Value()},
                        {"65537", 65537, 1},
                        {"4294967295", 4294967295u, 65535},
                        {"4294967296", Json::Value(), Json::Value()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    radio->set("battery_percent", strings({c.answer}));
    radio->set("read_current_temperature", strings({c.answer}));
    auto battery = driver->query_battery();
    auto temperature = driver->query_temperature();
    // Both queries get the same text and accept or refuse it alike, so one column decides for
    // both.
    if (c.battery.isNull()) {
      EXPECT_TRUE(battery.isNull()) << json::to_string(battery, false);
      EXPECT_TRUE(temperature.isNull()) << json::to_string(temperature, false);
    } else {
      EXPECT_EQ(battery["battery"].asUInt64(), c.battery.asUInt64());
      EXPECT_EQ(temperature["temperature"].asUInt(), c.temperature.asUInt());
      EXPECT_TRUE(temperature.isMember("RSSI"));
      EXPECT_TRUE(temperature.isMember("SNR"));
    }
  }
  // Neither an answer of the wrong shape nor an error from the radio gives a battery report, and
  // neither throws.
  radio->fault("battery_percent", "shape");
  EXPECT_TRUE(driver->query_battery().isNull());
  radio->fault("battery_percent", "error");
  EXPECT_TRUE(driver->query_battery().isNull());
}

TEST_F(SilvusDriver, GpsQuery) {
  auto driver = connected_driver();
  struct Case {
    const char* name;
    const char* mode;  // "" = the call fails
    Json::Value coordinates;
    const char* expected;
    std::vector<std::string> methods;
  };
  const std::vector<std::string> both{"gps_mode", "gps_coordinates"};
  // The mode decides what is asked and reported: without a fix the coordinates are not requested,
  // and only a 3D fix includes the altitude. If the mode call fails, latitude and longitude are
  // still reported, but no status. An unreadable latitude drops the whole position.
  const Case cases[] = {
      {"3d", "locked-3d", strings({"47.1", "8.5", "420"}),
       R"({"gps_status":2,"gps_lat":47.1,"gps_lon":8.5,"gps_alt":420})", both},
      {"2d", "locked-2d", strings({"47.1", "8.5", "420"}), R"({"gps_status":1,"gps_lat":47.1,"gps_lon":8.5})",
       both},
      {"no fix", "searching", strings({"47.1", "8.5", "420"}), R"({"gps_status":0})", {"gps_mode"}},
      {"mode fails", "", strings({" +47.1x", "-8.5e0", "420"}), R"({"gps_lat":47.1,"gps_lon":-8.5})", both},
      {"bad latitude", "locked-3d", strings({"north", "8.5", "420"}), R"({"gps_status":2})", both},
      {"missing altitude", "locked-3d", strings({"47.1", "8.5"}),
       R"({"gps_status":2,"gps_lat":47.1,"gps_lon":8.5})", both},
      {"oversized coordinate", "locked-3d",
       strings({("47.1" + std::string(kSilvusMaxRadioText, '0')).c_str(), "8.5"}), R"({"gps_status":2})",
       both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.mode) {
      radio->fault("gps_mode", "none");
      radio->set("gps_mode", strings({c.mode}));
    } else {
      radio->fault("gps_mode", "error");
    }
    radio->set("gps_coordinates", c.coordinates);
    // Cleared just before the query, so that the methods compared below are this row's alone.
    radio->clear();
    expect_same_numbers(driver->query_gps(), c.expected);
    EXPECT_EQ(radio->methods(), c.methods);
  }
  // With both calls failing there is nothing to report, so the result is null and not an empty
  // object.
  radio->fault("gps_mode", "error");
  radio->fault("gps_coordinates", "error");
  EXPECT_TRUE(driver->query_gps().isNull());
}

TEST_F(SilvusDriver, BeaconQuery) {
  auto driver = connected_driver();
  // A second node with a position of its own, different from the one in the GPS test, so the
  // result shows which radio was asked.
  radio->control(
      R"({"op":"set","nodes":{"10.0.2.3":{"gps_mode":["locked-3d"],"gps_coordinates":["47.2","8.6","400"]}}})");
  struct Case {
    const char* name;
    const char* tof;
    const char* network;
    const char* expected;
    std::vector<std::string> node_calls;  // locals of the requests after network_status
  };
  // Distance is the time of flight times the speed of light: 0.000001 s gives 299.792458 m. A link
  // counts only if its ids match as texts, so "600x" and the number 515 do not. With two triples
  // the last supplies id, distance and delay, while link quality and position stay those of 515,
  // the only one with a matching link.
  const Case cases[] = {
      {"one node",
       R"(["515","0.000001","3"])",
       R"(["7","515","60"])",
       R"({"beacon_id":515,"beacon_distance":299.792458,"beacon_delay":3,"beacon_link_quality":60,
           "beacon_gps_status":2,"beacon_gps_lat":47.2,"beacon_gps_lon":8.6,"beacon_gps_alt":400})",
       {kBeaconIp, kBeaconIp}},
      {"no matching link",
       R"(["515","0.000001","3"])",
       R"(["8","515","60"])",
       R"({"beacon_id":515,"beacon_distance":299.792458,"beacon_delay":3})",
       {}},
      {"number does not match text",
       R"(["515","0.000001","3"])",
       R"(["7",515,"60"])",
       R"({"beacon_id":515,"beacon_distance":299.792458,"beacon_delay":3})",
       {}},
      {"second triple wins",
       R"(["515","0.000001","3","600","0.000002","4"])",
       R"(["7","600x","1","7","515","60"])",
       R"({"beacon_id":600,"beacon_distance":599.584916,"beacon_delay":4,"beacon_link_quality":60,
           "beacon_gps_status":2,"beacon_gps_lat":47.2,"beacon_gps_lon":8.6,"beacon_gps_alt":400})",
       {kBeaconIp, kBeaconIp}},
      {"short triple",
       R"(["515","0.000001"])",
       R"([])",
       R"({"beacon_id":515,"beacon_distance":299.792458})",
       {}},
      {"empty list", R"([])", R"([])", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    radio->set("current_tof", json::parse(c.tof).value());
    radio->set("network_status", json::parse(c.network).value());
    radio->clear();
    expect_same_numbers(driver->query_beacon(), c.expected);
    // Calls that went to other addresses than the driver's own radio. A matching link causes two,
    // one for the GPS mode and one for the coordinates.
    std::vector<std::string> node_calls;
    for (const auto& r : radio->requests())
      if (r["local"] != kRadioIp) node_calls.push_back(r["local"].asString());
    EXPECT_EQ(node_calls, c.node_calls);
  }
}

TEST_F(SilvusDriver, BeaconNodeIdIsReadOnce) {
  auto driver = connected_driver();
  radio->set("current_tof", strings({"515", "0.000001", "3"}));
  // Fails the first read of the node id only, so the second query can succeed.
  radio->fault("nodeid", "error", 0, 1);
  EXPECT_TRUE(driver->query_beacon().isNull());
  // Without its own id the driver cannot match links, so the query ends before asking for anything
  // else.
  EXPECT_EQ(radio->methods(), std::vector<std::string>{"nodeid"});
  radio->clear();
  EXPECT_FALSE(driver->query_beacon().isNull());
  // A failed read is not remembered, so the next query asks for the id again and then goes on.
  EXPECT_EQ(radio->methods(), (std::vector<std::string>{"nodeid", "current_tof", "network_status"}));
  radio->clear();
  EXPECT_FALSE(driver->query_beacon().isNull());
  // Once read, the id is kept, and later queries start directly with current_tof.
  EXPECT_EQ(radio->methods(), (std::vector<std::string>{"current_tof", "network_status"}));
}

}  // namespace
