// The Connected state's exchange without a network: the request texts, the value cache that
// spares writes, the reply decoding, the failures and the telemetry text.
#include <gtest/gtest.h>

#include "dorvik/src/ps_mpu5/fake_context.h"
#include "dorvik/src/utility/net/tls_test_peers.h"
#include "json_conv.h"
#include "ps_mpu5/state/connected.h"

namespace {

using ps_mpu5::Command;
using ps_mpu5::Settings;
using ps_mpu5::state::Connected;
using ps_mpu5_test::FakeContext;
using ps_mpu5_test::full_reply;

// The exact text of the periodic get, with members in alphabetical order at each level. Six
// variables are empty objects for the radio to fill in. The security mode comes on top of them and
// carries its value even in a get.
constexpr const char* kUpdateGet =
    R"({"command":"get","msgtype":"req","password":"tulmavex","protocol_version":"1.1.0",)"
    R"("token":"q3hdw8pe2vnj6rsl4gat9mocx","username":"factory","variables":{"radio1_bandwidth":{},)"
    R"("radio1_frequency":{},"radio1_tx_power":{},"security_key":{},)"
    R"("security_mode":{"value":"CTR-AES-256+HMAC-SHA-256"},"supply_battery_percent":{},)"
    R"("waverelay_neighbors_json":{}}})";

class ConnectedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel_test::LogCapture::instance();
    // The state is used here without a connect before it, so the fake socket has to be marked open
    // by hand.
    context.socket.open = true;
  }
  // Must stay declared before the state, which is constructed from it: members are built in
  // declaration order.
  FakeContext context;
  Connected connected{context};
};

TEST_F(ConnectedTest, UpdateSendsTheGetOfAllSixVariablesAndReportsTelemetry) {
  // The reply is queued first because handle() writes the request and reads the answer within one
  // call.
  context.socket.replies.push_back({full_reply()});
  ps_mpu5::event::Update update;
  // An empty result means that the state machine stays in Connected.
  EXPECT_EQ(connected.handle(update), std::nullopt);
  ASSERT_EQ(context.socket.written.size(), 1u);
  EXPECT_EQ(context.socket.written[0], kUpdateGet);
  EXPECT_EQ(context.telemetry, std::vector<std::string>{R"({"SNR":23,"battery":87})"});
  EXPECT_EQ(context.statuses, std::vector<int>{CONNECTED});
}

// The responder echoes the key, so the masking is tested in both directions: in the request that
// is sent and in the response that is received.
TEST_F(ConnectedTest, SetOfTheKeyCarriesTheSecurityModeAndIsMaskedInTheLog) {
  context.socket.responder = [](const std::string&) {
    return std::string(R"({"variables":{"security_key":{"value":"Zq8secretKEY771"},)"
                       R"("security_mode":{"value":"CTR-AES-256+HMAC-SHA-256"}}})");
  };
  connected.set_credentials({std::string("admin"), std::string("Pw0rdXyz19")});
  // Settings use the driver's own keys. On the wire "encryption_key" becomes "security_key", and
  // the security mode is added without being asked for.
  Settings settings{{"encryption_key", "Zq8secretKEY771"}};
  ASSERT_TRUE(connected.send_request("set", Command::set, settings));
  ASSERT_EQ(context.socket.written.size(), 1u);
  EXPECT_EQ(
      context.socket.written[0],
      R"({"command":"set","msgtype":"req","password":"Pw0rdXyz19","protocol_version":"1.1.0",)"
      R"("token":"q3hdw8pe2vnj6rsl4gat9mocx","username":"admin","variables":{)"
      R"("security_key":{"value":"Zq8secretKEY771"},"security_mode":{"value":"CTR-AES-256+HMAC-SHA-256"}}})");
  // The list is both input and output: after the call it holds what the radio returned. The
  // security mode in the reply has no setting key and is left out.
  EXPECT_EQ(settings, (Settings{{"encryption_key", "Zq8secretKEY771"}}));

  // Password, token and key are replaced by asterisks in the log, while the user name stays
  // readable.
  const std::string log = ostrel_test::LogCapture::instance().text();
  EXPECT_NE(log.find(R"(Sending 'set' request: {"command":"set","msgtype":"req","password":"********",)"
                     R"("protocol_version":"1.1.0","token":"********","username":"admin","variables":{)"
                     R"("security_key":{"value":"********"},)"),
            std::string::npos)
      << log;
  // This line must exist, or the absence checks below would hold merely because the response was
  // not logged at all.
  EXPECT_NE(log.find("Received 'set' response: "), std::string::npos);
  EXPECT_EQ(log.find("Zq8secretKEY771"), std::string::npos);
  EXPECT_EQ(log.find("Pw0rdXyz19"), std::string::npos);
  EXPECT_EQ(log.find("q3hdw8pe2vnj6rsl4gat9mocx"), std::string::npos);
}

// Follows the cache through its life: filled by a get, compared with by each set, changed by the
// radio's answer to a set, and changed back by a later get.
TEST_F(ConnectedTest, SetOfTheValuesLastReadSendsNothing) {
  context.socket.replies.push_back({full_reply()});
  ps_mpu5::event::Update update;
  connected.handle(update);
  // Drops the get of the update, so that the counts below start with the first set.
  context.socket.written.clear();

  // Equal to the values read, an empty list, and keys the radio does not know: nothing is sent.
  for (Settings settings : {Settings{{"channel", "2472"}, {"bandwidth", "5"}}, Settings{},
                            Settings{{"network_id", "TAMBORIX"}}}) {
    EXPECT_TRUE(connected.send_request("set", Command::set, settings));
    EXPECT_TRUE(context.socket.written.empty());
  }
  // The unknown key is removed from the caller's list even though nothing is sent. The known one
  // stays, so the caller still sees the value that is in force.
  Settings known_only{{"network_id", "X"}, {"channel", "2472"}};
  EXPECT_TRUE(connected.send_request("set", Command::set, known_only));
  EXPECT_EQ(known_only, (Settings{{"channel", "2472"}}));

  // A changed value goes out, with the unchanged one beside it.
  context.socket.responder = [](const std::string&) {
    return std::string(
        R"({"variables":{"radio1_bandwidth":{"value":"5"},"radio1_frequency":{"value":"2477"}}})");
  };
  // One differing value is enough to send the whole list: 5 equals the cached bandwidth, 2477
  // differs from the cached 2472, and both are written.
  Settings changed{{"channel", "2477"}, {"bandwidth", "5"}};
  EXPECT_TRUE(connected.send_request("set", Command::set, changed));
  ASSERT_EQ(context.socket.written.size(), 1u);
  EXPECT_NE(context.socket.written[0].find(R"("variables":{"radio1_bandwidth":{"value":"5"},)"
                                           R"("radio1_frequency":{"value":"2477"}})"),
            std::string::npos);
  // Returned in the reply's name order, by setting key.
  EXPECT_EQ(changed, (Settings{{"bandwidth", "5"}, {"channel", "2477"}}));

  // Now 2477 is the radio's value; after a get that returns 2472 the same set is sent again.
  Settings same{{"channel", "2477"}};
  EXPECT_TRUE(connected.send_request("set", Command::set, same));
  EXPECT_EQ(context.socket.written.size(), 1u);
  // The responder is still set and would answer 2477. The queued reply has to be served ahead of
  // it for this get to bring back 2472.
  context.socket.replies.push_back({full_reply()});
  connected.handle(update);
  Settings again{{"channel", "2477"}};
  EXPECT_TRUE(connected.send_request("set", Command::set, again));
  // The three writes are the changed set, the get of the update and the repeated set. The set of
  // the cached 2477 in between added none.
  EXPECT_EQ(context.socket.written.size(), 3u);
}

// One row for each step at which an exchange can fail, in the order in which the steps run: write,
// read, parse, the radio's own error, and decoding. Whatever the step, the caller gets false and a
// single status.
TEST_F(ConnectedTest, FailedExchangesReportConfigurationFailed) {
  struct Case {
    const char* what;
    std::string write_error;
    // The fields are the reply's text, then a flag that makes the read fail. A third flag, used in
    // the transition tests, closes the socket behind the reply.
    ps_mpu5_test::FakeWebsocket::Reply reply;
    const char* log_line;
  };
  // The "parse" reply lacks its last closing brace. The "shape" reply is valid JSON, but its
  // variable is a bare text where an object with a "value" is needed.
  const std::vector<Case> cases{
      {"write",
       "Writing to websocket failed with: broken pipe",
       {},
       "Sending \"get\" request failed with error: "},
      {"read", "", {"", true}, "Receiving \"get\" response failed with error: "},
      {"parse",
       "",
       {R"({"variables":{"security_key":{"value":"Lk9unparsable"}})"},
       "Parsing \"get\" response failed!"},
      {"refused", "", {R"({"error":"bad password"})"}, "Radio responded with error: \"bad password\""},
      {"shape",
       "",
       {R"({"variables":{"radio1_frequency":"2472"}})"},
       "Retrieving settings from \"get\" response json failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new context for each row keeps the status list to that row's single entry.
    FakeContext local;
    local.socket.open = true;
    local.socket.write_error = c.write_error;
    local.socket.replies.push_back(c.reply);
    Connected state(local);
    // A get needs only the key; the value is for the reply to supply.
    Settings settings{{"channel", ""}};
    EXPECT_FALSE(state.send_request("get", Command::get, settings));
    EXPECT_EQ(local.statuses, std::vector<int>{CONFIGURATION_FAILED});
    EXPECT_NE(ostrel_test::LogCapture::instance().text().find(c.log_line), std::string::npos);
  }
  // A reply that does not parse is never shown.
  EXPECT_EQ(ostrel_test::LogCapture::instance().text().find("Lk9unparsable"), std::string::npos)
      << ostrel_test::LogCapture::instance().text();
}

// Decoding gives pairs under the radio's names, not the setting keys, sorted by name: in the first
// row the bandwidth comes out first although it was sent second. One bad variable refuses the
// whole reply.
TEST(ConnectedDecode, ReplyTable) {
  ostrel_test::LogCapture::instance();
  using Texts = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* reply;
    // An empty list and no value differ: {"variables":{}} is a good answer that holds nothing,
    // while std::nullopt refuses the reply.
    std::optional<Texts> expected;
  };
  // Of the neighbour list only the first entry's snr is taken, so snr 23 and 9 give "23". An empty
  // list, or a neighbour without snr, gives an empty text and is not an error.
  const std::string nb = "waverelay_neighbors_json";
  // Scalars become texts: 5 gives "5", true gives "true" and null gives "". The battery must start
  // with a number or be "Unknown", so "87 %" passes unchanged and "full" is refused.
  const std::vector<Case> cases{
      {R"({"variables":{"radio1_frequency":{"value":"2472"},"radio1_bandwidth":{"value":5}}})",
       Texts{{"radio1_bandwidth", "5"}, {"radio1_frequency", "2472"}}},
      {R"({"variables":{"radio1_tx_power":{"value":27.5},"x":{"value":true},"y":{"value":null}}})",
       Texts{{"radio1_tx_power", "27.5"}, {"x", "true"}, {"y", ""}}},
      {R"({"variables":{}})", Texts{}},
      {R"({"variables":{"waverelay_neighbors_json":{"value":[]}}})", Texts{{nb, ""}}},
      {R"({"variables":{"waverelay_neighbors_json":{"value":[{"snr":23},{"snr":9}]}}})", Texts{{nb, "23"}}},
      {R"({"variables":{"waverelay_neighbors_json":{"value":[{"snr":"19"}]}}})", Texts{{nb, "19"}}},
      {R"({"variables":{"waverelay_neighbors_json":{"value":[{"mac":"x"}]}}})", Texts{{nb, ""}}},
      {R"({"variables":{"waverelay_neighbors_json":{"value":""}}})", Texts{{nb, ""}}},
      {R"({"variables":{"supply_battery_percent":{"value":"Unknown"}}})",
       Texts{{"supply_battery_percent", "Unknown"}}},
      {R"({"variables":{"supply_battery_percent":{"value":64}}})", Texts{{"supply_battery_percent", "64"}}},
      // A number with a unit or a fraction after it is a number.
      {R"({"variables":{"supply_battery_percent":{"value":"87 %"}}})",
       Texts{{"supply_battery_percent", "87 %"}}},
      {R"({"variables":{"waverelay_neighbors_json":{"value":[{"snr":"23 dB"}]}}})", Texts{{nb, "23 dB"}}},
      // Refused, and every wrong shape.
      {R"({"error":{"code":3}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"result":1})", std::nullopt},
      {R"({"variables":[]})", std::nullopt},
      {R"({"variables":{"radio1_frequency":"2472"}})", std::nullopt},
      {R"({"variables":{"radio1_frequency":{}}})", std::nullopt},
      {R"({"variables":{"radio1_frequency":{"value":{"a":1}}}})", std::nullopt},
      {R"({"variables":{"radio1_frequency":{"value":[1]}}})", std::nullopt},
      {R"({"variables":{"waverelay_neighbors_json":{"value":{"snr":3}}}})", std::nullopt},
      {R"({"variables":{"waverelay_neighbors_json":{"value":[7]}}})", std::nullopt},
      {R"({"variables":{"waverelay_neighbors_json":{"value":[{"snr":"high"}]}}})", std::nullopt},
      {R"({"variables":{"waverelay_neighbors_json":{"value":[{"snr":true}]}}})", std::nullopt},
      {R"({"variables":{"supply_battery_percent":{"value":"full"}}})", std::nullopt},
      {R"({"variables":{"supply_battery_percent":{"value":[87]}}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Each row has to be valid JSON, the refused ones included: this table tests shapes, not
    // syntax.
    const Json::Value reply = json::parse(c.reply).value();
    EXPECT_EQ(Connected::json_to_settings(reply), c.expected);
  }
}

// The text is built from two settings found by name, SNR ahead of battery whatever their order in
// the list, and others such as the channel are ignored. A value without a number is left out, and
// with neither left the text is "null".
TEST(ConnectedTelemetry, TextTable) {
  struct Case {
    Settings returned;
    const char* text;
  };
  const std::vector<Case> cases{
      {{{"SNR", "23"}, {"battery", "87"}}, R"({"SNR":23,"battery":87})"},
      {{{"battery", "87"}, {"SNR", "23"}, {"channel", "2472"}}, R"({"SNR":23,"battery":87})"},
      {{{"SNR", "23"}, {"battery", "Unknown"}}, R"({"SNR":23})"},
      {{{"SNR", ""}, {"battery", "40"}}, R"({"battery":40})"},
      {{{"SNR", "-3"}}, R"({"SNR":-3})"},
      {{{"SNR", ""}, {"battery", ""}}, "null"},
      {{}, "null"},
      // The whole number at the start of the text, as std::stoi reads it.
      {{{"SNR", "23.5"}, {"battery", "87 %"}}, R"({"SNR":23,"battery":87})"},
      {{{"SNR", " +9 dB"}, {"battery", "1e3"}}, R"({"SNR":9,"battery":1})"},
      // No number there, or one too large: left out.
      {{{"SNR", "n/a"}, {"battery", "full"}}, "null"},
      {{{"SNR", "99999999999"}, {"battery", "7"}}, R"({"battery":7})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ps_mpu5::message::telemetry_text(c.returned), c.text);
}

// Numbers from the radio: leading white space, one sign, the number; the rest ignored; nothing
// thrown.
TEST(PsMpu5Numbers, LeadingNumberTable) {
  using ps_mpu5::message::leading_float;
  using ps_mpu5::message::leading_int;
  // The two readings part where the syntax does: "1e3" is 1 as a whole number, which stops at the
  // letter, and 1000 as a float. 99999999999 is too large for an int but not for a float, while
  // 1e99 is too large for a float but still starts with a whole 1.
  const struct {
    const char* text;
    std::optional<int> whole;
    std::optional<float> real;
  } cases[] = {
      {"2412", 2412, 2412.0f},
      {"2412 ", 2412, 2412.0f},
      {" \t\n2412", 2412, 2412.0f},
      {"10.0", 10, 10.0f},
      {"27.5 dBm", 27, 27.5f},
      {"+5MHz", 5, 5.0f},
      {"-3", -3, -3.0f},
      {".5", std::nullopt, 0.5f},
      {"1e3", 1, 1000.0f},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"MHz 5", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"- 5", std::nullopt, std::nullopt},
      {"99999999999", std::nullopt, 99999999999.0f},
      {"-2147483648", -2147483648, -2147483648.0f},
      {"1e99", 1, std::nullopt},
      {"27,5", 27, 27.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(leading_int(c.text), c.whole);
    EXPECT_EQ(leading_float(c.text), c.real);
  }
}

}  // namespace
