// The address-watching drivers inside a test namespace: the link follows a matching interface
// (by name prefix or by subnet), reports are repeated until stored, destruction ends with 100
// and leaves no thread, and the WIFI driver's address refresh falls back to its match text.
#include "generic/generic_driver.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver_factory.h"
#include "driver_templates.h"
#include "json_conv.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The watch looks once a second; a change must show within about 1.2 s (with room for a
// sanitizer build).
constexpr auto kWatchDeadline = 1500ms;

// Statuses a driver reported, in order, with a deadline-bound wait for the next one.
class StatusRecorder {
 public:
  void attach(ConnectionDriver& driver) {
    driver.register_status_callback([this](const DriverStatusEnum& status) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(status);
      }
      changed.notify_all();
    });
  }
  // Waits until the last report is the given status.
  bool wait_for(int status, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return !statuses.empty() && statuses.back() == status; });
  }
  std::vector<int> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> statuses;
};

std::vector<std::string> thread_names() {
  // A sanitizer starts a helper thread of its own with the first thread; start it before counting.
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

Json::Value settings(const std::string& name, const std::string& ip) {
  Json::Value value(Json::objectValue);
  value["name"] = name;
  value["ip"] = ip;
  return value;
}

std::string ip_setting(const ConnectionDriver& driver) {
  return driver.read_configuration()["ip"].asString();
}

// Waits, with a deadline, until the driver's "ip" setting holds the text.
bool wait_for_ip(const ConnectionDriver& driver, const std::string& ip, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (ip_setting(driver) != ip) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(GenericDriver, TheLinkFollowsAMatchingInterface) {
  OSTREL_REQUIRE_NETNS();
  struct Case {
    std::string type, ip, interface_name, address, local_ip;
  };
  const Case cases[] = {
      {"Generic", "tun", "tun7", "10.77.0.2/24", "10.77.0.2"},       // name prefix
      {"USB-C", "10.41.1", "usbc0", "10.41.1.10/24", "10.41.1.10"},  // subnet
      {"Herelink", "192.168.144.11", "hl0", "192.168.144.20/24", "192.168.144.20"},
      {"WIFI", "10.41.0", "wl0", "10.41.0.5/24", "10.41.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::size_t threads_before = thread_names().size();
    ostrel_test::NetnsFixture net;
    const std::string peer = net.add_namespace("peer");
    net.add_veth({"", c.interface_name, c.address, false}, {peer, "eth0", "", true});

    StatusRecorder recorder;
    dorvik::DriverFactory factory;
    std::unique_ptr<ConnectionDriver> driver = factory.create(c.type);
    // The engine's order: init first (its 100 is not stored), then the callback.
    ASSERT_TRUE(driver->init(settings("link", c.ip)));
    recorder.attach(*driver);
    EXPECT_EQ(driver->status(), 0);
    EXPECT_TRUE(driver->get_local_ip().empty());

    net.set_up("", c.interface_name, true);
    ASSERT_TRUE(recorder.wait_for(CONNECTED, kWatchDeadline)) << "no 101 after the interface came up";
    EXPECT_EQ(driver->status(), CONNECTED);
    EXPECT_EQ(driver->get_local_ip(), c.local_ip);
    EXPECT_EQ(driver->get_network_interface(), c.interface_name);
    Json::Value broadcast(Json::objectValue);
    broadcast["type"] = c.type;
    EXPECT_EQ(driver->get_broadcast_info(), broadcast);
    EXPECT_TRUE(driver->get_configuration().isNull());

    net.set_up("", c.interface_name, false);
    ASSERT_TRUE(recorder.wait_for(DISCONNECTED, kWatchDeadline)) << "no 100 after the interface went down";

    net.set_up("", c.interface_name, true);
    ASSERT_TRUE(recorder.wait_for(CONNECTED, kWatchDeadline)) << "no 101 after the interface came back";

    const auto start = Clock::now();
    driver.reset();
    EXPECT_LT(Clock::now() - start, 500ms);
    const std::vector<int> statuses = recorder.all();
    EXPECT_EQ(statuses, (std::vector<int>{101, 100, 101, 100}));
    EXPECT_TRUE(ostrel_test::eventually([&] { return thread_names().size() == threads_before; }));
  }
}

TEST(GenericDriver, WithoutAMatchTheStatusStaysZeroAndNothingIsReported) {
  OSTREL_REQUIRE_NETNS();
  ostrel_test::NetnsFixture net;
  const std::string peer = net.add_namespace("peer");
  net.add_veth({"", "eth5", "10.50.0.2/24"}, {peer, "eth0", "10.50.0.1/24"});
  StatusRecorder recorder;  // outlives the driver, whose destruction reports 100
  ConnectionDriverGeneric driver;
  ASSERT_TRUE(driver.init(settings("g", "tun")));
  recorder.attach(driver);
  EXPECT_FALSE(recorder.wait_for(CONNECTED, kWatchDeadline));
  EXPECT_TRUE(recorder.all().empty());
  EXPECT_EQ(driver.status(), 0);
}

TEST(GenericDriver, AReportMadeBeforeTheCallbackIsRepeatedUntilStored) {
  OSTREL_REQUIRE_NETNS();
  StatusRecorder recorder;
  ConnectionDriverGeneric driver;
  ASSERT_TRUE(driver.init(settings("g", "lo")));  // loopback matches by name
  // Let the worker's first pass report 101 to nobody.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(driver.status(), 0);
  recorder.attach(driver);
  ASSERT_TRUE(recorder.wait_for(CONNECTED, kWatchDeadline));
  EXPECT_EQ(driver.get_local_ip(), "127.0.0.1");
}

TEST(GenericDriver, OneNamedWorkerEvenAfterASecondInit) {
  OSTREL_REQUIRE_NETNS();
  const std::size_t threads_before = thread_names().size();
  {
    StatusRecorder recorder;
    ConnectionDriverUSBC driver;
    recorder.attach(driver);
    ASSERT_TRUE(driver.init(settings("usb-link-number-one", "127.0.0")));
    ASSERT_TRUE(recorder.wait_for(CONNECTED, kWatchDeadline));
    ASSERT_TRUE(driver.init(settings("usb-link-number-one", "127.0.0")));
    EXPECT_EQ(thread_names().size(), threads_before + 1);
    const std::vector<std::string> names = thread_names();
    // "Worker" + name, cut to the system's 15 bytes.
    EXPECT_NE(std::find(names.begin(), names.end(), "Workerusb-link-"), names.end());
  }
  // A joined thread can stay listed in /proc for a moment.
  EXPECT_TRUE(ostrel_test::eventually([&] { return thread_names().size() == threads_before; }))
      << thread_names().size();
}

TEST(GenericDriver, WifiRewritesItsAddressAndFallsBackToItsMatchText) {
  OSTREL_REQUIRE_NETNS();
  ostrel_test::NetnsFixture net;
  const std::string peer = net.add_namespace("peer");
  net.add_veth({"", "wl0", "10.41.0.5/24"}, {peer, "eth0", "10.41.0.1/24"});
  const std::size_t threads_before = thread_names().size();
  {
    StatusRecorder recorder;
    ConnectionDriverWifi driver(50ms);
    ASSERT_TRUE(driver.init(settings("wifi", "10.41.0")));
    recorder.attach(driver);
    ASSERT_TRUE(recorder.wait_for(CONNECTED, kWatchDeadline));
    EXPECT_TRUE(wait_for_ip(driver, "10.41.0.5", 1000ms)) << ip_setting(driver);
    EXPECT_EQ(driver.wifi_address(), "10.41.0.5");

    // The interface goes: the setting returns to the configured text, never to "".
    net.set_up("", "wl0", false);
    ASSERT_TRUE(recorder.wait_for(DISCONNECTED, kWatchDeadline));
    EXPECT_TRUE(wait_for_ip(driver, "10.41.0", 1000ms)) << ip_setting(driver);

    // It comes back, with another address in the same subnet.
    net.ip("", {"addr", "flush", "dev", "wl0"});
    net.add_address("", "wl0", "10.41.0.9/24");
    net.set_up("", "wl0", true);
    ASSERT_TRUE(recorder.wait_for(CONNECTED, kWatchDeadline));
    EXPECT_TRUE(wait_for_ip(driver, "10.41.0.9", 1000ms)) << ip_setting(driver);

    // A configured "ip" becomes the new match text.
    ASSERT_TRUE(driver.configure(settings("wifi", "lo")));
    EXPECT_TRUE(wait_for_ip(driver, "127.0.0.1", 1000ms)) << ip_setting(driver);
    EXPECT_EQ(thread_names().size(), threads_before + 2);
  }
  // A joined thread can stay listed in /proc for a moment.
  EXPECT_TRUE(ostrel_test::eventually([&] { return thread_names().size() == threads_before; }))
      << thread_names().size();
}

TEST(GenericDriver, SettingsListsAndFixedAnswers) {
  struct Case {
    std::unique_ptr<ConnectionDriver> driver;
    const driver_templates::DriverTemplates& templates;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<ConnectionDriverGeneric>(), driver_templates::generic()});
  cases.push_back({std::make_unique<ConnectionDriverHerelink>(), driver_templates::herelink()});
  cases.push_back({std::make_unique<ConnectionDriverUSBC>(), driver_templates::usb_c()});
  cases.push_back({std::make_unique<ConnectionDriverWifi>(), driver_templates::wifi()});
  for (Case& c : cases) {
    SCOPED_TRACE(c.templates.type_name);
    EXPECT_EQ(c.driver->get_type(), c.templates.type_name);
    EXPECT_EQ(c.driver->pairing_settings(), *json::parse(c.templates.settings_template));
    EXPECT_TRUE(c.driver->connection_settings().isNull());
    EXPECT_FALSE(c.driver->is_radio());
    EXPECT_EQ(c.driver->get_defaults(), *json::parse(c.templates.defaults_template));
    c.driver->stop();  // does nothing; the threads end with the driver
  }
}

}  // namespace
