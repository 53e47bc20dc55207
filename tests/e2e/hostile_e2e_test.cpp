// What a hostile host on the vehicle network can send, plain and with the link's key (as a paired
// vehicle holds it): every message of the table changes nothing a user can see (records, pairing
// file, queries), writes at most a few log lines, each of them one line, and the ground keeps
// answering the genuine vehicle. A flood of bad datagrams from another address leaves the genuine
// vehicle connected and adds a bounded number of log lines. An answer from the vehicle's own
// address while a request to it is still outstanding changes nothing either when the host has
// unpaired or disconnected the vehicle meanwhile, when it names another vehicle, or when it comes
// after the request's window.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "build_config.h"
#include "e2e/vehicle_fixture.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/udp.h"

namespace e2e {
namespace {

using ostrel_test::file_text;
using ostrel_test::hex_of;
using ostrel_test::lines_of;

const std::string kKey = "Hostile-Test-Link-Key";
// How long a connect request stays outstanding in these tests (the system's own is 10 s).
constexpr auto kAnswerWindow = 2s;
// Sequence numbers of the status requests that hostile senders make: no answer may carry one.
constexpr int kHostileSeq = 900000;

template <typename T>
std::string joined(const std::vector<T>& items) {
  std::ostringstream out;
  for (const auto& item : items) out << item << ' ';
  return out.str();
}

// A connect response whose one link names the vehicle at vehicle_ip; extra members go into
// the link's entry.
std::string connect_response(const std::string& name, const std::string& vehicle_ip,
                             const std::string& extra = "") {
  return R"({"response":"connect","machine_name":")" + name +
         R"(","drivers":[{"type":"Generic","local_id":1,"local_ip":"127.0.0.1","remote_id":1,"remote_ip":")" +
         vehicle_ip + "\"" + extra + "}]}";
}

std::string status_request(int seq) {
  return R"({"request":"status","machine_name":"veh1","remote_id":1,"seq":)" + std::to_string(seq) + "}";
}

bool is_status_answer(const Json::Value& line, int seq) {
  return line["event"] == "rx" && line["msg"]["response"] == "status" && line["msg"]["seq"] == seq;
}

// Runs a command of a simulator and waits until it has been carried out.
void run(Vehicle& sim, const std::string& line) {
  sim.skip_seen();
  sim.command(line);
  const std::string name = line.substr(0, line.find(' '));
  ASSERT_TRUE(
      sim.wait_for([&](const Json::Value& l) { return l["event"] == "done" && l["command"] == name; }, 5s))
      << "the simulator did not carry out: " << line;
}

// A genuine vehicle connected to a ground with a Generic driver on "lo" and, on a second subnet
// (10.78.0.0/24, towards the namespace "far"), a Siyi driver whose unit never answers. Behind the
// far host lies 10.79.0.9, on no subnet of the ground.
class HostileE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_NETNS();
    LogCapture::instance().clear();
    net = std::make_unique<ostrel_test::NetnsFixture>();
    const std::string far = net->add_namespace("far");
    net->add_veth({"", "gnd1", "10.78.0.1/24"}, {far, "eth0", "10.78.0.2/24"});
    net->add_address(far, "lo", "10.79.0.9/32");
    net->ip("", {"route", "replace", "10.79.0.0/24", "via", "10.78.0.2"});

    std::vector<std::string> key_args;
    Json::Value extra(Json::objectValue);
    if (GetParam()) {
      extra["aes_encryption"] = true;
      extra["encryption_key"] = kKey;
      key_args = {"--key", kKey, "--salt", OSTREL_CIPHER_SALT_HEX};
    }
    Json::Value siyi(Json::objectValue);
    siyi["type"] = "Siyi";
    siyi["name"] = "siyi";
    siyi["ip"] = "10.78.0.2";
    master.set_connect_answer_window(kAnswerWindow);
    recorder.attach(master);
    ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver(), siyi}), extra)));
    vehicle = std::make_unique<Vehicle>(dir, "veh1", std::vector<LinkSpec>{{1, "127.0.0.2", "Generic", "127.0.0.1", ""}},
                                        key_args);
    ASSERT_TRUE(vehicle->ready) << vehicle->peer->describe();
    std::vector<std::string> stranger_args = key_args;
    stranger_args.push_back("--no-advertise");
    stranger = std::make_unique<Vehicle>(
        dir, "stranger", std::vector<LinkSpec>{{1, "10.78.0.2", "Generic", "10.78.0.1", ""}}, stranger_args, far);
    ASSERT_TRUE(stranger->ready) << stranger->peer->describe();
    ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
    // The connect request that paired it is no longer outstanding.
    std::this_thread::sleep_for(kAnswerWindow + 500ms);
  }

  void TearDown() override {
    stranger.reset();
    vehicle.reset();
    master.stop();
  }

  // The ground answers a status request of the genuine vehicle (so it has handled every datagram
  // that arrived before it).
  bool answered() {
    const int seq = ++marker_seq;
    vehicle->skip_seen();
    vehicle->command("send 1 " + status_request(seq));
    return vehicle->wait_for([&](const Json::Value& line) { return is_status_answer(line, seq); }, 5s).has_value();
  }

  // What a user of the ground can see.
  std::map<std::string, std::string> look() {
    std::map<std::string, std::string> seen;
    seen["paired"] = joined(master.get_paired_list());
    seen["connected"] = joined(master.get_connected_list());
    std::vector<std::string> advertising;
    for (const auto& name : master.get_pairing_list())
      if (name != "veh1") advertising.push_back(name);
    seen["advertising"] = joined(advertising);
    seen["record"] = json::to_string(master.get_paired_record("veh1"), false);
    seen["autoconnect"] = master.is_autoconnect_enabled_for("veh1") ? "on" : "off";
    seen["file"] = file_text(dir.file("pairing-ostrel.json"));
    seen["backup"] = file_text(dir.file("pairing-ostrel.json.backup"));
    seen["mavlink"] = joined(master.get_active_mavlink_endpoints("veh1"));
    int bandwidth = 0;
    seen["download"] = master.get_best_ip_for_download("veh1", &bandwidth) + " " + std::to_string(bandwidth);
    seen["paths"] = joined(master.get_connected_drivers("veh1"));
    seen["settings"] = master.get_vehicle_connection_settings("veh1");
    std::lock_guard<std::mutex> lock(recorder.mutex);
    seen["connected list changes"] = std::to_string(recorder.connected_list_changes);
    seen["connected callbacks"] = std::to_string(recorder.connected.size());
    return seen;
  }

  TempDir dir;
  std::unique_ptr<ostrel_test::NetnsFixture> net;
  Recorder recorder;
  TestMaster master;
  std::unique_ptr<Vehicle> vehicle;   // the genuine one, 127.0.0.2
  std::unique_ptr<Vehicle> stranger;  // 10.78.0.2 in "far", also speaking as 10.79.0.9
  int marker_seq = 500000;
};

TEST_P(HostileE2E, MessagesThatNobodyAskedForChangeNothing) {
  const std::string forged = "\\n[99:99:99.999] [  error] [ FORGED ]";
  std::string recorded;  // a connect response of the genuine vehicle, as it went over the wire
  struct Row {
    const char* what;
    std::function<void()> send;
    std::string refused = {};      // the refusal line, naming the source, that the log must show
    std::string forged_line = {};  // the message forges a log line: it must stay inside this one
    std::function<void()> before = {};  // brings the ground into the row's situation
    std::function<void()> after = {};   // and back
    std::string unlogged = {};          // must not reach the log at the library's usual level
  };
  const std::vector<Row> rows = {
      {"another vehicle's connect response from the vehicle's (contacted) address",
       [&] { run(*vehicle, "send 1 " + connect_response("ghost", "127.0.0.2")); },
       "Refused connect response from 127.0.0.2:29360"},
      {"the vehicle's connect response from its address and another port, moving its link",
       [&] {
         run(*vehicle, "send-from 127.0.0.2:40002 " +
                           connect_response("veh1", "127.0.0.66",
                                            R"(,"mavlink_endpoint":"127.0.0.66:14550","download_bandwidth":5000)"));
       },
       "Refused connect response from 127.0.0.2:40002"},
      {"an advertisement naming an address on no subnet of ours",
       [&] {
         run(*vehicle,
             R"(send 1 {"request":"broadcast","machine_name":"reflector","drivers":[{"type":"Generic","remote_ip":"192.0.2.1","remote_id":1}]})");
       },
       ""},
      {"a datagram that forges a log line, with invalid UTF-8",
       [&] { run(*vehicle, "raw-from 127.0.0.9 " + hex_of("garbage\n[99:99:99.999] [  error] [ FORGED ]\xff\xfe" + std::string(1, '\0'))); },
       "Couldn't parse message", "Couldn't parse message"},
      {"a vehicle name that forges a log line, with invalid UTF-8",
       [&] { run(*vehicle, "send-bytes 1 " + hex_of(connect_response("evil" + forged + "\xff", "127.0.0.2"))); },
       "Refused connect message from 127.0.0.2:29360", "Refused connect message"},
      {"a status request and an advertisement from a subnet whose driver is not connected",
       [&] {
         run(*stranger, "send 1 " + status_request(kHostileSeq + 1));
         run(*stranger,
             R"(send 1 {"request":"broadcast","machine_name":"ghost2","drivers":[{"type":"Generic","remote_ip":"10.78.0.2","remote_id":1}]})");
       },
       ""},
      {"an unreadable datagram from a subnet whose driver is not connected (a made-up address)",
       [&] { run(*stranger, "raw 1 " + hex_of("garbage" + std::string(1, '\0'))); }, "", "", {}, {},
       "Couldn't parse message: garbage from 10.78.0.2"},
      {"a status request from an address that no contact and no driver explains",
       [&] { run(*stranger, "send-from 10.79.0.9 " + status_request(kHostileSeq + 2)); }, ""},
      {"the vehicle's connect response from another neighbour while its connect request is outstanding",
       [&] { run(*vehicle, "send-from 127.0.0.9:29360 " + connect_response("veh1", "127.0.0.9")); },
       "Refused connect response from 127.0.0.9:29360", "",
       [&] {
         // A connect request to the vehicle, which keeps silent, so that it stays outstanding.
         master.disconnect_from("veh1");
         ASSERT_TRUE(vehicle->wait_rx("disconnect", 3s));
         run(*vehicle, "silence all");
         const std::size_t log_mark = LogCapture::instance().text().size();
         master.connect_to("veh1");
         ASSERT_TRUE(recorder.wait(
             [&] {
               return LogCapture::instance().text().find("Sending connection request to: veh1", log_mark) !=
                      std::string::npos;
             },
             5s));
       },
       [&] {
         const std::size_t mark = recorder.status_count();
         run(*vehicle, "speak all");
         ASSERT_TRUE(recorder.wait_status(6, "veh1", 10s, mark));
       }},
      {"a recorded connect response replayed after disconnect_from",
       [&] { run(*vehicle, "raw 1 " + recorded); }, "Refused connect response from 127.0.0.2:29360", "",
       [&] {
         // A fresh connection, recorded, and a disconnect while its connect request is recent.
         const std::size_t mark = recorder.status_count();
         master.disconnect_from("veh1");
         ASSERT_TRUE(vehicle->wait_rx("disconnect", 3s));
         vehicle->skip_seen();
         master.connect_to("veh1");
         ASSERT_TRUE(recorder.wait_status(6, "veh1", 10s, mark));
         auto tx = vehicle->wait_for([](const Json::Value& line) { return line["event"] == "tx"; }, 3s);
         ASSERT_TRUE(tx);
         recorded = (*tx)["hex"].asString();
         master.disconnect_from("veh1");
         ASSERT_TRUE(vehicle->wait_rx("disconnect", 3s));
       },
       [&] {
         const std::size_t mark = recorder.status_count();
         master.connect_to("veh1");
         ASSERT_TRUE(recorder.wait_status(6, "veh1", 10s, mark));
       }},
      // Last: its refusals use up the sender's lines for a second.
      {"300 connect responses under new names in a burst from the vehicle's address",
       [&] { run(*vehicle, "send-many 1 300 " + connect_response("fleet-%N", "127.0.0.2")); }, ""},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.before) row.before();
    if (HasFatalFailure()) return;
    const auto seen = look();
    const std::size_t log_start = LogCapture::instance().text().size();
    row.send();
    if (!row.refused.empty()) {
      ASSERT_TRUE(recorder.wait(
          [&] { return LogCapture::instance().text().find(row.refused, log_start) != std::string::npos; }, 5s))
          << "no refusal line \"" << row.refused << "\"";
    }
    if (!row.after) {
      EXPECT_TRUE(answered()) << "the ground stopped answering the genuine vehicle";
    }
    EXPECT_EQ(look(), seen);

    const std::string log = LogCapture::instance().text().substr(log_start);
    EXPECT_LE(lines_of(log).size(), 12u) << log;
    if (!row.unlogged.empty()) {
      EXPECT_EQ(log.find(row.unlogged), std::string::npos) << log;
    }
    if (!row.forged_line.empty()) {
      int holding = 0;
      for (const auto& line : lines_of(log)) {
        if (line.find("FORGED") == std::string::npos) continue;
        ++holding;
        EXPECT_NE(line.find(row.forged_line), std::string::npos) << "a forged line of its own: " << line;
      }
      EXPECT_EQ(holding, 1) << log;
      EXPECT_EQ(log.find('\xff'), std::string::npos) << "an invalid byte reached the log as it came";
    }
    // Answers go to the address that asked: either simulator may have received one.
    for (Vehicle* sim : {vehicle.get(), stranger.get()}) {
      sim->drain(10ms);
      for (const auto& line : sim->lines)
        EXPECT_FALSE(line["event"] == "rx" && line["msg"]["seq"].isInt() && line["msg"]["seq"].asInt() > kHostileSeq)
            << "a hostile status request was answered: " << json::to_string(line, false);
    }
    if (row.after) {
      row.after();
      EXPECT_TRUE(answered()) << "the ground stopped answering the genuine vehicle";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Link, HostileE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Encrypted" : "Plain"; });

// The ground's connect requests to a vehicle that keeps silent stay unanswered; then an answer
// comes from the vehicle's own address and port, as the vehicle sends it late or as a host that
// holds the vehicle's address (and the link's key) forges it. A request went there, so only the
// case's own rule can refuse the answer: the host withdrew the requests meanwhile (unpair_from,
// disconnect_from), the answer names another vehicle, or the request's window has passed.
class PendingRequestE2E;

struct PendingRequestCase {
  const char* name;
  std::chrono::milliseconds answer_window;
  std::chrono::milliseconds connect_pause;
  std::size_t requests;  // connect requests the silent vehicle receives before the host acts
  std::function<void(PendingRequestE2E&)> meanwhile;  // what the host (or time) does next
  std::string answering;                              // the vehicle name that the answer gives
  bool inside_window;             // the answer comes within the window of the newest request
  bool own_answer_after = false;  // the vehicle's own answer is then taken in
};

void PrintTo(const PendingRequestCase& row, std::ostream* out) { *out << row.name; }

bool is_connect_request(const Json::Value& line) {
  return line["event"] == "rx" && line["msg"]["request"] == "connect";
}

class PendingRequestE2E : public ::testing::TestWithParam<std::tuple<PendingRequestCase, bool>> {
 public:
  void SetUp() override {
    OSTREL_REQUIRE_NETNS();
    LogCapture::instance().clear();
    const PendingRequestCase& row = std::get<0>(GetParam());
    std::vector<std::string> key_args;
    Json::Value extra(Json::objectValue);
    if (std::get<1>(GetParam())) {
      extra["aes_encryption"] = true;
      extra["encryption_key"] = kKey;
      key_args = {"--key", kKey, "--salt", OSTREL_CIPHER_SALT_HEX};
    }
    master.set_connect_answer_window(row.answer_window);
    master.set_connect_pause(row.connect_pause);
    master.set_supervision_period(300ms);  // passes close together: several requests in a window
    recorder.attach(master);
    ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}), extra)));
    vehicle = std::make_unique<Vehicle>(
        dir, "veh1", std::vector<LinkSpec>{{1, "127.0.0.2", "Generic", "127.0.0.1", ""}}, key_args);
    ASSERT_TRUE(vehicle->ready) << vehicle->peer->describe();
    ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));

    // Paired; now asked to connect again by a host, while the vehicle keeps silent.
    vehicle->skip_seen();
    master.disconnect_from("veh1");
    ASSERT_TRUE(vehicle->wait_rx("disconnect", 3s));
    run(*vehicle, "silence all");
    master.connect_to("veh1");
    std::size_t received = 0;
    ASSERT_TRUE(vehicle->wait_for(
        [&](const Json::Value& line) { return is_connect_request(line) && ++received >= row.requests; }, 15s))
        << received << " of " << row.requests << " connect requests reached the vehicle";
  }

  void TearDown() override {
    vehicle.reset();
    master.stop();
  }

  // A connect response from the vehicle's link (send-bytes goes out from a silent link too).
  void answer(const std::string& name) {
    run(*vehicle, "send-bytes 1 " + hex_of(connect_response(name, "127.0.0.2")));
  }

  // Seconds from the newest connect request that reached the vehicle to the last answer it sent,
  // by the simulator's clock (the ground notes a request before it goes out).
  std::optional<double> answer_age() const {
    std::optional<double> newest, requested, sent;
    for (const auto& line : vehicle->lines) {
      if (is_connect_request(line)) newest = line["t"].asDouble();
      if (line["event"] == "done" && line["command"] == "send-bytes") {
        sent = line["t"].asDouble();
        requested = newest;
      }
    }
    if (!sent || !requested) return std::nullopt;
    return *sent - *requested;
  }

  // What a user of the ground can see.
  std::map<std::string, std::string> look() {
    std::map<std::string, std::string> seen;
    seen["paired"] = joined(master.get_paired_list());
    seen["connected"] = joined(master.get_connected_list());
    seen["autoconnect"] = master.is_autoconnect_enabled_for("veh1") ? "on" : "off";
    seen["file"] = file_text(dir.file("pairing-ostrel.json"));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    std::size_t connected_reports = 0;
    for (const auto& event : recorder.statuses)
      if (event.status == 6) ++connected_reports;
    seen["status 6"] = std::to_string(connected_reports);
    seen["connected callbacks"] = std::to_string(recorder.connected.size());
    seen["connected list changes"] = std::to_string(recorder.connected_list_changes);
    seen["paired list changes"] = std::to_string(recorder.paired_list_changes);
    return seen;
  }

  TempDir dir;
  Recorder recorder;
  TestMaster master;
  std::unique_ptr<Vehicle> vehicle;
};

constexpr auto kLongWindow = 30s;
constexpr auto kShortWindow = 1s;

const PendingRequestCase kPendingRequestCases[] = {
    {"UnpairedMeanwhile", kLongWindow, 500ms, 1,
     [](PendingRequestE2E& test) {
       test.master.unpair_from("veh1");
       ASSERT_FALSE(test.master.is_paired("veh1"));
     },
     "veh1", true},
    {"DisconnectedMeanwhile", kLongWindow, 500ms, 2,
     [](PendingRequestE2E& test) {
       // It answers the first of them late, the others later still: the host disconnects it between.
       const std::size_t mark = test.recorder.status_count();
       test.answer("veh1");
       ASSERT_TRUE(test.recorder.wait_status(6, "veh1", 5s, mark)) << "its first answer was not taken in";
       test.vehicle->skip_seen();
       test.master.disconnect_from("veh1");
       ASSERT_TRUE(test.vehicle->wait_rx("disconnect", 3s));
     },
     "veh1", true},
    {"UnderAnotherName", kLongWindow, 500ms, 1, {}, "ghost", true, true},
    // The pause after the request holds back the next pass, so no newer request is outstanding.
    {"AfterItsWindow", kShortWindow, 4s, 1,
     [](PendingRequestE2E&) { std::this_thread::sleep_for(kShortWindow + 500ms); }, "veh1", false},
};

TEST_P(PendingRequestE2E, AnswerFromTheVehiclesAddressChangesNothing) {
  const PendingRequestCase& row = std::get<0>(GetParam());
  if (row.meanwhile) row.meanwhile(*this);
  if (HasFatalFailure()) return;
  const auto seen = look();
  const std::size_t log_start = LogCapture::instance().text().size();
  answer(row.answering);
  const auto age = answer_age();
  ASSERT_TRUE(age) << "no connect request reached the vehicle before its answer";
  const double window = std::chrono::duration<double>(row.answer_window).count();
  if (row.inside_window)
    EXPECT_LT(*age, window) << "the answer came after the window of every request";
  else
    EXPECT_GT(*age, window) << "a request was still inside its window when the answer came";

  const std::string refused = "Refused connect response from 127.0.0.2:29360 for \"" + row.answering + "\"";
  EXPECT_TRUE(ostrel_test::eventually(
      [&] { return LogCapture::instance().text().find(refused, log_start) != std::string::npos; }, 5s))
      << "no refusal line \"" << refused << "\"";
  EXPECT_EQ(look(), seen);

  if (row.own_answer_after) {
    const std::size_t mark = recorder.status_count();
    answer("veh1");
    EXPECT_TRUE(recorder.wait_status(6, "veh1", 5s, mark)) << "the vehicle's own answer was not taken in";
  }
}

INSTANTIATE_TEST_SUITE_P(Answer, PendingRequestE2E,
                         ::testing::Combine(::testing::ValuesIn(kPendingRequestCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<PendingRequestCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Encrypted" : "Plain");
                         });

// The status round trip as the vehicle sees it: from its send to the answer, in milliseconds.
std::optional<double> round_trip(Vehicle& vehicle, int seq) {
  vehicle.skip_seen();
  vehicle.command("send 1 " + status_request(seq));
  auto sent = vehicle.wait_for([](const Json::Value& line) { return line["event"] == "done"; }, 5s);
  auto answer = vehicle.wait_for([&](const Json::Value& line) { return is_status_answer(line, seq); }, 5s);
  if (!sent || !answer) return std::nullopt;
  return 1000.0 * ((*answer)["t"].asDouble() - (*sent)["t"].asDouble());
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

TEST(FloodE2E, GenuineVehicleStaysConnectedThroughTenSecondsOfBadDatagrams) {
  OSTREL_REQUIRE_NETNS();
  LogCapture::instance().clear();
  TempDir dir;
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}))));
  Vehicle vehicle(dir, "veh1", {LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}});
  ASSERT_TRUE(vehicle.ready) << vehicle.peer->describe();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  int seq = 700000;

  std::vector<double> quiet;
  for (int i = 0; i < 20; ++i) {
    auto rtt = round_trip(vehicle, ++seq);
    ASSERT_TRUE(rtt) << "no answer before the flood";
    quiet.push_back(*rtt);
  }

  // 1000 datagrams a second for 10 s from 127.0.0.9 (on the driver's subnet), none of them a message.
  const int flood_socket = ostrel_test::bind_udp("127.0.0.9", 0);
  ASSERT_GE(flood_socket, 0);
  sockaddr_in ground{};
  ground.sin_family = AF_INET;
  ground.sin_port = htons(29350);
  ground.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::size_t mark = recorder.status_count();
  const std::size_t log_start = LogCapture::instance().text().size();
  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0};
  std::thread flood([&] {
    auto next = Clock::now();
    for (int tick = 0; tick < 1000; ++tick) {
      for (int i = 0; i < 10; ++i) {
        const std::string junk = "{\"request\":\"status\" junk " + std::to_string(sent.load()) + std::string(1, '\0');
        if (::sendto(flood_socket, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&ground),
                     sizeof ground) == static_cast<ssize_t>(junk.size()))
          ++sent;
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    flooding = false;
  });
  const auto flood_start = Clock::now();
  std::vector<double> loud;
  int unanswered = 0;
  while (flooding) {
    if (auto rtt = round_trip(vehicle, ++seq))
      loud.push_back(*rtt);
    else
      ++unanswered;
    std::this_thread::sleep_for(200ms);
  }
  flood.join();
  const double flood_seconds = seconds_between(flood_start, Clock::now());
  ::close(flood_socket);
  EXPECT_TRUE(round_trip(vehicle, ++seq)) << "no answer after the flood";
  const std::string log = LogCapture::instance().text().substr(log_start);
  const std::size_t lines = lines_of(log).size();

  std::printf(
      "[ figure ] flood of %d bad datagrams in %.1f s from another address: %zu log lines; status round "
      "trip median %.2f ms without the flood, %.2f ms during it (%zu answered, %d unanswered)\n",
      sent.load(), flood_seconds, lines, median(quiet), median(loud), loud.size(), unanswered);
  EXPECT_GE(sent.load(), 9000);
  EXPECT_EQ(unanswered, 0);
  // A few lines a second and one count of the rest: nothing near one line per datagram.
  EXPECT_LE(lines, 150u) << log.substr(0, 4000);
  EXPECT_NE(log.find("more refused datagrams from 127.0.0.9"), std::string::npos);
  EXPECT_TRUE(master.is_connected("veh1"));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_FALSE(recorder.find(7, "veh1", mark)) << "the genuine vehicle was lost during the flood";
}

}  // namespace
}  // namespace e2e
