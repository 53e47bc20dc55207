// What a vehicle's connect response may change: an address that no interface of the ground
// serves is neither kept nor sent to nor answered by a query (also when an older pairing file
// holds one), and an accepted answer withdraws the request it answered, so a second answer from
// the vehicle's address changes nothing while every answer the vehicle gives to a request of its
// own (on each of its links, to each repeated request) is still taken in.
//
// 192.0.2.1 is delivered to a listener in the test's namespace through a "local" route: no
// interface holds it, so for the ground it lies on no subnet of its own.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "e2e/vehicle_fixture.h"
#include "support/bytes.h"
#include "support/eventually.h"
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

std::size_t occurrences(const std::string& text, const std::string& part, std::size_t from = 0) {
  std::size_t n = 0;
  for (auto at = text.find(part, from); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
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

  // Waits until every connect response that the vehicle sent after its first line_start lines
  // (the simulator logs each one; it answers each request once) was taken in after log_start:
  // none of its answers is refused.
  void expect_every_answer_taken_in(std::size_t line_start, std::size_t log_start) {
    const auto& lines = vehicle->drain(300ms);
    std::size_t sent = 0;
    for (std::size_t i = line_start; i < lines.size(); ++i)
      if (lines[i]["event"] == "tx" && lines[i]["kind"] == "connect") ++sent;
    ASSERT_GT(sent, 0u);
    auto taken = [&] {
      return occurrences(LogCapture::instance().text(), "Received connect response from 127.0.0.", log_start);
    };
    EXPECT_TRUE(ostrel_test::eventually([&] { return taken() >= sent; }, 5s))
        << taken() << " of the vehicle's " << sent << " answers taken in";
    EXPECT_EQ(LogCapture::instance().text().find("Refused connect response", log_start), std::string::npos);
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

  // What a user of the ground can see of the vehicle.
  std::map<std::string, std::string> look() {
    std::map<std::string, std::string> seen;
    seen["paired"] = joined(master.get_paired_list());
    seen["connected"] = joined(master.get_connected_list());
    seen["record"] = json::to_string(master.get_paired_record("veh1"), false);
    seen["file"] = file_text(dir.file("pairing-ostrel.json"));
    seen["backup"] = file_text(dir.file("pairing-ostrel.json.backup"));
    seen["mavlink"] = joined(master.get_active_mavlink_endpoints("veh1"));
    int bandwidth = 0;
    seen["download"] = master.get_best_ip_for_download("veh1", &bandwidth) + " " + std::to_string(bandwidth);
    seen["paths"] = joined(master.get_connected_drivers("veh1"));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    seen["status 6"] = std::to_string(recorder.count_locked(6, "veh1"));
    seen["connected callbacks"] = std::to_string(recorder.connected.size());
    seen["connected list changes"] = std::to_string(recorder.connected_list_changes);
    seen["paired list changes"] = std::to_string(recorder.paired_list_changes);
    return seen;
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

// An older record may also hold a link of a type that no ground driver has, at an address that no
// interface of ours serves: the vehicle's answer over its other link leaves that link as it is, and
// the reconfigure and disconnect requests, which go to every link of the record, skip it.
TEST_F(VehicleAddressesE2E, OlderRecordsLinkWithNoGroundDriverOnNoSubnetOfOursGetsNoRequest) {
  std::ofstream(dir.file("pairing-ostrel.json"))
      << R"([{"auto_connect":true,"last_connected":true,"machine_name":"veh1","drivers":[)"
         R"({"type":"Generic","local_ip":"127.0.0.1","remote_ip":"127.0.0.2"},)"
         R"({"type":"Microhard","remote_ip":"192.0.2.1"}]}])";
  start_master();
  start_vehicle();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  auto kept = [&] {
    return json::to_string(master.get_paired_record("veh1"), false).find(kOffSubnet) != std::string::npos;
  };
  ASSERT_TRUE(kept()) << "the record no longer names " << kOffSubnet;
  reconfigure_disconnect_connect();
  EXPECT_TRUE(kept()) << "the record no longer names " << kOffSubnet;
  const auto& datagrams = listener->received();
  EXPECT_TRUE(datagrams.empty()) << datagrams.size() << " datagrams reached " << kOffSubnet
                                 << ", the first: " << (datagrams.empty() ? "" : datagrams.front());
}

// Each accepted answer withdraws the request it answered: after the vehicle answered at once, a
// second answer from its address (within the answer window, here long enough for every row)
// changes nothing: records, file, queries, callbacks.
TEST_F(VehicleAddressesE2E, SecondAnswerFromTheVehiclesAddressAfterItsAcceptedOneChangesNothing) {
  master.set_connect_answer_window(30s);
  start_master();
  start_vehicle();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  const std::string moved =
      R"({"response":"connect","machine_name":"veh1","drivers":[{"type":"Generic","local_id":1,"local_ip":"127.0.0.1",)"
      R"("remote_id":1,"remote_ip":"127.0.0.66","mavlink_endpoint":"127.0.0.66:14550","download_bandwidth":5000}]})";
  std::string recorded;  // the vehicle's accepted answer, as it went over the wire
  struct Row {
    const char* what;
    std::function<void()> send;
    std::string refused;
  };
  const std::vector<Row> rows = {
      {"a forged answer from the vehicle's address and another port, moving its link",
       [&] { vehicle->command("send-from 127.0.0.2:40002 " + moved); },
       "Refused connect response from 127.0.0.2:40002 for \"veh1\""},
      {"the vehicle's accepted answer once more, from its own port",
       [&] { vehicle->command("raw 1 " + recorded); },
       "Refused connect response from 127.0.0.2:29360 for \"veh1\""},
      {"an answer from the vehicle's own port, moving its link", [&] { vehicle->command("send 1 " + moved); },
       "Refused connect response from 127.0.0.2:29360 for \"veh1\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh request, answered at once.
    vehicle->skip_seen();
    master.disconnect_from("veh1");
    ASSERT_TRUE(vehicle->wait_rx("disconnect", 3s));
    const std::size_t mark = recorder.status_count();
    const std::size_t log_start = LogCapture::instance().text().size();
    const std::size_t line_start = vehicle->drain(10ms).size();
    master.connect_to("veh1");
    ASSERT_TRUE(recorder.wait_status(6, "veh1", 10s, mark));
    expect_every_answer_taken_in(line_start, log_start);
    for (const auto& line : vehicle->lines)
      if (line["event"] == "tx" && line["kind"] == "connect") recorded = line["hex"].asString();
    ASSERT_FALSE(recorded.empty());

    const auto seen = look();
    const std::size_t refusal_start = LogCapture::instance().text().size();
    row.send();
    ASSERT_TRUE(ostrel_test::eventually(
        [&] { return LogCapture::instance().text().find(row.refused, refusal_start) != std::string::npos; },
        5s))
        << "no refusal line \"" << row.refused << "\"";
    EXPECT_EQ(look(), seen);
  }
}

// A vehicle on two links answers one request on each: each address's request is withdrawn only
// by the answer from that address, and a second answer from either is refused.
TEST_F(VehicleAddressesE2E, VehicleOnTwoLinksHasTheAnswerFromEachAddressTakenIn) {
  master.set_connect_answer_window(30s);
  start_master();
  const std::size_t log_start = LogCapture::instance().text().size();
  start_vehicle({},
                {{1, "127.0.0.2", "Generic", "127.0.0.1", ""}, {2, "127.0.0.3", "Generic", "127.0.0.1", ""}});
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  expect_every_answer_taken_in(0, log_start);
  const std::string log = LogCapture::instance().text();
  EXPECT_NE(log.find("Received connect response from 127.0.0.2:29360", log_start), std::string::npos);
  EXPECT_NE(log.find("Received connect response from 127.0.0.3:29360", log_start), std::string::npos);

  std::map<int, std::string> recorded;
  for (const auto& line : vehicle->lines)
    if (line["event"] == "tx" && line["kind"] == "connect")
      recorded[line["link"].asInt()] = line["hex"].asString();
  ASSERT_EQ(recorded.size(), 2u);
  const auto seen = look();
  for (const auto& [link, hex] : recorded) {
    const std::size_t refusal_start = LogCapture::instance().text().size();
    vehicle->command("raw " + std::to_string(link) + " " + hex);
    const std::string refused =
        "Refused connect response from 127.0.0." + std::to_string(link + 1) + ":29360";
    EXPECT_TRUE(ostrel_test::eventually(
        [&] { return LogCapture::instance().text().find(refused, refusal_start) != std::string::npos; }, 5s))
        << "no refusal line \"" << refused << "\"";
  }
  EXPECT_EQ(look(), seen);
}

// A vehicle slow to answer (1.5 s) answers the repeated connect requests after the next one has
// gone out: each answer takes a request of its own, so none of them is refused.
TEST_F(VehicleAddressesE2E, LateAnswersToRepeatedRequestsAreEachTakenIn) {
  master.set_supervision_period(300ms);  // a connect pass about every 0.8 s
  start_master();
  const std::size_t log_start = LogCapture::instance().text().size();
  start_vehicle({"--answer-delay", "1.5"});
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  auto count = [&](const char* event) {
    std::size_t n = 0;
    for (const auto& line : vehicle->drain(50ms))
      if (line["event"] == event && line["kind"] == "connect") ++n;
    return n;
  };
  // Every request it got is answered.
  ASSERT_TRUE(ostrel_test::eventually([&] { return count("tx") == count("rx"); }, 5s));
  EXPECT_GE(count("rx"), 2u) << "the vehicle answered before a second request went out";
  expect_every_answer_taken_in(0, log_start);
}

}  // namespace
}  // namespace e2e
