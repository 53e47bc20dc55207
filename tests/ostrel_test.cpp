// The engine: configuration reading, drivers at run time, status and telemetry to the host,
// the state-machine and configure threads, pairing records and the message cipher. Drivers are
// Generic drivers on loopback, which report CONNECTED about a second after their callbacks are
// registered.
#include "ostrel.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "json_conv.h"
#include "ostrel_client.h"
#include "support/eventually.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reaches the protected report hooks of a driver, to make it report on demand.
struct DriverReports : ConnectionDriver {
  using ConnectionDriver::report_status;
  using ConnectionDriver::report_telemetry;
};
// The using-declaration in DriverReports makes the hook nameable here, while the resulting pointer
// still has the type of a ConnectionDriver member, so it can be applied to a driver of whatever
// kind without a cast. The report runs on the calling thread and has reached the engine's
// callbacks by the time this returns, so tests can check the effect at once.
void report(ConnectionDriver& driver, DriverStatusEnum status) {
  (driver.*(&DriverReports::report_status))(status);
}
void report_telemetry(ConnectionDriver& driver, const std::string& text) {
  (driver.*(&DriverReports::report_telemetry))(text);
}

// Read in binary mode so that encrypted contents and line ends come back byte for byte. A file
// that cannot be opened gives an empty text and no error.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using ostrel_test::parsed;

// The events here have no signal of their own.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds deadline = 5000ms) {
  return ostrel_test::eventually(predicate, deadline);
}

using LogCapture = ostrel_test::SpdlogCapture;

// Records what the host would hear.
struct HostEar {
  // Guards both vectors: the callbacks fill them from driver threads, or from the test's own
  // thread when it makes a driver report, while the test reads them. Code that looks into the
  // vectors directly has to take it too.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ConnectionStatus> statuses;
  std::vector<std::pair<unsigned, std::string>> telemetry;

  // The returned function keeps a plain pointer to this object, so the ear has to live until the
  // engine has been stopped. Two calls give two separate functions that write to the same record,
  // which is how a test registers one ear twice.
  Ostrel::StatusCallback status_callback() {
    return [this](ConnectionStatus status) {
      std::lock_guard<std::mutex> lock(mutex);
      statuses.push_back(status);
      changed.notify_all();
    };
  }
  Ostrel::TelemetryCallback telemetry_callback() {
    return [this](const unsigned& id, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      telemetry.emplace_back(id, text);
      changed.notify_all();
    };
  }
  // Takes the mutex itself, so it must not be called by a thread that already holds it. Each
  // comparison adds 0 or 1 to the sum.
  size_t count(int status, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& s : statuses) n += (s.status == status && s.name == name);
    return n;
  }
  // An empty name stands for any.
  bool wait_for(int status, const std::string& name, size_t times = 1,
                std::chrono::milliseconds deadline = 5000ms) {
    // Counts over everything recorded so far, not just what arrives after the call, so a report
    // that came earlier satisfies the wait at once. The loop is repeated here instead of calling
    // count(), because the predicate runs with the mutex held and count() would lock it a second
    // time.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] {
      size_t n = 0;
      for (const auto& s : statuses) n += (s.status == status && (name.empty() || s.name == name));
      return n >= times;
    });
  }
};

// The engine with its protected parts reachable and a countable state-machine pass.
class TestEngine : public Ostrel {
 public:
  // Stops here and not only in the base class: the engine's threads call the overrides below and
  // use pass_mutex, pass_changed and pass_body, which are already destroyed when the base
  // destructor runs.
  ~TestEngine() override { stop(); }

  using Ostrel::configuration;
  using Ostrel::configure_deadline;
  using Ostrel::driver_lock;
  using Ostrel::driver_manager;
  using Ostrel::load_pairing_info;
  using Ostrel::reconnect_timeout;
  using Ostrel::records;
  using Ostrel::records_mutex;
  using Ostrel::SaveBatch;

  // Locks around the lookup, since vehicles_with_remote_id() reads the records and does not get
  // its own lock from this caller.
  std::vector<std::string> with_remote_id(unsigned id) {
    std::lock_guard<std::mutex> lock(records_mutex);
    return vehicles_with_remote_id(id);
  }

  // Stands in for a real pass. The count goes up before the hold, so wait_passes(1) can return
  // while that first pass is still held. The hold gives up after 10 s, which keeps a failed test
  // from hanging in stop().
  void run_state_machine() override {
    std::unique_lock<std::mutex> lock(pass_mutex);
    ++passes;
    pass_changed.notify_all();
    if (hold_pass) pass_changed.wait_for(lock, 10s, [this] { return !hold_pass; });
    if (pass_body) {
      // The body calls back into the engine and may take long, so it runs without pass_mutex;
      // otherwise wait_passes() and release_pass() would block for its whole length.
      lock.unlock();
      pass_body();
    }
  }
  // Like the master's reaction, which runs before the engine's own; slowed down on demand so that
  // a report is still on its way while the engine stops.
  void on_driver_status(const std::string& driver_id, const DriverStatusEnum& status) override {
    if (slow_status) std::this_thread::sleep_for(5ms);
    Ostrel::on_driver_status(driver_id, status);
  }
  // The number is the total since the engine was constructed, not since this call, so
  // wait_passes(2) after one seen pass waits for one more.
  bool wait_passes(int n, std::chrono::milliseconds deadline = 5000ms) {
    std::unique_lock<std::mutex> lock(pass_mutex);
    return pass_changed.wait_for(lock, deadline, [&] { return passes >= n; });
  }
  // Notifies all waiters because the held pass and wait_passes() sleep on the same condition
  // variable; waking just one could pick the wrong waiter.
  void release_pass() {
    std::lock_guard<std::mutex> lock(pass_mutex);
    hold_pass = false;
    pass_changed.notify_all();
  }

  // Runs f on the driver of that id under the shared driver lock.
  template <typename F>
  void with_driver(unsigned id, F f) {
    // The lock is held for the whole of f, which keeps a removal from destroying the driver
    // meanwhile. The reference must not be kept beyond f, and f must not call something that wants
    // driver_lock exclusively, as it would wait for itself.
    std::shared_lock<std::shared_mutex> lock(driver_lock);
    f(driver_manager.at(id));
  }
  bool holds_driver(unsigned id) {
    std::shared_lock<std::shared_mutex> lock(driver_lock);
    return driver_manager.contains(id);
  }
  std::vector<unsigned> driver_ids() {
    std::shared_lock<std::shared_mutex> lock(driver_lock);
    return driver_manager.ids();
  }
  // Gives the settings the driver itself holds, whereas configured_entry() gives the engine's
  // configuration entry for the same id. The two differ on purpose: nested members are flattened
  // for the driver, and a changed entry reaches the driver later, through the configure thread.
  Json::Value driver_settings(unsigned id) {
    std::shared_lock<std::shared_mutex> lock(driver_lock);
    return driver_manager.at(id).read_configuration();
  }
  Json::Value configured_entry(unsigned id) { return parsed(driver_configuration(id)); }

  // Guards passes and hold_pass. hold_pass and pass_body may be set without it only before init(),
  // when no state-machine thread is running yet.
  std::mutex pass_mutex;
  std::condition_variable pass_changed;
  int passes = 0;
  bool hold_pass = false;
  std::function<void()> pass_body;
  // Atomic because driver threads read it in on_driver_status() without taking pass_mutex.
  std::atomic<bool> slow_status{false};
};

// Gives each test a fresh folder for its pairing file, so records saved by one test are not loaded
// by the next.
class OstrelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place with the name it
    // has chosen.
    char pattern[] = "/tmp/ostrel-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    pairing_file_ = dir_ + "/pairing.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A configuration with the pairing file in the test's folder; extra members are merged in.
  std::string config(const std::string& extra_json = "{}") const {
    // The defaults go in only where the test has not set the member itself. That lets a test pass
    // a wrong type on purpose: {"machine_name": 5} keeps its 5 and is not replaced by "ground".
    Json::Value value = parsed(extra_json);
    if (!value.isMember("machine_name")) value["machine_name"] = "ground";
    if (!value.isMember("configuration_file")) value["configuration_file"] = pairing_file_;
    return json::to_string(value, false);
  }

  static Json::Value record(const std::string& name, const std::string& local_ip = "127.0.0.1",
                            const std::string& remote_ip = "127.0.0.2") {
    // The ids are fixed at local 1 and remote 5, and later tests look links up by exactly these
    // numbers. "response" and the link's "pairing" are there so that a test can see them dropped
    // when the record is stored.
    Json::Value r;
    r["machine_name"] = name;
    r["response"] = "connect";
    Json::Value driver;
    driver["type"] = "Generic";
    driver["local_ip"] = local_ip;
    driver["remote_ip"] = remote_ip;
    driver["local_id"] = 1u;
    driver["remote_id"] = 5u;
    driver["pairing"]["ip"] = "10.1.1.1";
    r["drivers"].append(driver);
    return r;
  }

  std::string dir_;
  std::string pairing_file_;
};

// ---------------------------------------------------------------------------------------------
// Configuration

TEST_F(OstrelTest, ConfigurationShapesAsATable) {
  struct Row {
    std::string text;
    bool accepted;
    size_t drivers;
    std::string log_part;  // a line that must appear
  };
  // The first eight rows are refused as a whole, for text that is no JSON object or for a
  // top-level member of the wrong type. The next three hold one bad driver entry beside a good
  // one: the configuration is accepted and one driver is created. The last has no drivers and
  // expects no particular log line.
  const Row rows[] = {
      {"5", false, 0, "no JSON object"},
      {"[]", false, 0, "no JSON object"},
      {"not json", false, 0, "Failed to parse json"},
      {config(R"({"machine_name": 5})"), false, 0, "\"machine_name\" must be a text"},
      {config(R"({"aes_encryption": "true"})"), false, 0, "\"aes_encryption\" must be a boolean"},
      {config(R"({"loglevel": 3})"), false, 0, "\"loglevel\" must be a text"},
      {config(R"({"drivers": {"type": "Generic"}})"), false, 0, "\"drivers\" must be an array"},
      {config(R"({"configuration_file": ["x"]})"), false, 0, "\"configuration_file\" must be a text"},
      {config(R"({"drivers": [5, {"type": "Generic", "ip": "lo"}]})"), true, 1,
       "driver entry is no JSON object"},
      {config(R"({"drivers": [{"type": 7}, {"type": "Generic", "ip": "lo"}]})"), true, 1,
       "\"type\" must be a text"},
      {config(R"({"drivers": [{"type": "NoSuchRadio"}, {"type": "Generic", "ip": "lo"}]})"), true, 1,
       "Error adding driver NoSuchRadio"},
      {config(), true, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // A new capture for each row, made before the engine, so that a matching line can only come
    // from this row and not from an earlier one.
    LogCapture capture;
    TestEngine engine;
    const bool ok = engine.init(row.text);
    EXPECT_EQ(ok, row.accepted);
    EXPECT_EQ(engine.driver_ids().size(), row.drivers);
    if (!row.log_part.empty()) {
      EXPECT_TRUE(capture.contains(row.log_part)) << capture.text();
    }
    if (!ok) {
      // This engine never accepted a configuration, so there is no driver list yet and a JSON null
      // is printed, not an empty array.
      EXPECT_EQ(engine.get_all_configurations(), "null");
    }
    engine.stop();
  }
}

TEST_F(OstrelTest, RefusedConfigurationChangesNothing) {
  TestEngine engine;
  ASSERT_TRUE(
      engine.init(config(R"({"machine_name": "first", "drivers": [{"type": "Generic", "ip": "lo"}]})")));
  // The text includes the "local_id" that init wrote back, so the comparison below also shows that
  // stop() leaves the configuration in place although it destroys the drivers.
  const std::string before = engine.get_all_configurations();
  engine.stop();
  // "machine_name" is valid here and "aes_encryption" is not. Members therefore have to be checked
  // before they are taken over, or half of a refused configuration would remain.
  EXPECT_FALSE(engine.init(config(R"({"machine_name": "second", "aes_encryption": 1})")));
  EXPECT_EQ(engine.get_all_configurations(), before);
  EXPECT_TRUE(engine.driver_ids().empty());
}

TEST_F(OstrelTest, LocalIsFlattenedIntoTheDriverPairingIsNotAndLocalIdIsWrittenBack) {
  TestEngine engine;
  // "ip" stands at three places to tell them apart: the top-level address is overridden by
  // "local", giving "lo", and the one under "pairing" must not reach the driver at this stage.
  ASSERT_TRUE(engine.init(config(R"({"drivers": [{"type": "Generic", "name": "link",
      "ip": "192.168.77.1", "instance": 3, "local": {"ip": "lo"}, "pairing": {"ip": "10.9.9.9"}}]})")));
  const auto ids = engine.driver_ids();
  ASSERT_EQ(ids.size(), 1u);
  const Json::Value settings = engine.driver_settings(ids[0]);
  EXPECT_EQ(settings["type"].asString(), "Generic");
  EXPECT_EQ(settings["name"].asString(), "link");
  EXPECT_EQ(settings["ip"].asString(), "lo");  // "local" comes after "ip" in key order
  EXPECT_FALSE(settings.isMember("pairing"));
  EXPECT_FALSE(settings.isMember("local"));

  const Json::Value all = parsed(engine.get_all_configurations());
  ASSERT_TRUE(all.isArray());
  ASSERT_EQ(all.size(), 1u);
  // The driver list in the configuration is completed with the id of the driver made from it.
  // Callers need this to get from an entry to its running driver, as driver_configuration() does
  // in the other direction.
  EXPECT_EQ(all[0]["local_id"].asUInt(), ids[0]);
  EXPECT_EQ(all[0]["local"]["ip"].asString(), "lo");
  EXPECT_EQ(all[0]["pairing"]["ip"].asString(), "10.9.9.9");
  EXPECT_FALSE(all[0].isMember("instance"));
  EXPECT_EQ(engine.configured_entry(ids[0]), all[0]);
  try {
    // With a single driver, an id 100 higher belongs to nobody. The exception has to carry the id
    // that was asked for, not one that exists.
    engine.driver_configuration(ids[0] + 100);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No driver with id " + std::to_string(ids[0] + 100));
  }
}

TEST_F(OstrelTest, EntryWithoutTypeTakesItsNameAndTheOthersAreStillCreated) {
  LogCapture capture;
  TestEngine engine;
  // The first entry has no type, so its name "Generic" serves as one and a driver is created. The
  // second has neither, which leaves an empty type name in the error line. The third is created
  // regardless, so three entries give two drivers.
  ASSERT_TRUE(engine.init(config(R"({"drivers": [{"name": "Generic", "ip": "lo"}, {"ip": "lo"},
      {"type": "Generic", "name": "third", "ip": "127.0.0.1"}]})")));
  EXPECT_TRUE(capture.contains(
      "Configuration error: driver type not specified! Please update your configuration file."));
  EXPECT_TRUE(capture.contains("Error adding driver : "));
  const Json::Value all = parsed(engine.get_all_configurations());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["type"].asString(), "Generic");
  EXPECT_TRUE(all[0].isMember("local_id"));
  EXPECT_FALSE(all[1].isMember("local_id"));  // skipped, but kept in the configuration
  EXPECT_TRUE(all[2].isMember("local_id"));
  EXPECT_EQ(engine.driver_ids().size(), 2u);
}

TEST_F(OstrelTest, ASecondInitKeepsThePairingPathWhenTheConfigurationNamesNone) {
  TestEngine engine;
  ASSERT_TRUE(engine.init(config()));
  engine.store_pairing_record(record("veh1"));
  engine.stop();
  // Written out by hand because config() would fill in "configuration_file", and the point is a
  // configuration without it.
  ASSERT_TRUE(engine.init(R"({"machine_name": "ground"})"));
  engine.store_pairing_record(record("veh2"));
  EXPECT_NE(read_text(pairing_file_).find("veh2"), std::string::npos);
  // A file of this name in the working folder would mean that the second init had given up the
  // path from the first.
  EXPECT_FALSE(fs::exists("pairing-ostrel.json"));
}

// ---------------------------------------------------------------------------------------------
// Status and telemetry

TEST_F(OstrelTest, StatusAndTelemetryReachEveryHostCallbackAndATwiceRegisteredOneTwice) {
  HostEar first, second;  // outlive the engine, whose threads call them
  TestEngine engine;
  engine.register_status_callback(first.status_callback());
  engine.register_status_callback(first.status_callback());
  engine.register_status_callback(second.status_callback());
  engine.register_status_callback(nullptr);  // an empty entry is skipped
  engine.register_telemetry_callback(first.telemetry_callback());
  engine.register_telemetry_callback(second.telemetry_callback());
  ASSERT_TRUE(engine.init(config(R"({"drivers": [{"type": "Generic", "ip": "lo"}]})")));
  const unsigned id = engine.driver_ids().at(0);
  // The host hears a driver under its id as text, also when the entry has a "name" of its own, as
  // the driver "extra" shows in a later test.
  const std::string name = std::to_string(id);

  // The address watch finds "lo" and reports CONNECTED.
  ASSERT_TRUE(first.wait_for(101, name, 2));
  ASSERT_TRUE(second.wait_for(101, name, 1));
  EXPECT_EQ(first.count(101, name), 2 * second.count(101, name));

  // The telemetry is reported on this thread, so it is recorded when with_driver() returns and the
  // checks below need no wait.
  engine.with_driver(id, [](ConnectionDriver& driver) { report_telemetry(driver, R"({"RSSI":-40})"); });
  {
    std::lock_guard<std::mutex> lock(first.mutex);
    ASSERT_EQ(first.telemetry.size(), 1u);
    EXPECT_EQ(first.telemetry[0], std::make_pair(id, std::string(R"({"RSSI":-40})")));
  }
  {
    std::lock_guard<std::mutex> lock(second.mutex);
    ASSERT_EQ(second.telemetry.size(), 1u);
  }

  // A value outside the status set goes no further.
  LogCapture capture;
  engine.with_driver(id, [](ConnectionDriver& driver) { report(driver, static_cast<DriverStatusEnum>(42)); });
  EXPECT_TRUE(capture.contains("Unknown driver status: 42"));
  EXPECT_EQ(first.count(42, name), 0u);
}

TEST_F(OstrelTest, ConnectedDriverAssociatesThePairedVehicles) {
  TestEngine engine;
  ASSERT_TRUE(engine.init(config()));
  // A record whose driver names no ground address: found through the subnet of its remote.
  engine.store_pairing_record(record("veh1", "", "127.0.0.2"));
  auto id = engine.add_driver(R"({"type": "Generic", "ip": "lo"})");
  ASSERT_TRUE(id);
  // Called directly, so the test need not wait for the driver's CONNECTED report to start the
  // association.
  engine.associate_all_drivers();
  const Json::Value paired = engine.get_paired_record("veh1");
  EXPECT_EQ(paired["drivers"][0]["local_id"].asUInt(), *id);
  // Completed from the configured driver, the record's own values first.
  EXPECT_EQ(paired["drivers"][0]["ip"].asString(), "lo");
  // The member is present in the record, if empty, and a member that is present is not filled in
  // from the driver's entry.
  EXPECT_EQ(paired["drivers"][0]["local_ip"].asString(), "");
  EXPECT_EQ(engine.resolve_local_id(paired["drivers"][0]), *id);
  Json::Value unknown = paired["drivers"][0];
  // No driver has the id 999, so resolve_local_id() has to fall back to the link's addresses and
  // arrives at the same driver. A stale id in a record therefore does not cut the vehicle off.
  unknown["local_id"] = 999u;
  EXPECT_EQ(engine.resolve_local_id(unknown), *id);
  EXPECT_THROW(engine.get_paired_record("nobody"), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// Drivers at run time

TEST_F(OstrelTest, AddAndRemoveDriversAtRunTime) {
  HostEar ear;
  TestEngine engine;
  ASSERT_TRUE(engine.init(config(R"({"drivers": [{"type": "Generic", "ip": "lo"}]})")));
  const unsigned first = engine.driver_ids().at(0);
  engine.register_status_callback(ear.status_callback());

  const auto added = engine.add_driver(R"({"type": "Generic", "name": "extra", "ip": "127.0.0.1",
                                           "pairing": {"ip": "10.0.0.1"}})");
  ASSERT_TRUE(added);
  // Ids only grow within one engine. An id a caller still holds after a removal or restart thus
  // does not come to mean another driver.
  EXPECT_GT(*added, first);
  // Added whole, nested objects included, and registered: its status reaches the host.
  EXPECT_TRUE(engine.driver_settings(*added).isMember("pairing"));
  EXPECT_EQ(engine.configured_entry(*added)["local_id"].asUInt(), *added);
  EXPECT_TRUE(ear.wait_for(101, std::to_string(*added)));

  struct Bad {
    const char* text;
  };
  // Covers a number, an array, an object without a type, a type that is no text, an unknown type
  // and broken JSON. Each gives an empty result instead of an exception, and the count of two
  // below shows that none left a driver behind.
  for (const Bad& bad : {Bad{"5"}, Bad{"[]"}, Bad{"{}"}, Bad{R"({"type": 5})"},
                         Bad{R"({"type": "NoSuchRadio"})"}, Bad{"not json"}}) {
    SCOPED_TRACE(bad.text);
    EXPECT_FALSE(engine.add_driver(bad.text));
  }
  EXPECT_EQ(engine.driver_ids().size(), 2u);

  // Two quick removals both happen.
  EXPECT_TRUE(engine.remove_driver(first));
  EXPECT_TRUE(engine.remove_driver(*added));
  EXPECT_TRUE(eventually([&] { return engine.driver_ids().empty(); }));
  EXPECT_EQ(engine.get_all_configurations(), "[]");
  // An id no entry has: true, nothing removed.
  const auto third = engine.add_driver(R"({"type": "Generic", "ip": "lo"})");
  ASSERT_TRUE(third);
  EXPECT_TRUE(engine.remove_driver(12345));
  EXPECT_TRUE(engine.remove_driver(*third));
  EXPECT_TRUE(eventually([&] { return engine.driver_ids().empty(); }));
}

TEST_F(OstrelTest, StopTwiceAndASecondInitGivesNewIdsAndDropsTheOldCallbacks) {
  HostEar old_ear, new_ear;
  std::atomic<int> paired_calls{0};
  TestEngine engine;
  // Callbacks registered while the engine is not running are kept by the next init(); the end of a
  // run drops them. A host therefore has to register again after each stop(), and also after an
  // init() that ended a running one.
  engine.register_status_callback(old_ear.status_callback());
  engine.register_paired_list_changed_callback([&] { ++paired_calls; });
  const std::string text = config(R"({"drivers": [{"type": "Generic", "ip": "lo"}]})");
  ASSERT_TRUE(engine.init(text));
  EXPECT_EQ(paired_calls, 1);  // init calls it once
  const unsigned first_id = engine.driver_ids().at(0);
  engine.stop();
  engine.stop();
  EXPECT_TRUE(engine.driver_ids().empty());

  ASSERT_TRUE(engine.init(text));
  const unsigned second_id = engine.driver_ids().at(0);
  EXPECT_GT(second_id, first_id);
  // The report runs on this thread, so a count of zero right after it is conclusive and needs no
  // waiting time.
  engine.with_driver(second_id, [](ConnectionDriver& driver) { report(driver, CONNECTION_LOST); });
  EXPECT_EQ(old_ear.count(-104, std::to_string(second_id)), 0u);
  EXPECT_EQ(paired_calls, 1);
  // A second init while running stops the first run itself.
  engine.register_status_callback(new_ear.status_callback());
  ASSERT_TRUE(engine.init(text));
  const unsigned third_id = engine.driver_ids().at(0);
  EXPECT_GT(third_id, second_id);
  engine.with_driver(third_id, [](ConnectionDriver& driver) { report(driver, CONNECTION_LOST); });
  EXPECT_EQ(new_ear.count(-104, std::to_string(third_id)), 0u);
}

TEST_F(OstrelTest, StopFromAHostCallbackOnlyFlagsAndTheOwnerFinishesIt) {
  TestEngine engine;
  // The two flags start at the opposite of the expected outcome, so the test cannot pass if the
  // callback never runs.
  std::atomic<bool> stopped_in_callback{false};
  std::atomic<bool> init_in_callback{true};
  Ostrel* target = &engine;
  const std::string again = config();
  engine.register_status_callback([&](ConnectionStatus status) {
    // Acts on the first CONNECTED only. Later reports must not call init() and stop() again from
    // the driver's thread.
    if (status.status != 101 || stopped_in_callback) return;
    init_in_callback = target->init(again);  // would join this very thread: refused
    target->stop();
    // Set last, so that the test's thread sees it only after both the refused init() and the
    // stop() have returned.
    stopped_in_callback = true;
  });
  ASSERT_TRUE(engine.init(config(R"({"drivers": [{"type": "Generic", "ip": "lo"}]})")));
  ASSERT_TRUE(eventually([&] { return stopped_in_callback.load(); }));
  EXPECT_FALSE(init_in_callback);
  // The stop from the driver's thread neither deadlocked nor joined; the owner completes it.
  engine.stop();
  EXPECT_TRUE(engine.driver_ids().empty());
  ASSERT_TRUE(engine.init(config()));
}

// A host status callback that reads the configuration, a driver added and one removed, all at once:
// neither the add nor the removal may wait, with a lock held, for the running callback.
TEST_F(OstrelTest, AddAndRemoveWhileAStatusCallbackReadsTheConfiguration) {
  std::mutex latch_mutex;
  std::condition_variable latch;
  bool in_callback = false;
  bool release = false;
  std::atomic<bool> done{false};
  TestEngine engine;
  // The first CONNECTED can only come from "x" ("y" watches an interface that does not exist).
  engine.register_status_callback([&](ConnectionStatus status) {
    // Only the first CONNECTED is held. Once done is set, reports of the driver added below pass
    // straight through.
    if (status.status != 101 || done) return;
    {
      std::unique_lock<std::mutex> lock(latch_mutex);
      in_callback = true;
      latch.notify_all();
      // Bounded, so that the callback goes on by itself after 10 s if the releasing side never
      // gets there.
      latch.wait_for(lock, 10s, [&] { return release; });
    }
    // This is the call that closes the circle: it needs the configuration while the add and the
    // removal are under way. If one of them held that lock while waiting for this callback to end,
    // neither side could go on.
    engine.get_all_configurations();
    done = true;
  });
  ASSERT_TRUE(engine.init(config(R"({"drivers": [{"type": "Generic", "name": "x", "ip": "lo"},
      {"type": "Generic", "name": "y", "ip": "nothing9"}]})")));
  unsigned y = 0;
  for (const unsigned id : engine.driver_ids())
    if (engine.driver_settings(id)["name"].asString() == "y") y = id;
  {
    std::unique_lock<std::mutex> lock(latch_mutex);
    ASSERT_TRUE(latch.wait_for(lock, 5s, [&] { return in_callback; }));
  }
  // The work runs on its own thread so that the test's thread can put a limit on it. The add gets
  // a further thread because it may block while the callback is held, and the removal has to be
  // queued during that time.
  auto work = std::async(std::launch::async, [&] {
    auto adder = std::async(std::launch::async,
                            [&] { return engine.add_driver(R"({"type": "Generic", "ip": "lo"})"); });
    std::this_thread::sleep_for(100ms);  // let the add reach its registration, then queue the removal
    engine.remove_driver(y);
    std::this_thread::sleep_for(100ms);
    {
      std::lock_guard<std::mutex> lock(latch_mutex);
      release = true;
      latch.notify_all();
    }
    return adder.get().has_value();
  });
  // A failed assertion would not do here: the destructor of a future from std::async waits for its
  // task, so leaving the test would hang as well. _Exit ends the process without running
  // destructors.
  if (work.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: add, removal and a status callback wait for each other\n");
    std::_Exit(1);
  }
  EXPECT_TRUE(work.get());
  EXPECT_TRUE(eventually([&] { return done.load() && !engine.holds_driver(y); }));
}

TEST_F(OstrelTest, ManyInitStopCyclesWithReportingDriversEndWithoutDeadlock) {
  TestEngine engine;
  // A pass that uses the drivers, as the master's does, and host callbacks that call back in.
  engine.pass_body = [&] {
    std::chrono::seconds timeout{0};
    Json::Value settings = parsed(engine.get_all_configurations());
    Json::Value document;
    document["drivers"] = settings;
    engine.configure_drivers(document, timeout, "pairing");
  };
  // The first two drivers can connect, the third watches an interface that does not exist and
  // never does. Hence the wait below asks for two CONNECTED reports under any name.
  const std::string text = config(R"({"drivers": [{"type": "Generic", "ip": "lo"},
      {"type": "Generic", "ip": "127.0.0.1", "pairing": {"channel": 3}}, {"type": "Generic", "ip": "nothing9"}]})");
  // A paired vehicle, so that every CONNECTED report looks its drivers up under the driver lock.
  ASSERT_TRUE(engine.init(text));
  engine.store_pairing_record(record("veh1", "", "127.0.0.2"));
  engine.stop();
  const Json::Value link = record("veh1")["drivers"][0];
  engine.slow_status = true;
  // A fixed seed gives the same sequence of delays on each run.
  std::mt19937 random(7);
  int connected_seen = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int cycle = 0; cycle < 200; ++cycle) {
    // One ear per cycle. It may be destroyed at the end of the loop body because stop() has by
    // then ended the threads that call it and dropped its callback; the next cycle registers a new
    // one.
    HostEar ear;
    engine.register_status_callback(ear.status_callback());
    engine.register_status_callback([&](ConnectionStatus) {
      engine.find_driver_by_address(link);
      engine.is_paired("veh1");
      engine.get_all_configurations();
      engine.wake_state_machine();
    });
    engine.register_telemetry_callback([](const unsigned&, const std::string&) {});
    ASSERT_TRUE(engine.init(text));
    const auto ids = engine.driver_ids();
    ASSERT_EQ(ids.size(), 3u);
    // True for cycles 0, 25, 50 and so on up to 175, which makes eight waits. The limit of 3 s
    // leaves room for the second or so a driver needs to report.
    if (cycle % 25 == 0) {
      // Now and then let the drivers report for real before stopping.
      if (ear.wait_for(101, "", 2, 3000ms)) ++connected_seen;
    } else {
      // Waits between 0 and 2999 microseconds, so that stop() meets the engine at many different
      // points of its start.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    // In every other cycle a removal is requested right before stop(), which then has to cope with
    // one that may not have been carried out yet.
    if (cycle % 2 == 0) engine.remove_driver(ids[2]);
    engine.wake_state_machine();
    engine.stop();
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "200 init/stop cycles: " << elapsed.count() << " ms, CONNECTED seen in " << connected_seen
            << " of 8 waits\n";
  // One of the eight waits may run out on a busy machine without failing the test.
  EXPECT_GE(connected_seen, 7);
}

// ---------------------------------------------------------------------------------------------
// Per-driver settings and the configure thread

TEST_F(OstrelTest, InstancePairingSettingValues) {
  TestEngine engine;
  ASSERT_TRUE(engine.init(config(R"({"drivers": [{"type": "Generic", "ip": "lo", "password": "top",
      "streaming_priority": 5, "mavlink": true, "pairing": {"channel": 7, "password": "pair"}}]})")));
  const unsigned id = engine.driver_ids().at(0);
  // Nothing that applies: false.
  EXPECT_FALSE(engine.set_instance_pairing_setting_values(id + 50, {{"channel", "8"}}));
  EXPECT_FALSE(engine.set_instance_pairing_setting_values(id, {{"no_such_key", "1"}}));
  EXPECT_FALSE(engine.set_instance_pairing_setting_values(id, {{"streaming_priority", "high"}}));

  // "channel" under "pairing": the top-level members are applied without "ip" and "password".
  ASSERT_TRUE(engine.set_instance_pairing_setting_values(
      id, {{"channel", "9"}, {"streaming_priority", "3"}, {"ip", "127.0.0.1"}}));
  // The new values reach the driver through the configure thread, so the test polls. "channel" is
  // the one to wait for, as it changes from 7 to 9; the checks after it rely on the same round
  // having been applied.
  ASSERT_TRUE(eventually([&] { return engine.driver_settings(id)["channel"] == Json::Value(9); }));
  Json::Value settings = engine.driver_settings(id);
  EXPECT_EQ(settings["ip"].asString(), "lo");
  // "password" stands in both places, and the value under "pairing" is laid over the top-level
  // "top" when the pairing settings are flattened for the driver.
  EXPECT_EQ(settings["password"].asString(), "pair");
  // The JSON type is kept: a number stays a number.
  const Json::Value entry = engine.configured_entry(id);
  // The configuration took the new address although the driver still has "lo". It is held back
  // until a round in which the top-level "ip" is passed on.
  EXPECT_EQ(entry["ip"].asString(), "127.0.0.1");
  EXPECT_TRUE(entry["streaming_priority"].isIntegral());
  EXPECT_EQ(entry["streaming_priority"].asInt(), 3);
  EXPECT_TRUE(entry["pairing"]["channel"].isIntegral());
  engine.with_driver(id, [](ConnectionDriver& driver) { EXPECT_EQ(driver.streaming_priority(), 3); });

  // "password" under "pairing": now the top-level "ip" goes too; the pairing password wins.
  LogCapture capture;
  // The capture starts before the change, since the new password must stay out of the log on its
  // whole way to the driver.
  ASSERT_TRUE(engine.set_instance_pairing_setting_values(id, {{"password", "n3wsecret"}}));
  ASSERT_TRUE(eventually([&] { return engine.driver_settings(id)["ip"].asString() == "127.0.0.1"; }));
  EXPECT_EQ(engine.driver_settings(id)["password"].asString(), "n3wsecret");
  EXPECT_FALSE(capture.contains("n3wsecret"));
}

TEST_F(OstrelTest, ConfigureDriversBuildsEachDriversSettings) {
  TestEngine engine;
  ASSERT_TRUE(engine.init(config(R"({"drivers": [{"type": "Generic", "ip": "lo"}]})")));
  const unsigned id = engine.driver_ids().at(0);
  Json::Value settings;
  Json::Value entry;
  // The entry sets each value twice to show the order. With an empty section name, "channel" is 1
  // from the top level and "band" is "high", as "local" goes over the top level. With "pairing" as
  // the section, "channel" becomes 2.
  entry["local_id"] = id;
  entry["ip"] = "192.168.200.1";  // never passed from the top level
  entry["channel"] = 1;
  entry["band"] = "low";
  entry["pairing"]["channel"] = 2;
  entry["local"]["band"] = "high";
  settings["drivers"].append(entry);
  // This entry has no id and the next a negative one, which cannot name a driver. Both are passed
  // over, and the result stays true because the first entry was applied.
  Json::Value no_id;
  no_id["channel"] = 5;
  settings["drivers"].append(no_id);
  Json::Value bad_id;
  bad_id["local_id"] = -3;
  settings["drivers"].append(bad_id);

  std::chrono::seconds timeout{0};
  EXPECT_TRUE(engine.configure_drivers(settings, timeout, ""));
  // The timeout is an output: it goes in as 0 and comes back as the time the caller should allow
  // for the drivers to settle.
  EXPECT_EQ(timeout, 30s);
  Json::Value applied = engine.driver_settings(id);
  EXPECT_EQ(applied["ip"].asString(), "lo");
  EXPECT_EQ(applied["channel"].asInt(), 1);
  EXPECT_EQ(applied["band"].asString(), "high");
  EXPECT_TRUE(engine.configure_drivers(settings, timeout, "pairing"));
  EXPECT_EQ(engine.driver_settings(id)["channel"].asInt(), 2);
  // A null document has no drivers at all, so nothing is configured and the result is false.
  Json::Value nothing;
  EXPECT_FALSE(engine.configure_drivers(nothing, timeout, ""));
}

TEST_F(OstrelTest, AWakeDuringAPassIsNotLost) {
  TestEngine engine;
  // Set before init(), whose own wake starts the first pass; set any later, that pass could be
  // over before the hold takes effect.
  engine.hold_pass = true;
  ASSERT_TRUE(engine.init(config()));
  ASSERT_TRUE(engine.wait_passes(1));  // init's own wake; the pass is held
  // The state-machine thread is inside the pass and not waiting for a signal, so a bare
  // notification would go nowhere. The wake has to be remembered until the pass ends and then
  // cause the second one.
  engine.wake_state_machine();
  engine.release_pass();
  EXPECT_TRUE(engine.wait_passes(2));
}

// ---------------------------------------------------------------------------------------------
// Pairing records

TEST_F(OstrelTest, StoringRecordsAndTheirMarks) {
  TestEngine engine;
  ASSERT_TRUE(engine.init(config()));
  int paired_calls = 0;
  // Registered after init(), so the call that init makes is not counted. Storing a record calls it
  // before returning, which is why the count can be checked directly.
  engine.register_paired_list_changed_callback([&] { ++paired_calls; });

  engine.store_pairing_record(record("veh1"));
  Json::Value r1 = engine.get_paired_record("veh1");
  EXPECT_FALSE(r1.isMember("auto_connect"));
  EXPECT_FALSE(r1.isMember("response"));
  EXPECT_TRUE(r1["last_connected"].asBool());
  EXPECT_FALSE(r1["drivers"][0].isMember("pairing"));
  EXPECT_EQ(paired_calls, 1);

  EXPECT_TRUE(engine.set_paired_autoconnect("veh1", true));
  EXPECT_FALSE(engine.set_paired_autoconnect("veh1", true));  // unchanged: nothing written
  EXPECT_FALSE(engine.set_paired_autoconnect("nobody", true));
  EXPECT_TRUE(engine.is_autoconnect_enabled_for("veh1"));

  engine.store_pairing_record(record("veh2"));
  // The "last_connected" mark moves to the vehicle stored last and is removed from the former
  // holder, so one record has it at a time.
  EXPECT_FALSE(engine.get_paired_record("veh1").isMember("last_connected"));
  EXPECT_TRUE(engine.get_paired_record("veh2")["last_connected"].asBool());
  // A known vehicle keeps its autoconnect.
  engine.store_pairing_record(record("veh1"));
  EXPECT_TRUE(engine.is_autoconnect_enabled_for("veh1"));
  EXPECT_EQ(engine.get_paired_list(), (std::vector<std::string>{"veh1", "veh2"}));

  // The file holds the records without ids, in name order.
  const Json::Value file = parsed(read_text(pairing_file_));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["machine_name"].asString(), "veh1");
  // Link ids belong to the running engine, where drivers get new ones at each start. Saved ids
  // could point to the wrong driver later, so they are left out of the file.
  EXPECT_FALSE(file[0]["drivers"][0].isMember("local_id"));
  EXPECT_FALSE(file[0]["drivers"][0].isMember("remote_id"));

  // Address updates, then an update that adds a link.
  engine.set_record_driver_address("veh2", 1, "127.0.0.1", "127.0.0.9");
  EXPECT_EQ(engine.get_paired_record("veh2")["drivers"][0]["remote_ip"].asString(), "127.0.0.9");
  Json::Value update = record("veh2", "127.0.0.1", "127.0.0.3");
  // The link differs from the stored one in id and type, so it matches none. With false as the
  // last argument it is left out, while a plain member such as "extra" is still taken over; with
  // true it is appended and the record has two links.
  update["drivers"][0]["local_id"] = 2u;
  update["drivers"][0]["type"] = "WIFI";
  update["extra"] = "kept";
  engine.update_pairing_record("veh2", update, false);
  EXPECT_EQ(engine.get_paired_record("veh2")["drivers"].size(), 1u);
  EXPECT_EQ(engine.get_paired_record("veh2")["extra"].asString(), "kept");
  engine.update_pairing_record("veh2", update, true);
  EXPECT_EQ(engine.get_paired_record("veh2")["drivers"].size(), 2u);

  // The entry is matched to the link by "local_id": "channel" goes into the link with id 1, and
  // the link with id 2 is untouched.
  const Json::Value settings = parsed(R"({"drivers": [{"local_id": 1, "channel": 11}]})");
  EXPECT_TRUE(engine.set_remote_connection_settings("veh2", json::to_string(settings, false)));
  EXPECT_EQ(engine.get_paired_record("veh2")["drivers"][0]["channel"].asInt(), 11);
  EXPECT_FALSE(engine.set_remote_connection_settings("nobody", "{}"));

  engine.unpair("veh1");
  engine.unpair("veh2");
  // Unpairing a vehicle that is no longer paired is allowed and does nothing.
  engine.unpair("veh2");
  EXPECT_TRUE(engine.get_paired_list().empty());
  // Without records the file holds a JSON null and a line end, not an empty array.
  EXPECT_EQ(read_text(pairing_file_), "null\n");
}

TEST_F(OstrelTest, NewVehiclesBeyondTheCapAreNotStoredAndNoRecordIsEvicted) {
  // The file is written directly, to start with exactly the allowed number of records without
  // storing them one by one. The inner block closes the stream, so the contents are on disk before
  // the engine reads them.
  Json::Value full(Json::arrayValue);
  for (std::size_t i = 0; i < Ostrel::kMaxPairingRecords; ++i) full.append(record("veh" + std::to_string(i)));
  {
    std::ofstream out(pairing_file_);
    out << full.toStyledString();
  }
  TestEngine engine;
  ASSERT_TRUE(engine.init(config()));
  ASSERT_EQ(engine.get_paired_list().size(), Ostrel::kMaxPairingRecords);
  const std::string saved = read_text(pairing_file_);

  LogCapture capture;
  EXPECT_FALSE(engine.store_pairing_record(record("one-too-many")));
  EXPECT_TRUE(capture.contains("Pairing record of one-too-many not stored"));
  EXPECT_FALSE(engine.is_paired("one-too-many"));
  EXPECT_EQ(engine.get_paired_list().size(), Ostrel::kMaxPairingRecords);
  // The refusal comes before a save, so the file is the same byte for byte and not merely equal in
  // content.
  EXPECT_EQ(read_text(pairing_file_), saved);
  // A vehicle that is paired already is stored anew.
  EXPECT_TRUE(engine.store_pairing_record(record("veh7", "127.0.0.1", "127.0.0.77")));
  EXPECT_EQ(engine.get_paired_record("veh7")["drivers"][0]["remote_ip"].asString(), "127.0.0.77");
  EXPECT_EQ(engine.get_paired_list().size(), Ostrel::kMaxPairingRecords);
}

// A change that would leave a pairing file its load refuses is undone, with an error line: the
// file keeps every pairing, and the changes after it are saved as usual.
TEST_F(OstrelTest, AChangeThatWouldMakeTheFileUnloadableIsUndoneAndLaterOnesAreSaved) {
  TestEngine engine;
  ASSERT_TRUE(engine.init(config()));
  engine.store_pairing_record(record("veh1"));
  const std::string saved = read_text(pairing_file_);
  const Json::Value before = engine.get_paired_record("veh1");

  // The settings themselves parse (1000 levels); in the file, two levels deeper, they would not.
  std::string deep = "1";
  for (int level = 0; level < 996; ++level) deep = "[" + deep + "]";
  LogCapture capture;
  EXPECT_FALSE(engine.set_remote_connection_settings(
      "veh1", R"({"drivers": [{"local_id": 1, "deep": )" + deep + "}]}"));
  EXPECT_TRUE(capture.contains("Pairing file not saved")) << capture.text().substr(0, 300);
  EXPECT_EQ(engine.get_paired_record("veh1"), before);
  EXPECT_EQ(read_text(pairing_file_), saved);

  engine.store_pairing_record(record("veh2"));
  EXPECT_EQ(engine.get_paired_list(), (std::vector<std::string>{"veh1", "veh2"}));
  engine.stop();
  TestEngine restarted;
  ASSERT_TRUE(restarted.init(config()));
  EXPECT_EQ(restarted.get_paired_list(), (std::vector<std::string>{"veh1", "veh2"}));
}

// Each thread's save batch joins that thread's saves and paired-list notices into one, at its
// end, also while another thread has a batch open.
TEST_F(OstrelTest, SaveBatchesOfTwoThreadsEachSaveOnceAtTheirEnd) {
  {
    Json::Value both(Json::arrayValue);
    both.append(record("veh1"));
    both.append(record("veh2"));
    std::ofstream out(pairing_file_);
    out << both.toStyledString();
  }
  TestEngine engine;
  ASSERT_TRUE(engine.init(config()));
  std::atomic<int> notices{0};
  engine.register_paired_list_changed_callback([&] { ++notices; });
  notices = 0;
  LogCapture capture;
  std::mutex mutex;
  std::condition_variable condition;
  bool first_open = false, second_done = false;
  std::thread first([&] {
    // Declared before the lock on purpose. Locals are destroyed in reverse order, so the test's
    // mutex is free again before the batch ends and does its saving and notifying.
    const TestEngine::SaveBatch batch(engine);
    engine.set_paired_autoconnect("veh1", true);
    std::unique_lock<std::mutex> lock(mutex);
    first_open = true;
    condition.notify_all();
    condition.wait_for(lock, 10s, [&] { return second_done; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(condition.wait_for(lock, 10s, [&] { return first_open; }));
  }
  {
    // Both changes below would otherwise save and notify on their own. Inside the batch the counts
    // stay at 0, and its end brings them to 1 each, although the first thread's batch is still
    // open.
    const TestEngine::SaveBatch batch(engine);
    engine.set_paired_autoconnect("veh2", true);
    engine.set_last_connected("veh2");
    EXPECT_EQ(capture.count("Pairing file saved"), 0);
    EXPECT_EQ(notices.load(), 0);
  }
  EXPECT_EQ(capture.count("Pairing file saved"), 1);
  EXPECT_EQ(notices.load(), 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    second_done = true;
  }
  condition.notify_all();
  first.join();
  // The first thread's change was written with the second's save (a save writes every record).
  EXPECT_EQ(capture.count("Pairing file saved"), 1);
  // The notice belongs to the thread's own batch and is still given, even though nothing was left
  // to save: one from each thread makes two.
  EXPECT_EQ(notices.load(), 2);
  EXPECT_TRUE(engine.is_autoconnect_enabled_for("veh1"));
  EXPECT_TRUE(engine.is_autoconnect_enabled_for("veh2"));
}

// The status path finds records by link id through an index; every way a record changes must// The status path finds records by link id through an index; every way a record changes must
// show in it at once, or a vehicle would go unanswered.
TEST_F(OstrelTest, LinkIdLookupFollowsEveryChangeOfTheRecords) {
  using Names = std::vector<std::string>;
  TestEngine engine;
  ASSERT_TRUE(engine.init(config()));
  EXPECT_EQ(engine.with_remote_id(5), Names{});

  // Stored in reverse order, so that the expected list shows the names coming back sorted and not
  // in the order of storing.
  engine.store_pairing_record(record("veh2"));
  engine.store_pairing_record(record("veh1"));
  EXPECT_EQ(engine.with_remote_id(5), (Names{"veh1", "veh2"}));

  Json::Value update = record("veh2", "127.0.0.1", "127.0.0.3");
  // Local id 2 is new to the record, so a second link with remote id 6 is appended and the first
  // keeps its 5. The vehicle then answers to both ids.
  update["drivers"][0]["local_id"] = 2u;
  update["drivers"][0]["remote_id"] = 6u;
  engine.update_pairing_record("veh2", update, true);
  EXPECT_EQ(engine.with_remote_id(6), Names{"veh2"});

  // Changes the remote id of veh1 from 5 to 7. The new id must be found and the old one must no
  // longer lead to veh1, which leaves veh2 alone under 5.
  const Json::Value settings = parsed(R"({"drivers": [{"local_id": 1, "remote_id": 7}]})");
  EXPECT_TRUE(engine.set_remote_connection_settings("veh1", json::to_string(settings, false)));
  EXPECT_EQ(engine.with_remote_id(7), Names{"veh1"});
  EXPECT_EQ(engine.with_remote_id(5), Names{"veh2"});

  engine.unpair("veh2");
  // Both links of the unpaired vehicle have to leave the index, also the one that was appended
  // later.
  EXPECT_EQ(engine.with_remote_id(5), Names{});
  EXPECT_EQ(engine.with_remote_id(6), Names{});

  // The file holds no ids: after a reload no record answers to one.
  engine.store_pairing_record(record("veh3"));
  EXPECT_EQ(engine.with_remote_id(5), Names{"veh3"});
  std::string error;
  // Loading replaces the records in memory, where veh1 had 7 and veh3 had 5. The index has to be
  // rebuilt with them, or it would still give the old names.
  ASSERT_TRUE(engine.load_pairing_info(pairing_file_, error)) << error;
  EXPECT_EQ(engine.with_remote_id(7), Names{});
  EXPECT_EQ(engine.with_remote_id(5), Names{});
}

TEST_F(OstrelTest, RecordsSurviveARestartAndANewKey) {
  const std::string encrypted = config(R"({"aes_encryption": true, "encryption_key": "first key"})");
  {
    LogCapture capture;
    TestEngine engine;
    ASSERT_TRUE(engine.init(encrypted));
    for (const char* name : {"v1", "v2", "v3", "v4", "v5"}) engine.store_pairing_record(record(name));
    EXPECT_FALSE(capture.contains("first key"));
    // The vehicle name must not be readable in the file, which shows that the record was written
    // encrypted.
    EXPECT_EQ(read_text(pairing_file_).find("v1"), std::string::npos);
  }
  {
    TestEngine engine;
    ASSERT_TRUE(engine.init(encrypted));
    EXPECT_EQ(engine.get_paired_list().size(), 5u);
    // A new key: the file under the old one no longer reads, so the records are written anew.
    EXPECT_TRUE(engine.set_encryption_key("second key"));
    EXPECT_EQ(engine.get_paired_list().size(), 5u);
    // The file that the new key cannot read is set aside under this name rather than overwritten,
    // while the records in memory are saved under the new key.
    EXPECT_TRUE(fs::exists(pairing_file_ + ".unreadable"));
    // No "drivers" were configured here, so the list is null, and the change of key must not
    // create one.
    EXPECT_EQ(parsed(engine.get_all_configurations()), Json::Value());
  }
  // A further engine that knows only the second key. All five records coming back means that the
  // file on disk was really rewritten and not just kept in memory.
  TestEngine engine;
  ASSERT_TRUE(engine.init(config(R"({"aes_encryption": true, "encryption_key": "second key"})")));
  EXPECT_EQ(engine.get_paired_list().size(), 5u);
  // File and backup hold the same single line.
  EXPECT_EQ(read_text(pairing_file_), read_text(pairing_file_ + ".backup"));
  EXPECT_EQ(read_text(pairing_file_).find('\n'), std::string::npos);
}

TEST_F(OstrelTest, NewKeyReachesTheDriversAndTheConfiguration) {
  TestEngine engine;
  ASSERT_TRUE(engine.init(
      config(R"({"drivers": [{"type": "Generic", "ip": "lo", "pairing": {"encryption_key": "old"}}]})")));
  const unsigned id = engine.driver_ids().at(0);
  LogCapture capture;
  EXPECT_TRUE(engine.set_encryption_key("brandnewkey"));
  // The configuration has the new key as soon as the call returns. The driver gets it a little
  // later from the configure thread, with the "pairing" member flattened, and therefore the next
  // check polls.
  EXPECT_EQ(engine.configured_entry(id)["pairing"]["encryption_key"].asString(), "brandnewkey");
  EXPECT_TRUE(
      eventually([&] { return engine.driver_settings(id)["encryption_key"].asString() == "brandnewkey"; }));
  EXPECT_FALSE(capture.contains("brandnewkey"));
}

// ---------------------------------------------------------------------------------------------
// Message cipher

TEST_F(OstrelTest, MessagesInBothDirections) {
  {
    TestEngine plain;
    ASSERT_TRUE(plain.init(config()));
    // Without "aes_encryption" the text passes through unchanged, and the receiving side reads
    // plain JSON.
    EXPECT_EQ(plain.encrypt_message(R"({"a":1})"), R"({"a":1})");
    Json::Value out;
    EXPECT_TRUE(plain.parse_received_message(R"({"request":"status"})", "127.0.0.2:29360", out));
    EXPECT_EQ(out["request"].asString(), "status");
    LogCapture capture;
    struct Row {
      const char* text;
    };
    // The first two are valid JSON but no objects, the third lacks its closing brace and the last
    // is empty. The log names the sender of a refused message but must not quote the text, which
    // may contain a key.
    for (const Row& row : {Row{"5"}, Row{"[1]"}, Row{R"({"encryption_key":"leak-me")"}, Row{""}}) {
      SCOPED_TRACE(row.text);
      EXPECT_FALSE(plain.parse_received_message(row.text, "127.0.0.2:29360", out));
    }
    EXPECT_TRUE(capture.contains("Failed to parse message from 127.0.0.2:29360"));
    EXPECT_FALSE(capture.contains("leak-me"));
  }
  TestEngine engine;
  ASSERT_TRUE(engine.init(config(R"({"aes_encryption": true, "encryption_key": "link key"})")));
  const std::string message = R"({"request":"status","machine_name":"veh1","encryption_key":"s3cret"})";
  // Encrypting and then parsing with the same engine gives the message back, so both directions
  // use the same key and form.
  const std::string wire = engine.encrypt_message(message);
  EXPECT_NE(wire, message);
  EXPECT_EQ(wire.find("s3cret"), std::string::npos);
  Json::Value out;
  EXPECT_TRUE(engine.parse_received_message(wire, "127.0.0.2:29360", out));
  EXPECT_EQ(out["machine_name"].asString(), "veh1");
  LogCapture capture;
  // With encryption on, a readable message is refused and not accepted as it stands; otherwise a
  // sender without the key would be heard.
  EXPECT_FALSE(engine.parse_received_message(message, "127.0.0.2:29360", out));  // plain while encrypting
  EXPECT_TRUE(capture.contains("Failed to parse message from 127.0.0.2:29360"));
}

TEST(OstrelMergeJson, WholeMembersAreReplaced) {
  Json::Value into = parsed(R"({"a": {"x": 1, "y": 2}, "b": 1})");
  // The merge works on the top level only: "a" becomes {"z": 3} and loses x and y, "b" stays
  // because the source does not name it, and "c" is added. A null target, as below, becomes an
  // object with the source's members.
  Ostrel::merge_json(parsed(R"({"a": {"z": 3}, "c": [1]})"), into);
  EXPECT_EQ(into, parsed(R"({"a": {"z": 3}, "b": 1, "c": [1]})"));
  Json::Value empty;
  Ostrel::merge_json(parsed(R"({"k": true})"), empty);
  EXPECT_EQ(empty, parsed(R"({"k": true})"));
}

}  // namespace
