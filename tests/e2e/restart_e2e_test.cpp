// A master started again serves the vehicles it still lists, as a new process would: after
// stop() and init(), or an init() on a running one, a vehicle that was connected and keeps
// asking for status is connected anew (status 6, connected callback) and every status request
// of it is answered; one that the new run does not serve leaves the connected list with
// status 7.

#include <algorithm>
#include <set>
#include <thread>

#include "build_config.h"
#include "e2e/vehicle_fixture.h"

namespace e2e {
namespace {

constexpr const char* kSecret = "Restart-Link-Secret-17";

enum class Restart { StopThenInit, InitWhileRunning };

struct Options {
  Restart restart = Restart::StopThenInit;
  // Asks for status every second whatever it hears; otherwise the simulator's own link time-out
  // (6 s without an answer) ends its asking.
  bool keeps_asking = true;
  bool encrypted = false;
};

class RestartE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_NETNS();
    LogCapture::instance().clear();
  }

  std::string config(const Options& options, const Json::Value& drivers = array_of({generic_driver()})) {
    Json::Value extra(Json::objectValue);
    if (options.encrypted) {
      extra["aes_encryption"] = true;
      extra["encryption_key"] = kSecret;
    }
    return ground_config(dir, drivers, extra);
  }

  // veh1 connected and answered once.
  void connect(const Options& options) {
    recorder.attach(master);
    ASSERT_TRUE(master.init(config(options)));
    std::vector<std::string> args = {"--log-status-requests"};
    if (options.keeps_asking) args.insert(args.end(), {"--link-timeout", "100000"});
    if (options.encrypted) args.insert(args.end(), {"--key", kSecret, "--salt", OSTREL_CIPHER_SALT_HEX});
    vehicle = std::make_unique<Vehicle>(
        dir, "veh1", std::vector<LinkSpec>{LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}}, args);
    ASSERT_TRUE(vehicle->ready) << vehicle->peer->describe();
    ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s)) << "no first connection";
    ASSERT_TRUE(answer_after(0, 5s)) << "no status response before the restart";
  }

  // As a host applies a configuration: the callbacks are dropped when a running master stops,
  // so they are registered again before the init that follows a stop, and right after an init
  // on a running master (the reconnection needs a round trip through the vehicle first).
  void restart(const Options& options, const std::string& configuration) {
    if (options.restart == Restart::StopThenInit) {
      master.stop();
      recorder.attach(master);
      ASSERT_TRUE(master.init(configuration));
    } else {
      ASSERT_TRUE(master.init(configuration));
      recorder.attach(master);
    }
  }

  // The number of the vehicle's last status request so far (0 before the first).
  int last_request() {
    int seq = 0;
    for (const auto& line : vehicle->drain(10ms))
      if (line["event"] == "tx" && line["kind"] == "status") seq = std::max(seq, line["seq"].asInt());
    return seq;
  }

  // The first status response to a request numbered above seq.
  std::optional<Json::Value> answer_after(int seq, std::chrono::milliseconds timeout) {
    return vehicle->wait_for(
        [seq](const Json::Value& line) {
          return line["event"] == "rx" && line["msg"]["response"] == "status" && line["msg"]["seq"].asInt() > seq;
        },
        timeout);
  }

  std::set<int> answered_requests() {
    std::set<int> seqs;
    for (const auto& line : vehicle->drain(10ms))
      if (line["event"] == "rx" && line["msg"]["response"] == "status") seqs.insert(line["msg"]["seq"].asInt());
    return seqs;
  }

  bool reported(int status, std::size_t from) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.find(status, "veh1", from).has_value();
  }

  TempDir dir;
  Recorder recorder;
  TestMaster master;
  std::unique_ptr<Vehicle> vehicle;
};

struct ServedCase {
  const char* label;
  Options options;
};

void PrintTo(const ServedCase& served, std::ostream* out) { *out << served.label; }

class RestartServesE2E : public RestartE2E, public ::testing::WithParamInterface<ServedCase> {};

TEST_P(RestartServesE2E, VehicleStillAskingIsConnectedAnewAndEveryRequestAnswered) {
  const Options& options = GetParam().options;
  const std::string configuration = config(options);
  connect(options);
  if (HasFatalFailure()) return;

  const std::size_t mark = recorder.status_count();
  std::size_t connected_before = 0;
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    connected_before = recorder.connected.size();
  }
  const int before = last_request();
  const auto restarted = Clock::now();
  restart(options, configuration);
  if (HasFatalFailure()) return;

  const auto answer = answer_after(before, 15s);
  ASSERT_TRUE(answer) << "the vehicle's status requests are not answered after the restart";
  const double to_answer = seconds_between(restarted, Clock::now());
  const auto six = recorder.wait_status(6, "veh1", 5s, mark);
  ASSERT_TRUE(six) << "no status 6 after the restart";
  const double to_six = seconds_between(restarted, six->at);
  std::printf("[ figure ] restart -> status 6: %.2f s, -> first status response: %.2f s\n", to_six, to_answer);
  EXPECT_LE(to_six, 4.0);
  EXPECT_LE(to_answer, 4.0);
  EXPECT_TRUE(recorder.wait(
      [&] {
        return std::find(recorder.connected.begin() + connected_before, recorder.connected.end(), "veh1") !=
               recorder.connected.end();
      },
      2s))
      << "no connected callback after the restart";

  // From the first answer on, every request is answered: the next five, each within 2 s.
  const int first = (*answer)["msg"]["seq"].asInt();
  const int last = first + 5;
  ASSERT_TRUE(vehicle->wait_for(
      [last](const Json::Value& line) { return line["event"] == "tx" && line["seq"].asInt() >= last; }, 10s));
  ASSERT_TRUE(answer_after(last - 1, 2s)) << "request " << last << " not answered";
  const std::set<int> answered = answered_requests();
  for (int seq = first; seq <= last; ++seq) EXPECT_EQ(answered.count(seq), 1u) << "request " << seq;

  EXPECT_EQ(master.get_connected_list(), std::vector<std::string>{"veh1"});
  EXPECT_FALSE(master.get_connected_drivers("veh1").empty());
  EXPECT_FALSE(reported(7, mark)) << "the vehicle was reported lost although it was served";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartServesE2E,
    ::testing::Values(ServedCase{"StopThenInit", {Restart::StopThenInit, true, false}},
                      ServedCase{"InitWhileRunning", {Restart::InitWhileRunning, true, false}},
                      ServedCase{"StopThenInitSimulatorTimeout", {Restart::StopThenInit, false, false}},
                      ServedCase{"InitWhileRunningSimulatorTimeout", {Restart::InitWhileRunning, false, false}},
                      ServedCase{"StopThenInitEncrypted", {Restart::StopThenInit, true, true}},
                      ServedCase{"InitWhileRunningEncrypted", {Restart::InitWhileRunning, true, true}}),
    [](const ::testing::TestParamInfo<ServedCase>& info) { return std::string(info.param.label); });

// A vehicle that fell silent while the master was stopped, and one that keeps asking but that
// no driver of the new run serves, are reported lost as a silent vehicle is (within the status
// time-out of their last contact and one period) and leave the connected list. Until then they
// stay listed, but nothing of the new run answers for them.
TEST_F(RestartE2E, VehicleSilentWhileStoppedIsReportedLostAndNotServedMeanwhile) {
  const Options options;
  const std::string configuration = config(options);
  connect(options);
  if (HasFatalFailure()) return;
  vehicle->command("silence all");
  const auto silent_since = Clock::now();
  const std::size_t mark = recorder.status_count();
  restart(options, configuration);
  if (HasFatalFailure()) return;

  // With the new driver up on the vehicle's old address, the still listed vehicle has no link of
  // this run: no driver, no address, no MAVLink endpoint.
  const auto ids = master.drivers_of_type("Generic");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(recorder.wait_status(101, std::to_string(ids.front()), 5s, mark));
  ASSERT_TRUE(master.is_connected("veh1"));
  EXPECT_TRUE(master.get_connected_drivers("veh1").empty());
  int bandwidth = 0;
  EXPECT_EQ(master.get_best_ip_for_download("veh1", &bandwidth), "");
  std::optional<unsigned> driver;
  int jitter = 0;
  std::string interface_name;
  EXPECT_EQ(master.get_best_ip_for_streaming("veh1", driver, jitter, interface_name), "");
  EXPECT_TRUE(master.get_active_mavlink_endpoints("veh1").empty());

  const auto lost = recorder.wait_status(7, "veh1", 12s, mark);
  ASSERT_TRUE(lost) << "no status 7 for a vehicle that fell silent while stopped";
  const double after = seconds_between(silent_since, lost->at);
  std::printf("[ figure ] silence before the restart -> status 7: %.2f s\n", after);
  EXPECT_LE(after, 8.5);
  EXPECT_TRUE(master.get_connected_list().empty());
  EXPECT_FALSE(reported(6, mark));
}

TEST_F(RestartE2E, VehicleNoDriverServesAfterTheRestartIsReportedLostThoughItKeepsAsking) {
  Options options;
  options.restart = Restart::InitWhileRunning;
  connect(options);
  if (HasFatalFailure()) return;
  const std::size_t mark = recorder.status_count();
  const int before = last_request();
  const auto restarted = Clock::now();
  // The new configuration has no driver: nothing of the new run reaches the vehicle.
  restart(options, config(options, Json::Value(Json::arrayValue)));
  if (HasFatalFailure()) return;

  const auto lost = recorder.wait_status(7, "veh1", 12s, mark);
  ASSERT_TRUE(lost) << "a vehicle that nothing serves stays listed as connected";
  std::printf("[ figure ] restart without its driver -> status 7: %.2f s\n", seconds_between(restarted, lost->at));
  // Its last contact was at most a second before the restart.
  EXPECT_LE(seconds_between(restarted, lost->at), 8.5);
  EXPECT_TRUE(master.get_connected_list().empty());
  // It kept asking all along, and was never answered.
  EXPECT_GT(last_request(), before + 3);
  const std::set<int> answered = answered_requests();
  EXPECT_TRUE(answered.empty() || *answered.rbegin() <= before) << "answered request " << *answered.rbegin();
}

// A reconfiguration right after the restart neither waits for nor reconfigures a listed vehicle
// that the new run has not connected: it ends at once, and the vehicle is reported lost.
TEST_F(RestartE2E, ReconfigurationRightAfterTheRestartLeavesOutAVehicleNotConnectedAnew) {
  const Options options;
  const std::string configuration = config(options);
  connect(options);
  if (HasFatalFailure()) return;
  vehicle->command("silence all");
  const std::size_t mark = recorder.status_count();
  restart(options, configuration);
  if (HasFatalFailure()) return;
  const auto ids = master.drivers_of_type("Generic");
  ASSERT_EQ(ids.size(), 1u);
  const std::string settings = R"({"drivers":[{"local_id":)" + std::to_string(ids.front()) + R"(,"channel":7}]})";
  ASSERT_TRUE(master.reconfigure(settings, false));

  ASSERT_TRUE(recorder.wait_status(9, "", 5s, mark)) << "the reconfiguration waited for a vehicle it does not serve";
  ASSERT_TRUE(recorder.wait_status(7, "veh1", 12s, mark));
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_FALSE(recorder.find(-4, "", mark));
    EXPECT_FALSE(recorder.find(6, "veh1", mark));
  }
  vehicle->drain();
  EXPECT_EQ(vehicle->count_rx("reconfigure"), 0u);
}

}  // namespace
}  // namespace e2e
