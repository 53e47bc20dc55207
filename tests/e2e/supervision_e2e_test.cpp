// Supervision of connected vehicles: a silent vehicle is reported lost and reconnected when it
// speaks again; one silent link of two drops only that address; a vehicle that carries only
// some of the ground's driver types stays connected while its links answer.

#include <thread>

#include "e2e/vehicle_fixture.h"

namespace e2e {
namespace {

class SupervisionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_NETNS();
    LogCapture::instance().clear();
  }

  TempDir dir;
};

TEST_F(SupervisionE2E, SilentVehicleIsLostWithinEightSecondsAndReconnectsWhenItSpeaks) {
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}))));
  Vehicle vehicle(dir, "veh1", {LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}});
  ASSERT_TRUE(vehicle.ready) << vehicle.peer->describe();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  // Let a status request or two go by.
  ASSERT_TRUE(vehicle.wait_for(
      [](const Json::Value& line) { return line["event"] == "rx" && line["msg"]["response"] == "status"; },
      5s));

  const std::size_t mark = recorder.status_count();
  vehicle.command("silence all");
  const auto silent_since = Clock::now();
  auto lost = recorder.wait_status(7, "veh1", 12s, mark);
  ASSERT_TRUE(lost) << "no status 7 for a silent vehicle";
  const double after = seconds_between(silent_since, lost->at);
  std::printf("[ figure ] vehicle silence -> status 7: %.2f s\n", after);
  // The last status request came up to 1 s before the silence; checks run every 2 s.
  EXPECT_GE(after, 5.0);
  EXPECT_LE(after, 8.5);
  EXPECT_FALSE(master.is_connected("veh1"));
  EXPECT_TRUE(master.is_autoconnect_enabled_for("veh1"));

  // The master keeps asking; when the vehicle answers again it is connected anew.
  const std::size_t relost = recorder.status_count();
  vehicle.command("speak all");
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 10s, relost))
      << "no reconnection after the vehicle spoke again";
  EXPECT_TRUE(master.is_connected("veh1"));
}

TEST_F(SupervisionE2E, OneSilentLinkOfTwoDropsOnlyThatAddress) {
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  // Both with autopair: the wish of the advertisement's last matching entry decides.
  Json::Value second = generic_driver("usb-link", true, "USB-C");
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver(), second}))));
  // Both links up first: the two drivers share loopback, so the first request must offer both.
  ASSERT_TRUE(recorder.wait_status(101, "1", 5s));
  ASSERT_TRUE(recorder.wait_status(101, "2", 5s));
  Vehicle vehicle(dir, "veh1",
                  {LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""},
                   LinkSpec{2, "127.0.0.3", "USB-C", "127.0.0.1", ""}});
  ASSERT_TRUE(vehicle.ready) << vehicle.peer->describe();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  // Both links answer status requests.
  for (int link : {1, 2})
    ASSERT_TRUE(vehicle.wait_for(
        [link](const Json::Value& line) {
          return line["event"] == "rx" && line["link"] == link && line["msg"]["response"] == "status";
        },
        6s))
        << "link " << link;

  int changes_before = 0;
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    changes_before = recorder.connected_list_changes;
  }
  const std::size_t mark = recorder.status_count();
  vehicle.command("silence 2");
  ASSERT_TRUE(recorder.wait([&] { return recorder.connected_list_changes > changes_before; }, 10s))
      << "no connected-list change when a link fell silent";
  EXPECT_NE(LogCapture::instance().text().find("Status timeout for veh1 127.0.0.3"), std::string::npos);
  EXPECT_EQ(LogCapture::instance().text().find("Status timeout for veh1 127.0.0.2"), std::string::npos);
  // The vehicle stays connected over its other link.
  std::this_thread::sleep_for(3s);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_FALSE(recorder.find(7, "veh1", mark));
  EXPECT_EQ(master.get_connected_list(), std::vector<std::string>{"veh1"});
}

TEST_F(SupervisionE2E, VehicleWithOnlySomeOfTheGroundTypesStaysConnected) {
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  // The ground has a second live link type that the vehicle does not carry.
  Json::Value second = generic_driver("usb-link", false, "USB-C");
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver(), second}))));
  Vehicle vehicle(dir, "veh1", {LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}});
  ASSERT_TRUE(vehicle.ready) << vehicle.peer->describe();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  const std::size_t mark = recorder.status_count();
  // Five status requests, each of which used to drop the vehicle.
  std::this_thread::sleep_for(5s);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_FALSE(recorder.find(6, "veh1", mark)) << "the vehicle was dropped and connected again";
  EXPECT_FALSE(recorder.find(7, "veh1", mark));
  EXPECT_EQ(master.get_connected_list(), std::vector<std::string>{"veh1"});
}

}  // namespace
}  // namespace e2e
