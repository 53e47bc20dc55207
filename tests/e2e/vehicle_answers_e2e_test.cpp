// What a vehicle's answer leaves behind. A connect response nesting deep, or one whose record
// would be large, is refused before anything is stored, so the pairing file always loads and
// keeps every pairing made before it; an address that is not a strict dotted quad served by an
// interface of ours is kept nowhere and answered by no query; members of the wrong kind stay out
// of the record, which then reconnects after a restart as any other; advertisements of a
// thousand forged sources stay inside the log budget; and secrets under names in other cases
// never reach a log line.
//
// Each answer here is taken as the answer to a request that went to the vehicle: the simulated
// vehicle answers late (--answer-delay), and the test answers first from the vehicle's address
// (the source port is not compared).

#include <sys/resource.h>

#include <cmath>
#include <map>
#include <sstream>

#include "e2e/vehicle_fixture.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/udp.h"

namespace e2e {
namespace {

using ostrel_test::file_text;
using ostrel_test::lines_of;

// A message (and its NUL) from a socket bound to ip, in datagrams of at most 8000 bytes.
bool send_from(const std::string& ip, const std::string& text) {
  return ostrel_test::send_udp_from(ip, 29350, text + std::string(1, '\0'), 8000);
}

std::string nested(std::size_t arrays, const std::string& inner = "1") {
  return std::string(arrays, '[') + inner + std::string(arrays, ']');
}

// A connect response of the vehicle at ip for the ground driver 1; entry_extra goes into its
// driver entry, extra after it.
std::string connect_response(const std::string& name, const std::string& ip,
                             const std::string& entry_extra = "", const std::string& extra = "") {
  return R"({"response":"connect","machine_name":")" + name +
         R"(","drivers":[{"type":"Generic","local_id":1,"local_ip":"127.0.0.1","remote_id":1,"remote_ip":")" +
         ip + "\"" + entry_extra + "}]" + extra + "}";
}

long peak_memory_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

template <typename T>
std::string joined(const std::vector<T>& items) {
  std::ostringstream out;
  for (const auto& item : items) out << item << ' ';
  return out.str();
}

class VehicleAnswersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_NETNS();
    LogCapture::instance().clear();
  }
  void TearDown() override {
    vehicles.clear();
    if (master) master->stop();
  }

  // A master on a Generic driver on "lo" (autopair on) and its recorder, anew.
  void start_master(const std::string& loglevel = "info") {
    if (master) master->stop();
    master = std::make_unique<TestMaster>();
    recorder = std::make_unique<Recorder>();
    recorder->attach(*master);
    Json::Value extra(Json::objectValue);
    extra["loglevel"] = loglevel;
    ASSERT_TRUE(master->init(ground_config(*dir, array_of({generic_driver()}), extra)));
  }

  Vehicle& start_vehicle(const std::string& name, const std::string& ip,
                         const std::vector<std::string>& args = {}) {
    vehicles[name] = std::make_unique<Vehicle>(
        *dir, name, std::vector<LinkSpec>{{1, ip, "Generic", "127.0.0.1", ""}}, args);
    EXPECT_TRUE(vehicles[name]->ready) << vehicles[name]->peer->describe();
    return *vehicles[name];
  }

  // Starts a vehicle that answers 3 s late and answers its first connect request with text from
  // its address first; waits for the line that tells what became of it.
  void answer_first(const std::string& name, const std::string& ip, const std::string& text,
                    const std::string& awaited, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {"--answer-delay", "3"};
    all.insert(all.end(), args.begin(), args.end());
    Vehicle& vehicle = start_vehicle(name, ip, all);
    ASSERT_TRUE(vehicle.wait_rx("connect", 15s)) << name << " got no connect request";
    const std::size_t log_start = LogCapture::instance().text().size();
    ASSERT_TRUE(send_from(ip, text));
    ASSERT_TRUE(ostrel_test::eventually(
        [&] { return LogCapture::instance().text().find(awaited, log_start) != std::string::npos; }, 5s))
        << "no line \"" << awaited << "\"";
  }

  // The record of the vehicle as the pairing file holds it (null when it holds none).
  Json::Value record_in_file(const std::string& name) {
    const auto file = json::parse(file_text(dir->file("pairing-ostrel.json")));
    if (!file) return Json::Value();
    for (const auto& record : *file)
      if (record["machine_name"] == name) return record;
    return Json::Value();
  }

  // A disconnect and a connect, each seen by the vehicle, then a status answer to it.
  void expect_reconnects(Vehicle& vehicle, const std::string& name) {
    vehicle.skip_seen();
    master->disconnect_from(name);
    EXPECT_TRUE(vehicle.wait_rx("disconnect", 3s)) << "the vehicle got no disconnect request";
    const std::size_t mark = recorder->status_count();
    vehicle.skip_seen();
    master->connect_to(name);
    ASSERT_TRUE(recorder->wait_status(6, name, 15s, mark)) << "no status 6 after connect_to";
    EXPECT_TRUE(vehicle.wait_for(
        [](const Json::Value& line) { return line["event"] == "rx" && line["msg"]["response"] == "status"; },
        5s))
        << "the vehicle got no status answer";
  }

  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::unique_ptr<Recorder> recorder;
  std::unique_ptr<TestMaster> master;
  std::map<std::string, std::unique_ptr<Vehicle>> vehicles;
};

TEST_F(VehicleAnswersE2E, DeepOrLargeAnswersAreRefusedAndEveryPairingLoadsAfterARestart) {
  start_master();
  start_vehicle("veh0", "127.0.0.2");
  ASSERT_TRUE(recorder->wait_status(6, "veh0", 15s));

  // 30 members nested 990 deep: about 60 KB, sent in pieces.
  std::string thirty_deep;
  for (int i = 0; i < 30; ++i) thirty_deep += ",\"deep" + std::to_string(i) + "\":" + nested(990);
  // 2800 short members: 59 KB as sent, over 64 KB as the pairing file writes it.
  std::string many = ",\"notes\":{";
  for (int i = 0; i < 2800; ++i)
    many += (i ? ",\"n" : "\"n") + std::to_string(10000 + i) + "\":\"xxxxxxxxxx\"";
  many += "}";
  const std::string deep = "nests deeper than 16 levels";
  const std::string large = "its record would take";
  struct Row {
    const char* what;
    std::string name;
    std::string ip;
    std::string extra;
    const std::string& refusal;
  };
  const std::vector<Row> rows = {
      {"a member nested 998 deep", "veh1", "127.0.0.3", ",\"deep\":" + nested(998), deep},
      {"30 members nested 990 deep", "veh2", "127.0.0.4", thirty_deep, deep},
      {"30 members nested 990 deep, a second vehicle", "veh3", "127.0.0.5", thirty_deep, deep},
      {"30 members nested 990 deep, a third vehicle", "veh4", "127.0.0.6", thirty_deep, deep},
      {"a record of more than 64 KB", "veh5", "127.0.0.7", many, large},
  };
  const long memory_before = peak_memory_kb();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string text = connect_response(row.name, row.ip, "", row.extra);
    ASSERT_LT(text.size(), 64u * 1024);
    answer_first(
        row.name, row.ip, text,
        (&row.refusal == &deep ? "Refused message from " : "Refused connect response from ") + row.ip + ":");
    EXPECT_NE(LogCapture::instance().text().find(row.refusal), std::string::npos);
    // The vehicle's own answer, which came after, is taken in.
    EXPECT_TRUE(recorder->wait_status(6, row.name, 10s)) << row.name << " was not paired by its own answer";
  }
  const long memory_growth_mb = (peak_memory_kb() - memory_before) / 1024;
  const std::size_t file_size = file_text(dir->file("pairing-ostrel.json")).size();
  std::printf("[ figure ] pairing file %zu bytes, peak memory grew by %ld MB\n", file_size, memory_growth_mb);
  EXPECT_LT(file_size, 1024u * 1024);
  EXPECT_LT(memory_growth_mb, 64);
  for (const auto& row : rows) {
    const Json::Value record = record_in_file(row.name);
    ASSERT_TRUE(record.isObject()) << row.name;
    EXPECT_FALSE(record.isMember("deep") || record.isMember("deep0") || record.isMember("notes")) << row.name;
  }

  // A restart: the file parses and holds every pairing, and the first vehicle comes back.
  start_master();
  EXPECT_TRUE(json::parse(file_text(dir->file("pairing-ostrel.json"))).has_value());
  EXPECT_EQ(joined(master->get_paired_list()), "veh0 veh1 veh2 veh3 veh4 veh5 ");
  EXPECT_TRUE(recorder->wait_status(6, "veh0", 15s)) << "veh0 did not reconnect after the restart";
}

// Texts that a host might resolve, or read as an interface, as a link's "remote_ip" and as the
// host of its "mavlink_endpoint" (the simulated vehicle names them in every answer), and values
// that are no text at all (in one answer): none is stored or answered, and the vehicle keeps
// being reached at its own address.
TEST_F(VehicleAnswersE2E, TextsThatAreNoServedAddressAreNeitherStoredNorAnswered) {
  struct Row {
    const char* what;
    std::string named;         // --named-address of the vehicle
    std::string remote_value;  // else: a JSON value as "remote_ip" in its first answer
  };
  const std::vector<Row> rows = {
      {"an interface name", "lo", ""},
      {"the first part of an address", "127", ""},
      {"an address with more after it", "127.0.0.2.evil", ""},
      {"an address after a blank", " 127.0.0.2", ""},
      {"a host name", "127.attacker.example", ""},
      {"an address, an at sign and another address", "127.0.0.1@192.0.2.1", ""},
      {"a number", "", "2130706434"},
      {"an array of an address", "", R"(["127.0.0.2"])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row from scratch: no vehicle, no pairing file.
    vehicles.clear();
    if (master) master->stop();
    dir = std::make_unique<TempDir>();
    start_master();
    const std::string name = "veh1";
    if (!row.named.empty()) {
      start_vehicle(name, "127.0.0.2", {"--named-address", row.named});
      ASSERT_TRUE(recorder->wait_status(6, name, 15s));
    } else {
      // From the first answer on, the ground has its own idea of the vehicle's address.
      answer_first(name, "127.0.0.2",
                   R"({"response":"connect","machine_name":"veh1","drivers":[{"type":"Generic","local_id":1,)"
                   R"("local_ip":"127.0.0.1","remote_id":1,"remote_ip":)" +
                       row.remote_value + R"(,"mavlink_endpoint":)" + row.remote_value + "}]}",
                   "Received connect response from 127.0.0.2:");
      ASSERT_TRUE(recorder->wait_status(6, name, 10s));
    }
    Vehicle& vehicle = *vehicles[name];
    expect_reconnects(vehicle, name);

    const Json::Value record = master->get_paired_record(name);
    const Json::Value stored = record_in_file(name);
    for (const Json::Value* held : {&record, &stored}) {
      ASSERT_TRUE((*held)["drivers"].isArray());
      for (const auto& entry : (*held)["drivers"]) {
        EXPECT_EQ(entry["remote_ip"], Json::Value("127.0.0.2")) << json::to_string(entry, false);
        if (entry.isMember("mavlink_endpoint")) {
          EXPECT_EQ(entry["mavlink_endpoint"].asString().rfind("127.0.0.1:", 0), 0u)
              << json::to_string(entry, false);
        }
      }
    }
    const std::string file = file_text(dir->file("pairing-ostrel.json"));
    if (!row.named.empty()) {
      EXPECT_EQ(file.find("\"" + row.named + "\""), std::string::npos) << file;
      EXPECT_EQ(file.find("\"" + row.named + ":"), std::string::npos) << file;
    } else {
      EXPECT_EQ(file.find("2130706434"), std::string::npos) << file;
    }
    int bandwidth = 0;
    EXPECT_EQ(master->get_best_ip_for_download(name, &bandwidth), "127.0.0.2");
    std::optional<unsigned> driver = 1u;
    int jitter = 0;
    std::string interface_name;
    EXPECT_EQ(master->get_best_ip_for_streaming(name, driver, jitter, interface_name), "127.0.0.2");
    for (const auto& endpoint : master->get_active_mavlink_endpoints(name))
      EXPECT_EQ(endpoint.rfind("127.0.0.1:", 0), 0u) << endpoint;
  }
}

// An advertisement is a vehicle's message too: a link it names at a text that is no address is
// no link of ours, so the advertisement is not listed and nothing goes there.
TEST_F(VehicleAnswersE2E, AdvertisedLinkAtATextThatIsNoAddressIsNotListed) {
  start_master();
  ASSERT_TRUE(recorder->wait_status(101, "1", 10s));
  // The first configuration pass empties the list when it ends: what came before would vanish
  // whatever it held, so the advertisements go after it.
  ASSERT_TRUE(ostrel_test::eventually(
      [&] { return LogCapture::instance().text().find("M_CONFIG_CONNECT -> M_IDLE") != std::string::npos; },
      10s));
  for (const std::string named : {"lo", "127", "127.0.0.9.evil"})
    ASSERT_TRUE(send_from(
        "127.0.0.9",
        R"({"request":"broadcast","machine_name":"reflector","drivers":[{"type":"Generic","remote_ip":")" +
            named + R"(","remote_id":1}]})"));
  // A genuine advertisement after them, sent again as a vehicle does: when it is listed, they
  // have been handled.
  ASSERT_TRUE(ostrel_test::eventually(
      [&] {
        if (!send_from(
                "127.0.0.10",
                R"({"request":"broadcast","machine_name":"marker","drivers":[{"type":"Generic","remote_ip":"127.0.0.10","remote_id":1}]})"))
          return false;
        std::this_thread::sleep_for(100ms);
        const auto listed = master->get_pairing_list();
        return std::find(listed.begin(), listed.end(), "marker") != listed.end();
      },
      5s));
  const auto listed = master->get_pairing_list();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "reflector"), listed.end()) << joined(listed);
}

// Members of the wrong kind in a connect response's entry are dropped from the record as from
// the driver settings: after a restart the record finds its driver again and the vehicle is
// connected without advertising.
TEST_F(VehicleAnswersE2E, WrongKindsStayOutOfTheRecordWhichReconnectsAfterARestart) {
  start_master();
  answer_first(
      "veh1", "127.0.0.2",
      R"({"response":"connect","machine_name":"veh1","drivers":[{"type":5,"local_id":1,"local_ip":"127.0.0.1",)"
      R"("remote_id":1,"remote_ip":2130706434,"download_bandwidth":"lots"}]})",
      "Received connect response from 127.0.0.2:");
  ASSERT_TRUE(recorder->wait_status(6, "veh1", 10s));
  vehicles.clear();  // before its own answer, which would repair the record

  const Json::Value record = record_in_file("veh1");
  ASSERT_TRUE(record["drivers"].isArray());
  ASSERT_EQ(record["drivers"].size(), 1u) << json::to_string(record, false);
  const Json::Value& entry = record["drivers"][0];
  EXPECT_EQ(entry["type"], Json::Value("Generic")) << json::to_string(record, false);
  EXPECT_EQ(entry["remote_ip"], Json::Value("127.0.0.2"));
  EXPECT_FALSE(entry.isMember("download_bandwidth")) << json::to_string(record, false);

  start_master();
  const std::size_t log_start = LogCapture::instance().text().size();
  start_vehicle("veh1", "127.0.0.2", {"--no-advertise"});
  EXPECT_TRUE(recorder->wait_status(6, "veh1", 15s)) << "the record did not reconnect";
  EXPECT_EQ(LogCapture::instance().text().find("Couldn't associate driver to config", log_start),
            std::string::npos);
}

// A thousand forged sources on our subnet advertise a name each, once a second for 10 s, with
// autopair on: every line that their datagrams cause shares one budget, so the log grows by
// about 60 lines a second at most (the budget's 50 and the state machine's passes).
TEST_F(VehicleAnswersE2E, AThousandAdvertisingSourcesStayInsideTheLogBudget) {
  start_master();
  ASSERT_TRUE(recorder->wait_status(101, "1", 10s));
  constexpr int kSources = 1000;
  constexpr int kSeconds = 10;
  const std::size_t log_start = LogCapture::instance().text().size();
  const auto start = Clock::now();
  int sent = 0;
  for (int second = 0; second < kSeconds; ++second) {
    for (int i = 0; i < kSources; ++i) {
      const std::string ip = "127.3." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
      if (send_from(ip, R"({"request":"broadcast","machine_name":"flood-)" + std::to_string(i) +
                            R"(","drivers":[{"type":"Generic","remote_ip":")" + ip + R"(","remote_id":1}]})"))
        ++sent;
      if (i % 50 == 49)
        std::this_thread::sleep_until(start + std::chrono::seconds(second) +
                                      std::chrono::microseconds(1000000LL * (i + 1) / kSources));
    }
  }
  const double seconds = seconds_between(start, Clock::now());
  const std::string log = LogCapture::instance().text().substr(log_start);
  const std::size_t lines = lines_of(log).size();
  std::printf("[ figure ] %d advertisements from %d addresses in %.1f s: %zu log lines (%.0f a second)\n",
              sent, kSources, seconds, lines, lines / seconds);
  EXPECT_GE(sent, kSources * kSeconds * 9 / 10);
  EXPECT_LE(static_cast<double>(lines), 60.0 * (std::ceil(seconds) + 1)) << log.substr(0, 4000);
}

// A vehicle chooses the case of its member names: its secrets are masked under any of them,
// in every line, at every level.
TEST_F(VehicleAnswersE2E, SecretsUnderNamesInAnyCaseNeverReachTheLog) {
  const std::vector<std::string> secrets = {"pw-Secret-9187", "key-Secret-7261", "tok-Secret-5533"};
  start_master("trace");
  answer_first(
      "veh1", "127.0.0.2",
      connect_response("veh1", "127.0.0.2",
                       R"(,"Password":")" + secrets[0] + R"(","ENCRYPTION_KEY":")" + secrets[1] + "\"",
                       R"(,"Token":")" + secrets[2] + "\""),
      "Received connect response from 127.0.0.2:");
  ASSERT_TRUE(recorder->wait_status(6, "veh1", 10s));
  ASSERT_TRUE(send_from(
      "127.0.0.9",
      R"({"request":"broadcast","machine_name":"veh9","drivers":[{"type":"Generic","remote_ip":"127.0.0.9","remote_id":1,"PassWord":")" +
          secrets[0] + R"("}]})"));
  ASSERT_TRUE(send_from("127.0.0.9", R"({"request":"broadcast","PASSWORD":")" + secrets[0] + "\""));
  ASSERT_TRUE(recorder->wait(
      [&] { return LogCapture::instance().text().find("Couldn't parse message") != std::string::npos; }, 5s));
  // The record is read back (and logged) at the next start.
  start_master("trace");
  ASSERT_NE(LogCapture::instance().text().find("Read pairing config"), std::string::npos);
  const std::string log = LogCapture::instance().text();
  for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace e2e
