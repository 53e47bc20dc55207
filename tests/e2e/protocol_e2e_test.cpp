// What a vehicle (or anyone on its subnet) can send: malformed datagrams never take the ground
// down, an unsolicited connect response makes no pairing, and with encryption on the link runs
// through the independent Python cipher.

#include <fstream>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "e2e/vehicle_fixture.h"
#include "support/bytes.h"

namespace e2e {
namespace {

using ostrel_test::hex_of;

// Appends one real zero byte. Adding the literal "\0" to a string would append nothing, because a
// C string ends at its first NUL, so the byte is built with a count and a character.
std::string with_nul(const std::string& text) { return text + std::string(1, '\0'); }

class ProtocolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_NETNS();
    // The captured log is one object shared by the whole process. The tests below search it for
    // lines that must or must not be there, so text left by an earlier test would decide their
    // result.
    LogCapture::instance().clear();
  }

  // Waits for the master's next status response to the vehicle.
  bool answered(Vehicle& vehicle, std::chrono::milliseconds timeout = 4s) {
    // Lines that have already arrived are read and passed over first. Otherwise a status response
    // from before the call could satisfy the wait and hide a ground that has stopped answering.
    vehicle.drain(10ms);
    vehicle.skip_seen();
    return vehicle
        .wait_for(
            [](const Json::Value& line) {
              return line["event"] == "rx" && line["msg"]["response"] == "status";
            },
            timeout)
        .has_value();
  }

  // As a fixture member it outlives the master and the vehicle, which are locals of each test body
  // and use files in it.
  TempDir dir;
};

// The vehicle is connected first, then sends one bad datagram at a time and must receive a new
// status response after each one. The connected and paired lists at the end show that no case
// dropped veh1 or added another name.
TEST_F(ProtocolE2E, MalformedDatagramsAreDroppedAndTheGroundKeepsAnswering) {
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}))));
  Vehicle vehicle(dir, "veh1", {LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}});
  ASSERT_TRUE(vehicle.ready) << vehicle.peer->describe();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  // Shows that status responses flow before anything malformed is sent, so a failure in the loop
  // can be put down to the case named there.
  ASSERT_TRUE(answered(vehicle));

  struct Case {
    const char* what;
    // A std::string rather than a char pointer, because the length has to include the NUL at the
    // end.
    std::string bytes;
  };
  // Except for the piece without a final NUL, each entry is a complete message, so its content is
  // what gets refused and not its framing. The long entry is 9999 letters plus the NUL, 10000
  // bytes in all. Several entries are valid JSON with one field of the wrong type or range, which
  // gets them past the parser and on to the code that reads the fields.
  const std::vector<Case> cases = {
      {"not JSON", with_nul("{not json")},
      {"an array", with_nul("[1,2,3]")},
      {"a number", with_nul("5")},
      {"a string", with_nul("\"veh1\"")},
      {"no final NUL (a piece held back)", R"({"request":"status","machine_name":"veh1")"},
      {"10000 bytes", std::string(9999, 'a') + std::string(1, '\0')},
      {"deep nesting", with_nul(std::string(3000, '['))},
      {"drivers not an array",
       with_nul(R"({"request":"status","machine_name":"veh1","remote_id":1,"drivers":5})")},
      {"a driver entry not an object",
       with_nul(R"({"request":"status","machine_name":"veh1","remote_id":1,"drivers":[5,"x",null]})")},
      {"negative remote_id", with_nul(R"({"request":"status","machine_name":"veh1","remote_id":-1})")},
      {"text remote_id", with_nul(R"({"request":"status","machine_name":"veh1","remote_id":"1"})")},
      {"huge remote_id", with_nul(R"({"request":"status","machine_name":"veh1","remote_id":1e300})")},
      {"machine_name a number",
       with_nul(R"({"request":"broadcast","machine_name":5,"drivers":[{"type":"Generic"}]})")},
      {"machine_name empty",
       with_nul(R"({"request":"broadcast","machine_name":"","drivers":[{"type":"Generic"}]})")},
      {"machine_name an object", with_nul(R"({"request":"status","machine_name":{"a":1},"remote_id":1})")},
      {"connect with a negative local_id",
       with_nul(
           R"({"response":"connect","machine_name":"veh1","drivers":[{"local_id":-3,"remote_ip":"127.0.0.2"}]})")},
      {"advertisement with typed garbage",
       with_nul(
           R"({"request":"broadcast","machine_name":"veh2","drivers":[{"type":7,"remote_ip":[1],"local_ip":{}}]})")},
      {"request an object", with_nul(R"({"request":{"a":1},"machine_name":"veh1"})")},
      {"unknown kind", with_nul(R"({"request":"dance","machine_name":"veh1"})")},
  };
  for (const auto& c : cases) {
    // The bytes travel inside a text command to the vehicle process, so they are sent as hex. A
    // NUL or a quote in the message then cannot disturb the command itself.
    vehicle.command("raw 1 " + hex_of(c.bytes));
    EXPECT_TRUE(answered(vehicle)) << "no status answer after: " << c.what;
  }

  // A message split over two datagrams is joined and answered.
  const std::string split = R"({"request":"status","machine_name":"veh1","remote_id":1,"seq":4242})";
  // The first 20 characters are {"request":"status", and the rest starts at "machine_name", so
  // neither half is valid JSON alone. Only the second half ends in a NUL. The seq 4242 tells this
  // answer apart from those to the vehicle's other status requests.
  vehicle.command("raw 1 " + hex_of(split.substr(0, 20)));
  vehicle.command("raw 1 " + hex_of(with_nul(split.substr(20))));
  EXPECT_TRUE(vehicle.wait_for(
      [](const Json::Value& line) {
        return line["event"] == "rx" && line["msg"]["response"] == "status" && line["msg"]["seq"] == 4242;
      },
      4s))
      << "the split status request was not answered";

  // Code 7 reports a lost vehicle, so its absence means the connection lasted through all the
  // cases without a drop and reconnect. The lock covers the search of the recorded statuses.
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_FALSE(recorder.find(7, "veh1"));
  EXPECT_EQ(master.get_connected_list(), std::vector<std::string>{"veh1"});
  EXPECT_EQ(master.get_paired_list(), std::vector<std::string>{"veh1"});
}

TEST_F(ProtocolE2E, UnsolicitedConnectResponseMakesNoPairing) {
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}))));
  // On the driver's subnet, but nobody sent it a connect request.
  Vehicle vehicle(dir, "intruder", {LinkSpec{1, "127.0.0.5", "Generic", "127.0.0.1", ""}},
                  {"--no-advertise"});
  ASSERT_TRUE(vehicle.ready) << vehicle.peer->describe();
  // Code 101 carries the ground driver's id as text. Waiting for it makes sure the link is up, so
  // the response below meets a working driver.
  ASSERT_TRUE(recorder.wait_status(101, "1", 5s));

  // The response names the real ground driver 1 and gives it the name "evil". If its settings were
  // merged, driver_name(1) would no longer be "lo-link", which is checked below.
  const std::string response =
      R"({"response":"connect","machine_name":"intruder","drivers":[{"type":"Generic","local_id":1,)"
      R"("local_ip":"127.0.0.1","remote_id":1,"remote_ip":"127.0.0.5","name":"evil"}]})";
  vehicle.command("send 1 " + response);
  vehicle.command("send-from 127.0.0.9 " + response);
  // The vehicle process reports the second command once it has handled it. Nothing signals that a
  // response was ignored, so the test then has to let a fixed time pass before it looks.
  ASSERT_TRUE(vehicle.wait_for([](const Json::Value& line) { return line["command"] == "send-from"; }, 3s));
  std::this_thread::sleep_for(1500ms);

  EXPECT_TRUE(master.get_paired_list().empty());
  EXPECT_TRUE(master.get_connected_list().empty());
  EXPECT_EQ(master.driver_name(1), "lo-link");
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_FALSE(recorder.find(6, "intruder"));
  // Empty lists alone would also result from a response that never arrived. This line in the log
  // proves that the ground received it and refused it.
  EXPECT_NE(LogCapture::instance().text().find("Refused connect response from 127.0.0.5"), std::string::npos);
}

TEST_F(ProtocolE2E, StatusAnswerGoesToEveryConnectedVehicleWithThatLinkId) {
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}))));
  Vehicle first(dir, "veh1", {LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}});
  ASSERT_TRUE(first.ready) << first.peer->describe();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s));
  // The second vehicle has its own address but the same link id and the same ground address as the
  // first, which is the overlap this test needs.
  Vehicle second(dir, "veh2", {LinkSpec{1, "127.0.0.4", "Generic", "127.0.0.1", ""}});
  ASSERT_TRUE(second.ready) << second.peer->describe();
  ASSERT_TRUE(recorder.wait_status(6, "veh2", 15s));

  // Both records have a link with id 1: one request from veh1 is answered to both.
  first.command(
      R"(send 1 {"request":"status","machine_name":"veh1","remote_id":1,"seq":777777,"timestamp":5})");
  // The unusual seq picks out the answer to the one request sent by hand. Answers to the vehicles'
  // other status requests carry other values and are skipped.
  auto answer_with_seq = [](const Json::Value& line) {
    return line["event"] == "rx" && line["msg"]["response"] == "status" && line["msg"]["seq"] == 777777;
  };
  auto to_first = first.wait_for(answer_with_seq, 4s);
  auto to_second = second.wait_for(answer_with_seq, 4s);
  ASSERT_TRUE(to_first);
  ASSERT_TRUE(to_second);
  // The second vehicle never sent this request, so the timestamp 5 can only have been copied from
  // the first vehicle's message.
  EXPECT_EQ((*to_second)["msg"]["timestamp"], 5);
  EXPECT_EQ((*to_second)["msg"]["local_id"].asInt(), 1);
}

// The ground gets the key through its configuration, the vehicle process gets the same key and the
// salt as arguments. Reaching code 6 needs messages in both directions, so it already shows that
// the two ciphers agree.
TEST_F(ProtocolE2E, EncryptedLinkWithTheIndependentCipher) {
  const std::string secret = "Vehicle-Link-Secret-42";
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  Json::Value extra(Json::objectValue);
  extra["aes_encryption"] = true;
  extra["encryption_key"] = secret;
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}), extra)));
  Vehicle vehicle(dir, "veh1", {LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}},
                  {"--key", secret, "--salt", OSTREL_CIPHER_SALT_HEX});
  ASSERT_TRUE(vehicle.ready) << vehicle.peer->describe();
  ASSERT_TRUE(recorder.wait_status(6, "veh1", 15s)) << "no connection over the encrypted link";
  // The vehicle could decrypt what the ground sent.
  ASSERT_TRUE(answered(vehicle));

  // A plain-text message is not accepted while encryption is on.
  vehicle.command("raw 1 " + hex_of(with_nul(R"({"request":"dance","machine_name":"veh1"})")));
  EXPECT_TRUE(answered(vehicle));
  // The message is well-formed JSON of an unknown kind. Had the ground read it as plain text, it
  // would have logged this line, so the missing line shows that it was dropped before its kind was
  // looked at.
  EXPECT_EQ(LogCapture::instance().text().find("Received unknown message"), std::string::npos);

  // Stopping comes before the checks so that the log and the pairing file are looked at after the
  // ground has finished its work.
  master.stop();
  // Neither the log nor the pairing file shows the key or the records in clear.
  EXPECT_EQ(LogCapture::instance().text().find(secret), std::string::npos) << "the key reached the log";
  std::ifstream in(dir.file("pairing-ostrel.json"));
  std::stringstream file;
  file << in.rdbuf();
  // A missing or empty file would make the search for "veh1" below succeed without proving
  // anything, so this has to hold first.
  ASSERT_FALSE(file.str().empty());
  EXPECT_EQ(file.str().find("veh1"), std::string::npos);
}

}  // namespace
}  // namespace e2e
