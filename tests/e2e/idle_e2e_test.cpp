// What the ground costs while nothing happens: one connected vehicle asking for status every
// second, over 30 s. Every wait in the library is a time-out or a condition variable, so this
// stays far below one percent of a core.

#include <sys/resource.h>

#include <thread>

#include "e2e/vehicle_fixture.h"

namespace e2e {
namespace {

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(IdleE2E, OneConnectedVehicleCostsLittleCpu) {
  OSTREL_REQUIRE_NETNS();
  TempDir dir;
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  Json::Value extra(Json::objectValue);
  extra["loglevel"] = "warning";  // the measure is of the library, not of its info lines
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}), extra)));
  Vehicle vehicle(dir, "veh1", {LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}});
  ASSERT_TRUE(vehicle.ready) << vehicle.peer->describe();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));

  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(30s);
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = seconds_between(wall_before, Clock::now());
  const double percent = 100.0 * cpu / wall;
  std::printf("[ figure ] idle CPU with one connected vehicle: %.3f s over %.1f s = %.3f %% of a core\n", cpu,
              wall, percent);
  EXPECT_LT(percent, 1.0);
  EXPECT_TRUE(master.is_connected("veh1"));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_FALSE(recorder.find(7, "veh1"));
}

}  // namespace
}  // namespace e2e
