// Reconfiguring the links of a connected vehicle, and the key randomisation a vehicle asks for.

#include <regex>
#include <thread>

#include "build_config.h"
#include "e2e/vehicle_fixture.h"

namespace e2e {
namespace {

// connect() returns when the vehicle process is ready, not when the vehicle is connected. Each
// test waits for the code it needs, because some of them act before code 6 or look for another
// code first.
class ReconfigureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_NETNS();
    LogCapture::instance().clear();
  }

  // A ground with one Generic driver and a connected vehicle.
  void connect(const std::vector<std::string>& vehicle_args = {},
               const Json::Value& driver = generic_driver(), const Json::Value& extra = {},
               const std::string& link_key = "") {
    // The recorder is attached before init so that no status reported during the start is missed.
    // Time-out overrides have to be set on the master before this helper is called for the same
    // reason: init starts the work.
    recorder.attach(master);
    ASSERT_TRUE(master.init(ground_config(dir, array_of({driver}), extra)));
    vehicle = std::make_unique<Vehicle>(
        dir, "veh1", std::vector<LinkSpec>{{1, "127.0.0.2", "Generic", "127.0.0.1", link_key}}, vehicle_args);
    ASSERT_TRUE(vehicle->ready) << vehicle->peer->describe();
  }

  // The settings are merged after 9 and 6 are reported: wait for the pass to end.
  void wait_for_merge(const std::function<bool()>& merged) {
    // Reaching the deadline is not an error here. The callers check the merged value themselves
    // afterwards, which gives a failure message showing the actual value.
    const auto deadline = Clock::now() + 5s;
    while (!merged() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }

  // The requests keep the order in which the vehicle received them, and the tests rely on that
  // when they compare the first with the last.
  std::vector<Json::Value> reconfigure_requests() {
    std::vector<Json::Value> requests;
    for (const auto& line : vehicle->drain())
      if (line["event"] == "rx" && line["kind"] == "reconfigure") requests.push_back(line["msg"]);
    return requests;
  }

  // Destruction runs from the bottom up: the vehicle, then the master, then the recorder it
  // reports to, and last the directory that both sides use.
  TempDir dir;
  Recorder recorder;
  TestMaster master;
  std::unique_ptr<Vehicle> vehicle;
};

// Follows one reconfiguration from end to end: the codes the host sees, the requests the vehicle
// receives, and the values stored on the ground afterwards.
TEST_F(ReconfigureE2E, ReconfigurationRunsEightNineSixAndMergesTheSettings) {
  connect();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  const std::size_t mark = recorder.status_count();
  // The connected notices are counted before the start, since the first connection has already
  // added some. Only growth beyond this count shows a new notice.
  std::size_t connected_before = 0;
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    connected_before = recorder.connected.size();
  }

  ASSERT_TRUE(master.reconfigure(R"({"drivers":[{"local_id":1,"channel":7}]})", false));
  ASSERT_TRUE(recorder.wait_status(9, "", 15s, mark)) << "the reconfiguration did not finish";
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 3s, mark));
  const auto codes = recorder.master_codes(mark);
  // Gives the position of a code's first occurrence, or the length of the list if it is missing. A
  // missing 8 therefore lands behind 9 and fails the first comparison. Codes 9 and 6 are known to
  // be present from the waits above.
  auto at = [&](int code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
  EXPECT_LT(at(8), at(9));
  EXPECT_LT(at(9), at(6));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), -4), 0);
  ASSERT_TRUE(recorder.wait([&] { return recorder.connected.size() > connected_before; }, 2s));

  // Exactly three identical requests, with the ids seen from the vehicle.
  const auto requests = reconfigure_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], requests[1]);
  EXPECT_EQ(requests[1], requests[2]);
  const Json::Value& entry = requests[0]["drivers"][0];
  EXPECT_EQ(requests[0]["machine_name"], "gcs");
  // The ids are written from the receiver's side: local is the vehicle's own link and remote is
  // the ground driver, the reverse of how the ground names them.
  EXPECT_EQ(entry["local_id"].asInt(), 1) << "the vehicle's link id";
  EXPECT_EQ(entry["remote_id"].asInt(), 1) << "the ground driver's id";
  EXPECT_EQ(entry["channel"].asInt(), 7);
  EXPECT_TRUE(entry["reconfigure_driver"].asBool());

  // The pairing record and the stored configuration carry the new value.
  wait_for_merge([&] { return master.get_paired_record("veh1")["drivers"][0].isMember("channel"); });
  const Json::Value record = master.get_paired_record("veh1");
  EXPECT_EQ(record["drivers"][0]["channel"].asInt(), 7);
  const auto configuration = json::parse(master.driver_configuration(1));
  ASSERT_TRUE(configuration);
  EXPECT_EQ((*configuration)["channel"].asInt(), 7);
}

// The records' notice at the end of a reconfiguration comes with no lock of the library held: a
// call that takes the pairing lock (stop_pairing) returns from it.
TEST_F(ReconfigureE2E, PairedListNoticeAfterAReconfigurationHoldsNoPairingLock) {
  connect();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  // Atomic because the callback runs on a thread of the master while the test thread polls the
  // value.
  std::atomic<int> returned{0};
  // Registered only after the vehicle is connected, so notices from the pairing itself are not
  // counted. The counter rises after stop_pairing has returned, so a call that blocks leaves it at
  // 0.
  master.register_paired_list_changed_callback([&] {
    master.stop_pairing();
    ++returned;
  });
  const std::size_t mark = recorder.status_count();
  ASSERT_TRUE(master.reconfigure(R"({"drivers":[{"local_id":1,"channel":5}]})", false));
  ASSERT_TRUE(recorder.wait_status(9, "", 15s, mark));
  wait_for_merge([&] { return returned.load() > 0; });
  ASSERT_GT(returned.load(), 0) << "the notice waits for the pairing lock its own thread holds";
}

TEST_F(ReconfigureE2E, GroundOnlyReconfigurationSendsNothing) {
  connect();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  const std::size_t mark = recorder.status_count();
  ASSERT_TRUE(master.reconfigure(R"({"drivers":[{"local_id":1,"channel":3}]})", true));
  // The vehicle's received messages are only checked once 9 and 6 have come. Before that, an empty
  // list could simply mean that the requests had not been sent yet.
  ASSERT_TRUE(recorder.wait_status(9, "", 15s, mark));
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 3s, mark));
  EXPECT_TRUE(reconfigure_requests().empty());
}

TEST_F(ReconfigureE2E, RefusesSettingsThatAreNotJsonOrWhoseIdsAreNotNumbers) {
  connect();
  // Beyond text that does not parse, the entries cover an id given as text, a negative id, a
  // driver that is not an object, and a driver list that is an object. The refusal is the direct
  // return value, so no status needs to be awaited.
  for (const char* text :
       {"not json", R"({"drivers":[{"local_id":"1"}]})", R"({"drivers":[{"local_id":-1}]})",
        R"({"drivers":[5]})", R"({"drivers":{"local_id":1}})"})
    EXPECT_FALSE(master.reconfigure(text, false)) << text;
}

TEST_F(ReconfigureE2E, VehicleLostDuringTheReconfigurationGivesMinusFour) {
  master.set_reconnect_timeout_override(3s);
  connect({"--drop-reconfigure"});
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  const std::size_t mark = recorder.status_count();
  // The vehicle falls silent before the reconfiguration starts, so the ground never hears from it
  // again during the 3 second limit set above.
  vehicle->command("silence all");
  ASSERT_TRUE(master.reconfigure(R"({"drivers":[{"local_id":1,"channel":5}]})", false));
  ASSERT_TRUE(recorder.wait_status(-4, "", 15s, mark)) << "no -4 for the lost vehicle";
  std::lock_guard<std::mutex> lock(recorder.mutex);
  // A reconfiguration ends in 9 or in -4, not in both. The loss itself is still reported by its
  // own code 7 for the vehicle.
  EXPECT_FALSE(recorder.find(9, "", mark));
  EXPECT_TRUE(recorder.find(7, "veh1", mark));
  // The settings were not merged.
  EXPECT_FALSE(master.get_paired_record("veh1")["drivers"][0].isMember("channel"));
}

TEST_F(ReconfigureE2E, TimedOutReconfigurationReportsNoCode) {
  // Supervision rarely runs, so the vehicle is not dropped before the time-out is seen.
  master.set_supervision_period(60s);
  // The two limits work together: the reconfiguration may last 2 seconds, while supervision next
  // runs after 60. The time-out is thus reached long before the silent vehicle could be declared
  // lost, which would give -4 instead.
  master.set_reconnect_timeout_override(2s);
  connect({"--drop-reconfigure"});
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  vehicle->command("silence all");
  const std::size_t mark = recorder.status_count();
  ASSERT_TRUE(master.reconfigure(R"({"drivers":[{"local_id":1,"channel":5}]})", false));
  ASSERT_TRUE(recorder.wait_status(8, "", 5s, mark));
  // Half a second longer than the 2 second limit, so the time is surely up when the state is
  // woken.
  std::this_thread::sleep_for(2500ms);
  master.stop_pairing();  // any wake lets the reconfiguring state look at the clock
  // No status code announces this outcome, so the log line is the only sign to wait for.
  ASSERT_TRUE(recorder.wait(
      [&] { return LogCapture::instance().text().find("Reconfiguration timed out!") != std::string::npos; },
      5s));
  // Leaves a moment for a code reported after the log line, which the two checks below would
  // otherwise miss.
  std::this_thread::sleep_for(300ms);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_FALSE(recorder.find(-4, "", mark));
  EXPECT_FALSE(recorder.find(9, "", mark));
}

TEST_F(ReconfigureE2E, ReconfigureDuringAReconfigurationRunsNext) {
  // The delayed status keeps the first reconfiguration running long enough for the second call to
  // fall inside it.
  connect({"--status-delay", "2"});
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  const std::size_t mark = recorder.status_count();
  ASSERT_TRUE(master.reconfigure(R"({"drivers":[{"local_id":1,"channel":7}]})", false));
  ASSERT_TRUE(vehicle->wait_rx("reconfigure", 5s));
  ASSERT_TRUE(master.reconfigure(R"({"drivers":[{"local_id":1,"channel":9}]})", false));
  // No mark is needed for the count, because no reconfiguration ran before these two. Two codes 9
  // therefore stand for one completed run each.
  ASSERT_TRUE(recorder.wait([&] { return recorder.count_locked(9, "") >= 2; }, 20s))
      << "the second one did not run";
  const auto requests = reconfigure_requests();
  // Each run sends its request three times, so two runs give six. The first carrying channel 7 and
  // the last carrying 9 shows that the second call neither replaced the first nor was lost.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0]["drivers"][0]["channel"].asInt(), 7);
  EXPECT_EQ(requests[5]["drivers"][0]["channel"].asInt(), 9);
  wait_for_merge([&] { return master.get_paired_record("veh1")["drivers"][0]["channel"] == 9; });
  EXPECT_EQ(master.get_paired_record("veh1")["drivers"][0]["channel"].asInt(), 9);
  (void)mark;
}

TEST_F(ReconfigureE2E, ConnectToDuringAReconfigurationConnectsAnewAfterIt) {
  connect({"--status-delay", "2"});
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  const std::size_t mark = recorder.status_count();
  ASSERT_TRUE(master.reconfigure(R"({"drivers":[{"local_id":1,"channel":7}]})", false));
  ASSERT_TRUE(vehicle->wait_rx("reconfigure", 5s));
  // The vehicle already received a connect request when it first connected. Passing over it makes
  // the later wait accept only a new one.
  vehicle->skip_seen();
  master.connect_to("veh1");
  ASSERT_TRUE(recorder.wait_status(9, "", 15s, mark));
  // After the reconfiguration the vehicle is connected anew with the new settings.
  ASSERT_TRUE(vehicle->wait_rx("connect", 10s)) << "no new connect request";
  // Three reports of code 6 are expected over the whole test: the first connection, the end of the
  // reconfiguration, and the new connection that connect_to asked for.
  ASSERT_TRUE(recorder.wait([&] { return recorder.count_locked(6, "veh1") >= 3; }, 10s));
  EXPECT_NE(LogCapture::instance().text().find("connect_to veh1 called during reconfiguring."),
            std::string::npos);
  EXPECT_TRUE(master.is_connected("veh1"));
}

TEST_F(ReconfigureE2E, VehicleAskingForRandomKeysGetsThemWithoutTheHost) {
  // Two different keys are in play. This one belongs to the single link and is given to both the
  // driver's pairing settings and the vehicle's link, while "message-key" encrypts the messages on
  // both sides.
  const std::string pairing_key = "pairkey-0001";
  Json::Value driver = generic_driver();
  driver["pairing"]["encryption_key"] = pairing_key;
  Json::Value extra(Json::objectValue);
  extra["aes_encryption"] = true;
  extra["encryption_key"] = "message-key";
  connect({"--randomize-key", "--key", "message-key", "--salt", OSTREL_CIPHER_SALT_HEX}, driver, extra,
          pairing_key);

  // No host action: the connect response asks for a new key, a reconfiguration carries it.
  ASSERT_TRUE(recorder.wait_status(9, "", 20s)) << "no reconfiguration after the key request";
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 5s));
  // The vehicle reports the entry it applied, which is where the test learns the new key. The key
  // is random, so the later checks compare the ground's copies with this one.
  auto applied =
      vehicle->wait_for([](const Json::Value& line) { return line["event"] == "reconfigured"; }, 3s);
  ASSERT_TRUE(applied);
  const std::string key = (*applied)["entry"]["encryption_key"].asString();
  // regex_match has to cover the whole string, so a key that is longer, shorter or holds any other
  // character fails.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-Za-z]{16}"))) << key;
  EXPECT_NE(key, pairing_key);

  // The ground's record and configuration hold the same new key.
  wait_for_merge([&] { return master.get_paired_record("veh1")["drivers"][0]["encryption_key"] == key; });
  EXPECT_EQ(master.get_paired_record("veh1")["drivers"][0]["encryption_key"].asString(), key);
  const auto configuration = json::parse(master.driver_configuration(1));
  ASSERT_TRUE(configuration);
  EXPECT_EQ((*configuration)["encryption_key"].asString(), key);
  // This search can only be made now, since the key was not known until the vehicle reported it.
  EXPECT_EQ(LogCapture::instance().text().find(key), std::string::npos) << "the new key reached the log";
}

}  // namespace
}  // namespace e2e
