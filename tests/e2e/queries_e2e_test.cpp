// The vehicle and data-link queries against a vehicle connected over two links (a Generic and a
// USB-C driver, both on loopback; the vehicle on 127.0.0.2 and 127.0.0.3).

#include <thread>

#include "e2e/vehicle_fixture.h"

namespace e2e {
namespace {

// The largest 32-bit int. The download query writes it back for a link whose configuration gives
// no bandwidth, so such a link beats any minimum below it.
constexpr int kDefault = 2147483647;

// An empty member leaves its key out of the driver's configuration, which is different from
// writing 0. In the cases below {} gives a link that can be chosen for downloads, while a
// bandwidth of 0 gives one that cannot.
struct LinkSettings {
  std::optional<int> bandwidth;
  std::optional<int> priority;
  std::optional<int> jitter;
};

class QueriesE2E : public ::testing::Test {
 protected:
  void SetUp() override { OSTREL_REQUIRE_NETNS(); }

  // A fresh ground and vehicle, connected over both links.
  void connect(const LinkSettings& first, const LinkSettings& second) {
    // The order matters when connect() runs again. The old vehicle ends first, then the old master
    // is replaced, and only then the recorder it reported to. The old directory goes last, when
    // nothing uses it any more.
    vehicle.reset();
    master = std::make_unique<TestMaster>();
    recorder = std::make_unique<Recorder>();
    recorder->attach(*master);
    // Drivers get their ids from their place in this array: "gen" becomes 1 and "usb" becomes 2.
    // The expected ids in the tests depend on this order.
    Json::Value drivers = array_of({generic_driver("gen"), generic_driver("usb", true, "USB-C")});
    int index = 0;
    for (const auto* settings : {&first, &second}) {
      Json::Value& driver = drivers[index++];
      if (settings->bandwidth) driver["download_bandwidth"] = *settings->bandwidth;
      if (settings->priority) driver["streaming_priority"] = *settings->priority;
      if (settings->jitter) driver["rtsp_jitter_buffer"] = *settings->jitter;
    }
    // A fresh pairing file, and both links up before the vehicle speaks: two drivers on one
    // interface are both live paths at once, so the first connect request must offer both.
    dir = std::make_unique<TempDir>();
    ASSERT_TRUE(master->init(ground_config(*dir, drivers)));
    ASSERT_TRUE(recorder->wait_status(101, "1", 5s));
    ASSERT_TRUE(recorder->wait_status(101, "2", 5s));
    vehicle = std::make_unique<Vehicle>(*dir, "veh1",
                                        std::vector<LinkSpec>{{1, "127.0.0.2", "Generic", "127.0.0.1", ""},
                                                              {2, "127.0.0.3", "USB-C", "127.0.0.1", ""}});
    ASSERT_TRUE(vehicle->ready) << vehicle->peer->describe();
    // Code 6 comes when the vehicle is connected, which can be before its second link is, hence
    // the polling that follows.
    ASSERT_TRUE(recorder->wait_status(6, "veh1", 15s));
    // The record names both links (the vehicle's response covers every link the request named).
    const auto both_links = [&] {
      return master->is_fully_connected("veh1") && master->get_paired_record("veh1")["drivers"].size() == 2;
    };
    // The loop ends on success or after 10 seconds, and the condition is then evaluated once more
    // so that a time-out fails here and not in a later query.
    const auto deadline = Clock::now() + 10s;
    while (!both_links() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(both_links());
  }

  void TearDown() override {
    // Members are destroyed in reverse order, so the recorder would go before the master that
    // reports to it. Stopping the master here keeps it from calling into a destroyed recorder. The
    // master is null if the test ended before creating one.
    vehicle.reset();
    if (master) master->stop();
  }

  // Created at once because the reconnect test uses it without going through connect(), which
  // makes a new one for each call.
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::unique_ptr<TestMaster> master;
  std::unique_ptr<Recorder> recorder;
  std::unique_ptr<Vehicle> vehicle;
};

TEST_F(QueriesE2E, BestAddressForDownloadAndStreaming) {
  struct Download {
    // The bandwidth is both input and output: the caller passes the value to beat and gets back
    // that of the chosen link.
    int bandwidth_in;
    std::string ip;
    int bandwidth_out;
  };
  struct Streaming {
    // The driver id is likewise passed in as a preference and read back as the choice. Empty means
    // no preference on the way in and no link found on the way out.
    std::optional<unsigned> preferred;
    std::string ip;
    std::optional<unsigned> driver;
    int jitter;
  };
  struct Case {
    const char* what;
    LinkSettings first, second;
    std::vector<Download> downloads;
    std::vector<Streaming> streams;
  };
  // With bandwidths 100 and 300, an input of 200 picks the second link and returns 300, while an
  // input of 300 finds nothing because a link has to be strictly better. For streaming the lower
  // priority number wins, so 2 beats 5. A preferred driver 1 is taken in spite of that, and the
  // unknown driver 99 falls back to the best link.
  const std::vector<Case> cases = {
      {"distinct values",
       {100, 5, 30},
       {300, 2, 40},
       {{0, "127.0.0.3", 300}, {200, "127.0.0.3", 300}, {300, "", 300}, {1000, "", 1000}},
       {{std::nullopt, "127.0.0.3", 2u, 40}, {1u, "127.0.0.2", 1u, 30}, {99u, "127.0.0.3", 2u, 40}}},
      {"ties go to the lower driver id",
       {300, 2, 30},
       {300, 2, 40},
       {{0, "127.0.0.2", 300}},
       {{std::nullopt, "127.0.0.2", 1u, 30}}},
      {"defaults: any link downloads, none streams",
       {},
       {},
       {{0, "127.0.0.2", kDefault}},
       // Nothing qualifies: the caller's driver id and jitter buffer stay.
       {{std::nullopt, "", std::nullopt, -7}}},
      {"bandwidth 0 and priority 0 never win",
       {0, 0, 30},
       {100, 3, 40},
       {{0, "127.0.0.3", 100}},
       {{std::nullopt, "127.0.0.3", 2u, 40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    connect(c.first, c.second);
    for (const auto& d : c.downloads) {
      int bandwidth = d.bandwidth_in;
      EXPECT_EQ(master->get_best_ip_for_download("veh1", &bandwidth), d.ip) << "in " << d.bandwidth_in;
      EXPECT_EQ(bandwidth, d.bandwidth_out) << "in " << d.bandwidth_in;
    }
    // A null bandwidth counts as 0 and nothing is written.
    ASSERT_EQ(c.downloads.front().bandwidth_in, 0);
    EXPECT_EQ(master->get_best_ip_for_download("veh1", nullptr), c.downloads.front().ip);
    for (const auto& s : c.streams) {
      std::optional<unsigned> driver = s.preferred;
      // The odd starting values show what the call writes. When no link qualifies the jitter must
      // still be -7, yet the interface name must have been cleared and not left at "unchanged".
      int jitter = -7;
      std::string interface_name = "unchanged";
      EXPECT_EQ(master->get_best_ip_for_streaming("veh1", driver, jitter, interface_name), s.ip);
      EXPECT_EQ(driver, s.driver);
      EXPECT_EQ(jitter, s.jitter);
      EXPECT_EQ(interface_name, s.ip.empty() ? "" : "lo");
    }
    // Not connected: empty answers, values untouched.
    int bandwidth = 5;
    EXPECT_EQ(master->get_best_ip_for_download("nobody", &bandwidth), "");
    EXPECT_EQ(bandwidth, 5);
  }
}

TEST_F(QueriesE2E, VehicleAndDriverQueries) {
  connect({}, {});
  // The extra parentheses keep the preprocessor from taking the comma between 1 and 2 as a
  // separator of macro arguments.
  EXPECT_EQ(master->get_connected_drivers("veh1"), (std::vector<unsigned>{1, 2}));
  EXPECT_TRUE(master->get_connected_drivers("nobody").empty());

  const auto endpoints = master->get_active_mavlink_endpoints("veh1");
  ASSERT_EQ(endpoints.size(), 2u);
  // rfind with position 0 can only match at the very start, so this is a prefix test. The port
  // after the colon is chosen at run time and is left open.
  for (const auto& endpoint : endpoints) EXPECT_EQ(endpoint.rfind("127.0.0.1:", 0), 0u) << endpoint;
  EXPECT_TRUE(master->get_active_mavlink_endpoints("nobody").empty());

  const auto settings = json::parse(master->get_vehicle_connection_settings("veh1"));
  ASSERT_TRUE(settings && settings->isArray());
  ASSERT_EQ(settings->size(), 2u);
  EXPECT_EQ((*settings)[0]["type"], "Generic");
  EXPECT_EQ((*settings)[0]["name"], "gen");
  EXPECT_EQ((*settings)[0]["local_id"].asUInt(), 1u);
  EXPECT_EQ((*settings)[1]["type"], "USB-C");
  // Unlike the list queries above, which answer an unknown vehicle with an empty list, this one
  // throws. Callers have to catch it or check the name first.
  EXPECT_THROW(master->get_vehicle_connection_settings("nobody"), std::out_of_range);

  EXPECT_TRUE(master->set_vehicle_connection_settings("veh1", R"({"drivers":[{"local_id":2,"channel":4}]})"));
  EXPECT_FALSE(master->set_vehicle_connection_settings("nobody", R"({"drivers":[]})"));
  EXPECT_FALSE(master->set_vehicle_connection_settings("veh1", "not json"));

  // The driver queries behind DataLinks.
  EXPECT_TRUE(master->contains_driver(1));
  EXPECT_FALSE(master->contains_driver(99));
  EXPECT_TRUE(master->is_driver_connected(2));
  EXPECT_EQ(master->driver_name(2), "usb");
  EXPECT_EQ(master->drivers_of_type("USB-C"), std::vector<unsigned>{2});
  EXPECT_TRUE(master->drivers_of_type("Silvus").empty());
  // This is the JSON text null in a string, the answer for a driver that has no connection
  // settings.
  EXPECT_EQ(master->driver_connection_settings(1), "null");
  EXPECT_TRUE(json::parse(master->driver_pairing_settings(1)).has_value());
  EXPECT_EQ(master->driver_radio_webpage(1), "");
  // An unknown id is an ordinary false for contains_driver, but these five queries throw. A caller
  // with an unchecked id should ask contains_driver first.
  for (const auto& query : std::vector<std::function<void()>>{
           [&] { master->is_driver_connected(99); }, [&] { master->driver_name(99); },
           [&] { master->driver_connection_settings(99); }, [&] { master->driver_pairing_settings(99); },
           [&] { master->driver_radio_webpage(99); }})
    EXPECT_THROW(query(), std::out_of_range);
}

TEST_F(QueriesE2E, MavlinkPortStaysTheSameWhenTheVehicleReconnects) {
  master = std::make_unique<TestMaster>();
  // Both values are shortened so that a silent vehicle is noticed well within the 5 seconds
  // allowed for code 7 below.
  master->set_status_timeout(1s);
  master->set_supervision_period(500ms);
  recorder = std::make_unique<Recorder>();
  recorder->attach(*master);
  ASSERT_TRUE(master->init(ground_config(*dir, array_of({generic_driver("gen")}))));
  vehicle = std::make_unique<Vehicle>(*dir, "veh1",
                                      std::vector<LinkSpec>{{1, "127.0.0.2", "Generic", "127.0.0.1", ""}});
  ASSERT_TRUE(vehicle->ready) << vehicle->peer->describe();
  ASSERT_TRUE(recorder->wait_status(6, "veh1", 15s));
  auto endpoints = [&]() {
    // A set folds repeated connect requests together, so a size of 1 means that all of them named
    // the same endpoint.
    std::set<std::string> found;
    for (const auto& line : vehicle->drain())
      if (line["event"] == "rx" && line["kind"] == "connect")
        for (const auto& entry : line["msg"]["drivers"]) found.insert(entry["mavlink_endpoint"].asString());
    return found;
  };
  const auto first = endpoints();
  ASSERT_EQ(first.size(), 1u);

  // Both waits below count from this mark. The code 6 of the first connection lies before it, so
  // the one found after it must be the reconnection.
  const std::size_t mark = recorder->status_count();
  vehicle->command("silence all");
  ASSERT_TRUE(recorder->wait_status(7, "veh1", 5s, mark));
  vehicle->command("speak all");
  ASSERT_TRUE(recorder->wait_status(6, "veh1", 10s, mark));
  EXPECT_EQ(endpoints(), first) << "every connect request to the vehicle names the same port";
}

}  // namespace
}  // namespace e2e
