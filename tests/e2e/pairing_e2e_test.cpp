// Pairing, connecting and disconnecting with a simulated vehicle over loopback: the ground's
// Generic driver watches "lo", the vehicle speaks from 127.0.0.2:29360.

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/vehicle_fixture.h"
#include "support/eventually.h"

namespace e2e {
namespace {

class PairingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_NETNS();
    LogCapture::instance();
  }

  std::unique_ptr<TestMaster> start_master(const Json::Value& drivers, Recorder& recorder) {
    auto master = std::make_unique<TestMaster>();
    recorder.attach(*master);
    EXPECT_TRUE(master->init(ground_config(dir, drivers)));
    return master;
  }

  std::unique_ptr<Vehicle> start_vehicle(const std::vector<std::string>& extra = {}) {
    auto vehicle = std::make_unique<Vehicle>(
        dir, "veh1", std::vector<LinkSpec>{LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}}, extra);
    EXPECT_TRUE(vehicle->ready) << vehicle->peer->describe();
    return vehicle;
  }

  // The vehicle sends a connect response under name, as the simulator's own would be.
  void send_connect_response(Vehicle& vehicle, const std::string& name) {
    vehicle.skip_seen();
    vehicle.command(R"(send 1 {"response":"connect","machine_name":")" + name +
                    R"(","drivers":[{"type":"Generic","local_id":1,"local_ip":"127.0.0.1","remote_id":1,"remote_ip":"127.0.0.2"}]})");
    ASSERT_TRUE(vehicle.wait_for([](const Json::Value& l) { return l["event"] == "done"; }, 5s));
  }

  // Sends a connect response under name and waits for its refusal. Messages are handled one after
  // another, so every message the vehicle sent before it is done with by then.
  bool refused(Vehicle& vehicle, Recorder& recorder, const std::string& name) {
    const std::size_t log_start = LogCapture::instance().text().size();
    send_connect_response(vehicle, name);
    const std::string line = "Refused connect response from 127.0.0.2:29360 for \"" + name + "\"";
    return recorder.wait(
        [&] { return LogCapture::instance().text().find(line, log_start) != std::string::npos; }, 5s);
  }

  std::string pairing_file() {
    std::ifstream in(dir.file("pairing-ostrel.json"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir;
};

TEST_F(PairingE2E, AdvertisingVehicleIsPairedAndConnectedAutomatically) {
  Recorder recorder;
  auto master = start_master(array_of({generic_driver()}), recorder);
  auto vehicle = start_vehicle();

  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s)) << "no status 6";
  ASSERT_TRUE(recorder.wait([&] { return !recorder.connected.empty(); }, 2s));
  EXPECT_EQ(recorder.connected.front(), "veh1");
  const auto codes = recorder.master_codes();
  const auto five = std::find(codes.begin(), codes.end(), 5);
  ASSERT_NE(five, codes.end());
  EXPECT_NE(std::find(five, codes.end(), 6), codes.end()) << "5 comes before 6";

  EXPECT_EQ(master->get_connected_list(), std::vector<std::string>{"veh1"});
  EXPECT_EQ(master->get_paired_list(), std::vector<std::string>{"veh1"});
  EXPECT_TRUE(master->is_autoconnect_enabled_for("veh1"));

  // The connect request describes the ground side of the link as the protocol says.
  auto request = vehicle->wait_rx("connect", 1s);
  ASSERT_TRUE(request);
  const Json::Value& entry = (*request)["msg"]["drivers"][0];
  EXPECT_EQ((*request)["msg"]["machine_name"], "gcs");
  EXPECT_EQ(entry["type"], "Generic");
  EXPECT_EQ(entry["local_ip"], "127.0.0.2");
  EXPECT_EQ(entry["remote_ip"], "127.0.0.1");
  EXPECT_EQ(entry["local_id"].asInt(), 1);
  ASSERT_TRUE(entry["mavlink_endpoint"].isString());
  EXPECT_EQ(entry["mavlink_endpoint"].asString().rfind(':', 0), 0u) << "the port only, without an address";

  // Status requests are answered, with the ids swapped to the receiver's view.
  auto answer = vehicle->wait_for(
      [](const Json::Value& line) { return line["event"] == "rx" && line["msg"]["response"] == "status"; },
      5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["msg"]["local_id"].asInt(), 1);
  EXPECT_EQ((*answer)["msg"]["remote_id"], entry["remote_id"]);
  EXPECT_EQ((*answer)["msg"]["remote_ip"], "127.0.0.1");
  EXPECT_TRUE((*answer)["msg"]["seq"].isNumeric());

  // The record reached the pairing file, and each connect response cost one save at most (each
  // save flushes to disk, on the thread that receives every vehicle's messages).
  EXPECT_NE(pairing_file().find("\"veh1\""), std::string::npos);
  const std::string log = LogCapture::instance().text();
  auto count = [&](const std::string& part) {
    int n = 0;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count("Pairing file saved"), 1);
  EXPECT_LE(count("Pairing file saved"), count("Received connect response from"));
}

TEST_F(PairingE2E, PairToByHandAfterPairingMode) {
  Recorder recorder;
  auto master = start_master(array_of({generic_driver("lo-link", false)}), recorder);
  auto vehicle = start_vehicle();

  master->enter_pairing_mode();
  ASSERT_TRUE(recorder.wait_status(1, "", 5s));
  // Without autopair the vehicle is only listed.
  ASSERT_TRUE(recorder.wait([&] { return recorder.pairing_list_changes > 0; }, 5s));
  EXPECT_EQ(master->get_pairing_list(), std::vector<std::string>{"veh1"});
  EXPECT_FALSE(recorder.find(5, "veh1"));

  const std::size_t mark = recorder.status_count();
  master->pair_to("veh1", false);
  // A second pair_to for the same target does nothing.
  master->pair_to("veh1", true);
  {
    // Status 3 is reported on the caller's thread, before pair_to returns.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto three = recorder.find(3, "veh1", mark);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->thread, std::this_thread::get_id());
  }
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s, mark));
  const auto codes = recorder.master_codes(mark);
  auto at = [&](int code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
  EXPECT_LT(at(3), at(1));
  EXPECT_LT(at(1), at(5));
  EXPECT_LT(at(5), at(6));
  EXPECT_EQ(master->get_paired_list(), std::vector<std::string>{"veh1"});
  EXPECT_EQ(recorder.count(3, "veh1"), 1u);
}

TEST_F(PairingE2E, RestartReconnectsFromThePairingFile) {
  {
    Recorder recorder;
    auto master = start_master(array_of({generic_driver()}), recorder);
    auto vehicle = start_vehicle();
    ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
    master->stop();
  }
  // A new ground without automatic pairing and a vehicle that does not advertise: only the
  // record can bring them together.
  Recorder recorder;
  auto master = start_master(array_of({generic_driver("lo-link", false)}), recorder);
  auto vehicle = start_vehicle({"--no-advertise"});
  EXPECT_EQ(master->get_paired_list(), std::vector<std::string>{"veh1"});
  // The vehicle waits for a connect request.
  ASSERT_TRUE(recorder.wait_status(101, "1", 5s));

  const std::size_t mark = recorder.status_count();
  const auto start = Clock::now();
  master->connect_to("veh1");
  auto connected = recorder.wait_status(6, "veh1", 15s, mark);
  ASSERT_TRUE(connected) << "no status 6 after connect_to";
  const auto codes = recorder.master_codes(mark);
  auto at = [&](int code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
  EXPECT_LT(at(4), at(5));
  EXPECT_LT(at(5), at(6));
  std::printf("[ figure ] connect_to -> status 6 on loopback: %.1f ms\n",
              1000.0 * seconds_between(start, connected->at));
  EXPECT_TRUE(master->is_connected("veh1"));
}

TEST_F(PairingE2E, DisconnectFromTellsTheVehicleAndDoesNotReconnect) {
  Recorder recorder;
  auto master = start_master(array_of({generic_driver()}), recorder);
  auto vehicle = start_vehicle();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));

  // Connected vehicles cannot be unpaired.
  master->unpair_from("veh1");
  EXPECT_EQ(master->get_paired_list(), std::vector<std::string>{"veh1"});

  const std::size_t mark = recorder.status_count();
  master->disconnect_from("veh1");
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto seven = recorder.find(7, "veh1", mark);
    ASSERT_TRUE(seven) << "status 7 comes on the caller's thread, inside disconnect_from";
    EXPECT_EQ(seven->thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(master->get_connected_list().empty());
  EXPECT_FALSE(master->is_autoconnect_enabled_for("veh1"));
  ASSERT_TRUE(vehicle->wait_rx("disconnect", 3s)) << "the vehicle got no disconnect request";

  // The vehicle advertises again, but its autoconnect is off: no new connection.
  vehicle->drain();
  const std::size_t requests = vehicle->count_rx("connect");
  std::this_thread::sleep_for(5s);
  vehicle->drain();
  EXPECT_EQ(recorder.count(6, "veh1"), 1u);
  EXPECT_EQ(vehicle->count_rx("connect"), requests) << "connect requests after disconnect_from";
  EXPECT_FALSE(master->is_connected("veh1"));

  // Now it can be unpaired, and its advertisements do not pair it again.
  master->unpair_from("veh1");
  EXPECT_TRUE(master->get_paired_list().empty());
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(master->get_paired_list().empty());
  EXPECT_EQ(recorder.count(6, "veh1"), 1u);
}

TEST_F(PairingE2E, UnpairDuringPairingStopsTheAttempt) {
  Recorder recorder;
  auto master = start_master(array_of({generic_driver("lo-link", false)}), recorder);
  // The vehicle never answers, so the pairing attempt stays open.
  auto vehicle = start_vehicle();
  vehicle->command("silence all");
  master->use_connection_info(
      R"({"machine_name":"veh1","drivers":[{"type":"Generic","remote_ip":"127.0.0.2"}]})");
  master->pair_to("veh1", false);
  ASSERT_TRUE(recorder.wait_status(5, "veh1", 10s));
  master->unpair_from("veh1");
  const std::size_t mark = recorder.status_count();
  std::this_thread::sleep_for(3s);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_FALSE(recorder.find(5, "veh1", mark)) << "connect requests went on after unpair_from";
}

// The vehicle advertises while the first connect pass configures the drivers, which then drops
// the advertisements it found: the pairing target's connect request finds it nowhere, and it must
// be paired at its next advertisement (supervision, which would retry, is held off here).
TEST_F(PairingE2E, VehicleHeardWhileTheDriversAreConfiguredIsPairedAtItsNextAdvertisement) {
  Recorder recorder;
  TestMaster master;
  master.set_supervision_period(60s);
  std::atomic<bool> held{false};
  master.set_config_connect_hook([&] {
    if (held.exchange(true)) return;
    // As a radio's slow configuration would: the pass lasts until the advertisement is in.
    const auto deadline = Clock::now() + 10s;
    while (master.get_pairing_list().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  });
  recorder.attach(master);
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}))));
  // Every 3 s: the pass right after the dropped advertisement cannot hear a new one.
  auto vehicle = start_vehicle({"--advert-period", "3"});
  ASSERT_TRUE(recorder.wait(
      [&] {
        return LogCapture::instance().text().find("Send connect request failed - unknown vehicle: veh1") !=
               std::string::npos;
      },
      10s))
      << "the advertisement was not dropped while the target waited";
  EXPECT_TRUE(recorder.wait_status(6, "veh1", 8s)) << "the vehicle was never paired";
}

// The vehicle answers the connect request on each of its two links, and the host disconnects
// while the second answer (the first has connected the vehicle) is being taken in: that answer is
// in before the disconnect or refused after it, so the vehicle ends disconnected, with
// autoconnect off and 7 as its last word.
TEST_F(PairingE2E, AnswerTakenInWhileTheHostDisconnectsLeavesTheVehicleDisconnected) {
  Recorder recorder;
  TestMaster master;
  std::mutex mutex;
  std::condition_variable condition;
  bool armed = true, in_answer = false, disconnected = false;
  master.set_connect_answer_hook([&] {
    if (!master.is_connected("veh1")) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed) return;
    armed = false;
    in_answer = true;
    condition.notify_all();
    // Time for the disconnect to run to its end here, if nothing holds it until the answer is in.
    condition.wait_for(lock, 300ms, [&] { return disconnected; });
  });
  recorder.attach(master);
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}))));
  Vehicle vehicle(dir, "veh1",
                  {LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""},
                   LinkSpec{2, "127.0.0.3", "Generic", "127.0.0.1", ""}});
  ASSERT_TRUE(vehicle.ready) << vehicle.peer->describe();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(condition.wait_for(lock, 15s, [&] { return in_answer; }))
        << "the second answer was not accepted";
  }
  master.disconnect_from("veh1");
  {
    std::lock_guard<std::mutex> lock(mutex);
    disconnected = true;
  }
  condition.notify_all();
  // Messages are handled one after another: once this one is refused, the answer is done with.
  ASSERT_TRUE(refused(vehicle, recorder, "ghost"));
  EXPECT_TRUE(master.get_connected_list().empty());
  EXPECT_FALSE(master.is_autoconnect_enabled_for("veh1"));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  std::vector<int> veh1;
  for (const auto& event : recorder.statuses)
    if (event.name == "veh1") veh1.push_back(event.status);
  ASSERT_FALSE(veh1.empty());
  EXPECT_EQ(veh1.back(), 7);
}

// After stop_connecting, a late answer to the request sent before it connects nothing again.
TEST_F(PairingE2E, AnswerAfterStopConnectingIsRefused) {
  Recorder recorder;
  auto master = start_master(array_of({generic_driver()}), recorder);
  auto vehicle = start_vehicle();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  // A connect request that the vehicle leaves unanswered for now.
  master->disconnect_from("veh1");
  ASSERT_TRUE(vehicle->wait_rx("disconnect", 3s));
  vehicle->command("silence all");
  const std::size_t log_start = LogCapture::instance().text().size();
  master->connect_to("veh1");
  ASSERT_TRUE(ostrel_test::eventually(
      [&] {
        return LogCapture::instance().text().find("Sending connection request to: veh1", log_start) !=
               std::string::npos;
      },
      5s));
  master->stop_connecting("veh1");
  ASSERT_FALSE(master->is_autoconnect_enabled_for("veh1"));
  vehicle->command("speak all");
  // Within the answer window of that request.
  EXPECT_TRUE(refused(*vehicle, recorder, "veh1"));
  EXPECT_FALSE(master->is_autoconnect_enabled_for("veh1"));
  EXPECT_FALSE(master->is_connected("veh1"));
}

TEST_F(PairingE2E, StopFromAHostCallbackOnlyFlagsAndTheOwnerFinishes) {
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  // Runs on the link layer's receive thread, with the callback mutex held.
  master.register_connected_callback([&](const std::string&) {
    master.stop();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.connected.push_back("stopped");
    recorder.condition.notify_all();
  });
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}))));
  auto vehicle = start_vehicle();
  ASSERT_TRUE(recorder.wait([&] { return !recorder.connected.empty(); }, 15s));
  const auto start = Clock::now();
  master.stop();
  EXPECT_LT(seconds_between(start, Clock::now()), 2.5);
  // A later init starts cleanly.
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}))));
  master.stop();
}

}  // namespace
}  // namespace e2e
