// Shutdown under load: init/stop cycles while two vehicles talk, one of them across a veth whose
// link flaps, and host callbacks that call the queries. Every cycle ends, stop returns promptly
// and no thread is left behind.

#include <dirent.h>

#include <atomic>
#include <thread>

#include "e2e/vehicle_fixture.h"
#include "support/netns.h"

namespace e2e {
namespace {

// Runs one ground master through 100 init/stop cycles while two simulated vehicles talk to it and
// a separate thread keeps toggling the link of one. Callbacks registered before each init call
// back into the master's queries and bump atomic counters that the test thread reads. Each stop is
// timed, and the process's thread count after the first stop is the baseline for the count at the
// end.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

TEST(ChurnE2E, InitStopCyclesWithTalkingVehiclesAndAFlappingLink) {
  OSTREL_REQUIRE_NETNS();
  TempDir dir;
  ostrel_test::NetnsFixture net;
  const std::string far = net.add_namespace("veh");
  net.add_veth({"", "gnd0", "10.77.0.1/24"}, {far, "eth0", "10.77.0.2/24"});

  Vehicle near(dir, "near", {LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}});
  Vehicle across(dir, "across", {LinkSpec{1, "10.77.0.2", "USB-C", "10.77.0.1", ""}}, {}, far);
  ASSERT_TRUE(near.ready) << near.peer->describe();
  ASSERT_TRUE(across.ready) << across.peer->describe();

  std::atomic<bool> flapping{true};
  std::thread flapper([&] {
    bool up = true;
    while (flapping) {
      std::this_thread::sleep_for(150ms);
      // Flipped before the call, so the first action takes the link down. A failed call is ignored
      // and the next round tries the opposite state; an exception leaving the thread function
      // would terminate the process.
      up = !up;
      try {
        net.set_up("", "gnd0", up);
      } catch (const std::exception&) {
      }
    }
    // The loop can end with the link down, so it is brought up again before the thread exits.
    try {
      net.set_up("", "gnd0", true);
    } catch (const std::exception&) {
    }
  });

  Json::Value usb = generic_driver("usb", true, "USB-C");
  usb["ip"] = "10.77.0";
  const std::string config = ground_config(dir, array_of({generic_driver(), usb}));
  TestMaster master;
  std::atomic<int> callbacks{0};
  std::atomic<int> connected{0};
  std::size_t threads_after_first = 0;
  double slowest_stop = 0;
  constexpr int kCycles = 100;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // Registered anew for every run: stop drops them.
    master.register_status_callback([&](ConnectionStatus status) {
      ++callbacks;
      if (status.status == 6) ++connected;
      master.get_connected_list();
      master.get_pairing_list();
      master.contains_driver(1);
      try {
        // Asks for 1, 3, 5 and so on up to 199; an id that is out of range must not throw out of
        // the callback.
        master.is_driver_connected(static_cast<unsigned>(cycle * 2 + 1));
      } catch (const std::out_of_range&) {
      }
      int bandwidth = 0;
      master.get_best_ip_for_download(status.name, &bandwidth);
    });
    master.register_connected_list_changed_callback([&] {
      ++callbacks;
      master.get_connected_list();
    });
    master.register_pairing_list_changed_callback([&] {
      ++callbacks;
      master.get_pairing_list();
    });
    ASSERT_TRUE(master.init(config)) << "cycle " << cycle;
    if (cycle % 10 == 0) {
      // Now and then a run long enough for the vehicles to connect.
      const int before = connected.load();
      // Running out of time here is no failure by itself: only the total of connections is
      // checked, after the last cycle.
      const auto deadline = Clock::now() + 5s;
      while (connected.load() == before && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    } else {
      // Spreads the stops over 50 to 449 ms after init: cycle 1 waits 87 ms, cycle 11 waits 57 ms
      // (407 % 400 = 7).
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + (cycle * 37) % 400));
    }
    const auto start = Clock::now();
    master.stop();
    const double took = seconds_between(start, Clock::now());
    slowest_stop = std::max(slowest_stop, took);
    EXPECT_LT(took, 2.5) << "cycle " << cycle;
    if (cycle == 0) threads_after_first = thread_count();
  }
  // Must come before the join, since the flapper's loop ends only on this flag.
  flapping = false;
  flapper.join();
  std::printf("[ figure ] %d init/stop cycles: slowest stop %.3f s, %d callbacks, %d connections\n", kCycles,
              slowest_stop, callbacks.load(), connected.load());
  EXPECT_GT(connected.load(), 0) << "no vehicle ever connected during the churn";
  EXPECT_LE(thread_count(), threads_after_first) << "threads left behind";
}

}  // namespace
}  // namespace e2e
