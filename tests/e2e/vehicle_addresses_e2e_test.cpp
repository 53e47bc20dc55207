// What a vehicle's connect response may name: an address that no interface of the ground serves
// is neither kept nor sent to nor answered by a query, also when an older pairing file holds one.
//
// 192.0.2.1 is delivered to a listener in the test's namespace through a "local" route: no
// interface holds it, so for the ground it lies on no subnet of its own.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e/vehicle_fixture.h"
#include "support/bytes.h"
#include "support/netns.h"
#include "support/udp.h"
#include "utility/utility.h"

namespace e2e {
namespace {

using ostrel_test::file_text;

const std::string kOffSubnet = "192.0.2.1";

template <typename T>
std::string joined(const std::vector<T>& items) {
  std::ostringstream out;
  for (const auto& item : items) out << item << ' ';
  return out.str();
}

// A socket at the vehicle port of 192.0.2.1 that keeps what reaches it.
class OffSubnetListener {
 public:
  explicit OffSubnetListener(ostrel_test::NetnsFixture& net) {
    net.ip("", {"route", "replace", "local", kOffSubnet + "/32", "dev", "lo"});
    fd = ostrel_test::bind_udp(kOffSubnet, 29360);
  }
  ~OffSubnetListener() {
    if (fd >= 0) ::close(fd);
  }
  OffSubnetListener(const OffSubnetListener&) = delete;
  OffSubnetListener& operator=(const OffSubnetListener&) = delete;

  // Every datagram received until now (the ground's sends are local deliveries: what it sent
  // before a message the vehicle has seen is here), waiting a little for stragglers.
  const std::vector<std::string>& received() {
    pollfd polled{fd, POLLIN, 0};
    ::poll(&polled, 1, 200);
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      datagrams.emplace_back(buffer, strnlen(buffer, static_cast<std::size_t>(n)));
    return datagrams;
  }

  int fd = -1;
  std::vector<std::string> datagrams;
};

class VehicleAddressesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_NETNS();
    LogCapture::instance().clear();
    net = std::make_unique<ostrel_test::NetnsFixture>();
    listener = std::make_unique<OffSubnetListener>(*net);
    ASSERT_GE(listener->fd, 0) << "no listener at " << kOffSubnet;
    ASSERT_EQ(get_local_ip(kOffSubnet), "") << kOffSubnet << " lies on a subnet of ours";
  }

  void TearDown() override {
    vehicle.reset();
    master.stop();
  }

  void start_master(const std::string& loglevel = "info") {
    recorder.attach(master);
    Json::Value extra(Json::objectValue);
    extra["loglevel"] = loglevel;
    ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}), extra)));
  }

  void start_vehicle(const std::vector<std::string>& extra = {},
                     const std::vector<LinkSpec>& links = {{1, "127.0.0.2", "Generic", "127.0.0.1", ""}}) {
    vehicle = std::make_unique<Vehicle>(dir, "veh1", links, extra);
    ASSERT_TRUE(vehicle->ready) << vehicle->peer->describe();
  }

  // A reconfiguration, a disconnect and a connect of the connected vehicle, each waited for where
  // the vehicle sees it, and a status answer after the last connect response.
  void reconfigure_disconnect_connect() {
    const std::size_t mark = recorder.status_count();
    vehicle->skip_seen();
    ASSERT_TRUE(master.reconfigure(R"({"drivers":[{"local_id":1,"channel":7}]})", false));
    EXPECT_TRUE(vehicle->wait_rx("reconfigure", 5s)) << "the vehicle got no reconfigure request";
    EXPECT_TRUE(recorder.wait_status(9, "", 15s, mark)) << "the reconfiguration did not finish";
    vehicle->skip_seen();
    master.disconnect_from("veh1");
    EXPECT_TRUE(vehicle->wait_rx("disconnect", 3s)) << "the vehicle got no disconnect request";
    const std::size_t again = recorder.status_count();
    vehicle->skip_seen();
    master.connect_to("veh1");
    ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s, again)) << "no status 6 after connect_to";
    EXPECT_TRUE(vehicle->wait_rx("connect", 1s)) << "the vehicle got no connect request";
    EXPECT_TRUE(vehicle->wait_for(
        [](const Json::Value& line) { return line["event"] == "rx" && line["msg"]["response"] == "status"; },
        5s))
        << "the vehicle got no status answer";
  }

  // Nothing reached 192.0.2.1, no query answers it, and the record and the pairing file do not
  // hold it.
  void expect_address_nowhere() {
    const auto& datagrams = listener->received();
    EXPECT_TRUE(datagrams.empty()) << datagrams.size() << " datagrams reached " << kOffSubnet
                                   << ", the first: " << (datagrams.empty() ? "" : datagrams.front());
    int bandwidth = 0;
    EXPECT_EQ(master.get_best_ip_for_download("veh1", &bandwidth), "127.0.0.2");
    std::optional<unsigned> driver = 1u;
    int jitter = 0;
    std::string interface_name;
    EXPECT_EQ(master.get_best_ip_for_streaming("veh1", driver, jitter, interface_name), "127.0.0.2");
    const auto endpoints = master.get_active_mavlink_endpoints("veh1");
    EXPECT_EQ(joined(endpoints).find(kOffSubnet), std::string::npos) << joined(endpoints);
    const std::string record = json::to_string(master.get_paired_record("veh1"), false);
    EXPECT_EQ(record.find(kOffSubnet), std::string::npos) << record;
    for (const auto* file : {"pairing-ostrel.json", "pairing-ostrel.json.backup"}) {
      const std::string text = file_text(dir.file(file));
      EXPECT_EQ(text.find(kOffSubnet), std::string::npos) << file << ": " << text;
    }
  }

  TempDir dir;
  std::unique_ptr<ostrel_test::NetnsFixture> net;
  std::unique_ptr<OffSubnetListener> listener;
  Recorder recorder;
  TestMaster master;
  std::unique_ptr<Vehicle> vehicle;
};

TEST_F(VehicleAddressesE2E, AddressOfAConnectResponseOnNoSubnetOfOursIsNeitherKeptNorSentToNorAnswered) {
  start_master("debug");
  // A genuine vehicle (it is paired through its advertisement and answers every request) whose
  // connect responses name 192.0.2.1 for its link and for its MAVLink endpoint.
  start_vehicle({"--named-address", kOffSubnet});
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  reconfigure_disconnect_connect();
  expect_address_nowhere();
  EXPECT_EQ(master.get_active_mavlink_endpoints("veh1"), std::vector<std::string>{});
  const std::string log = LogCapture::instance().text();
  EXPECT_NE(log.find("Ignored \"remote_ip\" 192.0.2.1 of a connect response from 127.0.0.2:29360"),
            std::string::npos);
  EXPECT_NE(log.find("Ignored \"mavlink_endpoint\" 192.0.2.1:"), std::string::npos);
}

TEST_F(VehicleAddressesE2E, OlderPairingFileNamingSuchAnAddressLoadsUnchangedAndNothingIsSentThere) {
  // As a ground without this rule wrote it after such a connect response.
  std::ofstream(dir.file("pairing-ostrel.json"))
      << R"([{"auto_connect":true,"last_connected":true,"machine_name":"veh1","drivers":[{"type":"Generic",)"
         R"("local_ip":"127.0.0.1","remote_ip":"192.0.2.1","mavlink_endpoint":"192.0.2.1:14550"}]}])";
  start_master();
  const Json::Value loaded = master.get_paired_record("veh1")["drivers"][0];
  EXPECT_EQ(loaded["remote_ip"].asString(), kOffSubnet);
  EXPECT_EQ(loaded["mavlink_endpoint"].asString(), kOffSubnet + ":14550");
  // Two connect passes for it before the vehicle is there: the record is all the ground has.
  ASSERT_TRUE(recorder.wait([&] { return recorder.count_locked(5, "veh1") >= 2; }, 10s));
  EXPECT_TRUE(listener->received().empty()) << "a connect request went to " << kOffSubnet;

  // The vehicle is found through its advertisement; its answer puts its own address in the record.
  start_vehicle();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  reconfigure_disconnect_connect();
  expect_address_nowhere();
}

}  // namespace
}  // namespace e2e
