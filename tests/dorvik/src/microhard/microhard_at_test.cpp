// The AT dialogue as tables: answers parsed into the radio values, the set queue built from
// settings, the poll and the settings lists, without any radio.
#include "microhard/microhard_at.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "json_conv.h"
#include "support/json_text.h"
#include "support/log_capture.h"

namespace {

using microhard::RadioValues;
using microhard::SetCommand;

using LogCapture = ostrel_test::SpdlogCapture;

using ostrel_test::parsed;

// Reduces a queue to its command texts in sending order, so a table row can be compared in one
// step. The on_ok callbacks and batches are dropped here and checked by tests of their own.
std::vector<std::string> commands_of(const std::deque<SetCommand>& queue) {
  std::vector<std::string> out;
  for (const auto& c : queue) out.push_back(c.command);
  return out;
}

// The exact sequence is pinned, so adding, dropping or moving a read command has to be matched
// here.
TEST(MicrohardAt, ReadCommandsInOrder) {
  EXPECT_EQ(microhard::read_commands(),
            (std::vector<std::string>{"AT+MWVMODE", "AT+MWFREQ", "AT+MWVENCRYPT", "AT+MWBAND", "AT+MWTXPOWER",
                                      "AT+MWVRATE", "AT+MWEMINF", "AT+MWDISTANCE"}));
}

TEST(MicrohardAt, ParsesEveryReadAnswer) {
  struct Case {
    const char* answer;
    // A pointer to member lets each row name the one field its answer should fill.
    std::string RadioValues::*field;
    const char* expected;
  };
  // Answers begin with the echoed command, and the value has to be picked out of the line after
  // it: from "+MWFREQ: 40 - 1850 MHz" only 40 is stored. A distance without its " m" unit is not
  // recognised.
  const Case cases[] = {
      {"AT+MWVMODE\r\n+MWVMODE: Virtual Interface Mode: 2\r\nOK\r\n", &RadioValues::mode, "2"},
      {"AT+MWFREQ\r\n+MWFREQ: 40 - 1850 MHz\r\nOK\r\n", &RadioValues::channel, "40"},
      {"AT+MWBAND\r\nChannel-bandwidth : 1 - 4 MHz\r\nOK\r\n", &RadioValues::bandwidth, "1"},
      {"AT+MWTXPOWER\r\n+MWTXPOWER: 27 dBm\r\nOK\r\n", &RadioValues::tx_power, "27"},
      {"AT+MWVRATE\r\nVirtual Interface TX Rate: 8 - BPSK FEC 1/2\r\nOK\r\n", &RadioValues::tx_rate, "8"},
      {"AT+MWEMINF\r\n+MWEMINF: 1\r\nOK\r\n", &RadioValues::em_inf, "1"},
      {"AT+MWDISTANCE\r\n+MWDISTANCE: 3000 m\r\nOK\r\n", &RadioValues::distance, "3000"},
      {"AT+MWVENCRYPT\r\nEncryption Type: 2\r\nOK\r\n", &RadioValues::encryption_type, "2"},
      // Forms the patterns do not accept leave the value as it was.
      {"AT+MWDISTANCE\r\n+MWDISTANCE: 3000\r\nOK\r\n", &RadioValues::distance, "keep"},
      {"AT+MWFREQ\r\n+MWFREQ: none\r\nOK\r\n", &RadioValues::channel, "keep"},
      {"ERROR: Invalid command\r\n", &RadioValues::mode, "keep"},
  };
  for (const auto& c : cases) {
    RadioValues values;
    // The preset tells a field that was left alone from one that was cleared; an empty start would
    // make the two look the same.
    values.*c.field = "keep";
    microhard::parse_modem_response(c.answer, values);
    EXPECT_EQ(values.*c.field, c.expected) << c.answer;
  }
}

// The encryption answer carries two values on separate lines, and one call has to store both. The
// key goes into the values in full but may reach the log only as a mask.
TEST(MicrohardAt, EncryptionAnswerFillsTypeAndKeyAndNeverLogsTheKey) {
  LogCapture capture;
  RadioValues values;
  microhard::parse_modem_response(
      "AT+MWVENCRYPT\r\n+MWVENCRYPT:\r\nEncryption Type: 2\r\nPassword: s3cr3t-Key_99\r\nOK\r\n", values);
  EXPECT_EQ(values.encryption_type, "2");
  EXPECT_EQ(values.encryption_key, "s3cr3t-Key_99");
  // Only the first six characters are searched for, so a partly shown key fails too.
  EXPECT_EQ(capture.text().find("s3cr3t"), std::string::npos) << capture.text();
  // Proves that the key line was logged at all; without this, the check above would also pass on
  // an empty log.
  EXPECT_NE(capture.text().find("Encryption key: ********"), std::string::npos);
}

// A line has to be shortened before a pattern runs over it, which bounds the matching work for an
// endless answer.
TEST(MicrohardAt, LongLinesAreCutBeforeMatching) {
  RadioValues values;
  // "+MWFREQ: 12" sits at the end of the same 200000-character line and is lost with the cut,
  // while the short line after it is read normally. A result of 12 would mean the long line was
  // matched whole.
  std::string answer = "AT+MWFREQ\r\n" + std::string(200000, 'x') + "+MWFREQ: 12\r\n+MWFREQ: 40\r\nOK\r\n";
  microhard::parse_modem_response(answer, values);
  EXPECT_EQ(values.channel, "40");  // the capped line no longer holds its tail
}

// The common starting state of the queue tests, as text because that is how the fields are held.
// Expected commands depend on it: type "1" is what a key without a configured type is sent with,
// and channel "36" is what makes a setting of 36 no change.
RadioValues radio_at_defaults() {
  RadioValues values;
  values.mode = "0";
  values.network_id = "TAMBORIX";
  values.encryption_type = "1";
  values.encryption_key = "8305917246";
  values.channel = "36";
  values.bandwidth = "0";
  values.tx_power = "30";
  values.tx_rate = "8";
  values.em_inf = "1";
  values.distance = "3000";
  values.login_password = "wexlandgrip";
  return values;
}

// Settings are compared with the radio's values and only differences become commands, in a fixed
// sequence that does not depend on the settings text. AT&W closes the queue when something other
// than power changed. With power 20 and channel 40 that gives the channel, the power, then AT&W;
// with power 20 alone it gives one command.
TEST(MicrohardAt, SetQueueTable) {
  struct Case {
    const char* name;
    const char* settings;
    std::vector<std::string> expected;
  };
  // Repeats the values of radio_at_defaults, apart from the encryption type, so the two have to be
  // changed together.
  const std::string all_equal =
      R"({"mode":"0","password":"wexlandgrip","network_id":"TAMBORIX","encryption_key":"8305917246",
          "channel":"36","bandwidth":"0","tx_power":"30","tx_rate":"8","em_inf":"1","distance":"3000"})";
  // In the encryption rows the key decides: a new type with the same key, or a type with no key,
  // queues nothing. Type 0 is the exception, as it switches encryption off and ignores the key
  // given with it. A refused value takes only its own step out of the queue, and when nothing else
  // is left there is no AT&W either.
  const Case cases[] = {
      {"equal values give nothing", all_equal.c_str(), {}},
      {"absent settings give nothing", "{}", {}},
      {"power alone, no flash write", R"({"tx_power":"20"})", {"AT+MWTXPOWERQ=20"}},
      {"power and channel",
       R"({"tx_power":"20","channel":"40"})",
       {"AT+MWFREQ=40", "AT+MWTXPOWERQ=20", "AT&W"}},
      {"order of all",
       R"({"mode":"1","password":"n3w","network_id":"NET2","encryption_key":"k2","bandwidth":"1",
          "channel":"40","tx_power":"20","tx_rate":"9","em_inf":"0","distance":"500"})",
       {"AT+MWVMODE=1", "AT+MSPWD=n3w,n3w", "AT+MWNETWORKID=NET2", "AT+MWVENCRYPT=1,k2", "AT+MWBAND=1",
        "AT+MWFREQ=40", "AT+MWTXPOWERQ=20", "AT+MWVRATE=9", "AT+MWEMINF=0", "AT+MWDISTANCE=500", "AT&W"}},
      {"numbers as JSON numbers", R"({"channel":40})", {"AT+MWFREQ=40", "AT&W"}},
      {"empty password never changes it", R"({"password":""})", {}},
      {"type 0 turns encryption off",
       R"({"encryption_type":"0","encryption_key":"other"})",
       {"AT+MWVENCRYPT=0", "AT&W"}},
      {"new key with type 1",
       R"({"encryption_type":"1","encryption_key":"k2"})",
       {"AT+MWVENCRYPT=1,k2", "AT&W"}},
      {"type changed, same key: nothing", R"({"encryption_type":"2","encryption_key":"8305917246"})", {}},
      {"type without key: nothing", R"({"encryption_type":"2"})", {}},
      // Values that would change the command line are refused, the rest still goes.
      {"CR/LF in a number", R"({"channel":"36\r\nAT+MSPWD=x,x","tx_rate":"9"})", {"AT+MWVRATE=9", "AT&W"}},
      {"CR/LF in the network id", R"({"network_id":"NET\nAT&F"})", {}},
      {"comma in the password", R"({"password":"a,b"})", {}},
      {"comma in the key", R"({"encryption_key":"k,9"})", {}},
      {"negative number", R"({"distance":-5})", {}},
      {"number as an object", R"({"bandwidth":{"x":1}})", {}},
      {"bad type refuses the encryption step", R"({"encryption_type":"1;","encryption_key":"k2"})", {}},
  };
  // Values and queue are new for each row, so no command or accepted value carries over from the
  // row before.
  for (const auto& c : cases) {
    std::deque<SetCommand> queue;
    auto values = radio_at_defaults();
    microhard::prepare_set_config_queue(parsed(c.settings), values, queue);
    EXPECT_EQ(commands_of(queue), c.expected) << c.name;
  }
}

// A second preparation while commands are still queued (the engine's configure arriving during
// the read of the radio, say) rebuilds what is left: no setting twice, one flash write at the end.
TEST(MicrohardAt, PreparingAgainRebuildsTheUnsentQueue) {
  struct Case {
    const char* name;
    const char* first;
    int accepted;  // commands of the first queue sent and accepted before the second preparation
    const char* second;
    std::vector<std::string> expected;
  };
  const char* power_and_channel = R"({"tx_power":"20","channel":"40"})";
  // The rows with accepted commands show the difference between sent and unsent work. After the
  // channel is accepted, power alone remains, yet AT&W stays because the new channel still has to
  // be stored. When nothing was sent and the setting returns to 36, the queued channel and its
  // AT&W both disappear.
  const Case cases[] = {
      {"same settings again",
       power_and_channel,
       0,
       power_and_channel,
       {"AT+MWFREQ=40", "AT+MWTXPOWERQ=20", "AT&W"}},
      {"accepted ones are not sent again, the flash write stays",
       power_and_channel,
       1,
       power_and_channel,
       {"AT+MWTXPOWERQ=20", "AT&W"}},
      {"only the flash write left", power_and_channel, 2, power_and_channel, {"AT&W"}},
      {"a changed value replaces the queued one",
       power_and_channel,
       0,
       R"({"tx_power":"20","channel":"44"})",
       {"AT+MWFREQ=44", "AT+MWTXPOWERQ=20", "AT&W"}},
      {"a new setting joins before the one flash write",
       R"({"channel":"40"})",
       0,
       R"({"channel":"40","distance":"500"})",
       {"AT+MWFREQ=40", "AT+MWDISTANCE=500", "AT&W"}},
      {"back to the radio's value before it was sent", R"({"channel":"40"})", 0, R"({"channel":"36"})", {}},
      {"power alone needs no flash write",
       R"({"tx_power":"20"})",
       0,
       R"({"tx_power":"25"})",
       {"AT+MWTXPOWERQ=25"}},
  };
  for (const auto& c : cases) {
    RadioValues values = radio_at_defaults();
    std::deque<SetCommand> queue;
    microhard::prepare_set_config_queue(parsed(c.first), values, queue);
    // Plays the sender's part: each accepted command first writes its value into values, then
    // leaves the queue. Without the on_ok step the second preparation would still see the old
    // value and queue the setting again.
    for (int i = 0; i < c.accepted; ++i) {
      // A command may have no callback, and calling an empty std::function would throw.
      if (queue.front().on_ok) queue.front().on_ok(values);
      queue.pop_front();
    }
    microhard::prepare_set_config_queue(parsed(c.second), values, queue);
    EXPECT_EQ(commands_of(queue), c.expected) << c.name;
  }
}

// A batch records whether any command asked for by one configure call was refused. When a later
// call rebuilds the queue, a command for a setting both calls wanted has to report to both
// batches, or the first caller would never learn of the refusal.
TEST(MicrohardAt, ARebuiltCommandAnswersForTheBatchItReplaced) {
  RadioValues values = radio_at_defaults();
  std::deque<SetCommand> queue;
  auto first = std::make_shared<microhard::SetBatch>();
  auto second = std::make_shared<microhard::SetBatch>();
  microhard::prepare_set_config_queue(parsed(R"({"channel":"40"})"), values, queue, first);
  microhard::prepare_set_config_queue(parsed(R"({"channel":"44","tx_power":"20"})"), values, queue, second);
  // The assertion guards the indexes used below: the channel is at 0 and the power at 1.
  ASSERT_EQ(commands_of(queue), (std::vector<std::string>{"AT+MWFREQ=44", "AT+MWTXPOWERQ=20", "AT&W"}));
  microhard::mark_refused(queue[1]);  // power: only the second call asked for it
  EXPECT_FALSE(first->refused);
  EXPECT_TRUE(second->refused);
  // Cleared so that the next check shows the channel's refusal and not the one left by the power
  // command. The first batch needs no reset, as it is still false.
  second->refused = false;
  microhard::mark_refused(queue[0]);  // channel: both asked
  EXPECT_TRUE(first->refused);
  EXPECT_TRUE(second->refused);
}

// What the radio reported decides along with the settings. A radio at type 0 gets no command for
// type 0 and none for a key alone, so a key by itself does not switch encryption on.
TEST(MicrohardAt, EncryptionRulesAgainstRadioState) {
  // A radio already at type 0 gets nothing, whatever key is configured.
  RadioValues off = radio_at_defaults();
  off.encryption_type = "0";
  std::deque<SetCommand> queue;
  microhard::prepare_set_config_queue(parsed(R"({"encryption_type":"0","encryption_key":"x"})"), off, queue);
  EXPECT_TRUE(queue.empty());
  // Without a configured type, the radio's type goes with the new key; a radio at 0 gets none.
  microhard::prepare_set_config_queue(parsed(R"({"encryption_key":"x"})"), off, queue);
  EXPECT_TRUE(queue.empty());
  RadioValues two = radio_at_defaults();
  // Differs from the default type 1, so the 2 in the expected command can only come from the
  // radio's own state.
  two.encryption_type = "2";
  // The queue is reused, which works because both earlier calls left it empty.
  microhard::prepare_set_config_queue(parsed(R"({"encryption_key":"x"})"), two, queue);
  EXPECT_EQ(commands_of(queue), (std::vector<std::string>{"AT+MWVENCRYPT=2,x", "AT&W"}));
}

// An empty em_inf means the radio gave no such value. A plain comparison would take "" and "1" for
// a difference and queue the command, so this setting needs a rule of its own.
TEST(MicrohardAt, EmInfIsNeverWrittenToARadioThatDidNotReportIt) {
  RadioValues values = radio_at_defaults();
  values.em_inf.clear();
  std::deque<SetCommand> queue;
  microhard::prepare_set_config_queue(parsed(R"({"em_inf":"1"})"), values, queue);
  EXPECT_TRUE(queue.empty());
}

// Queueing alone changes nothing in the values; they follow once on_ok runs for an accepted
// command. This is what lets a later preparation see the settings as already applied.
TEST(MicrohardAt, AcceptedCommandsUpdateTheValues) {
  RadioValues values = radio_at_defaults();
  std::deque<SetCommand> queue;
  auto batch = std::make_shared<microhard::SetBatch>();
  microhard::prepare_set_config_queue(
      parsed(R"({"password":"n3w","channel":"40","encryption_key":"k2","encryption_type":"2"})"), values,
      queue, batch);
  // Password, encryption, channel and the closing AT&W. The key and its type share one command.
  ASSERT_EQ(queue.size(), 4u);
  for (auto& command : queue) {
    // The AT&W at the end belongs to the batch as well, so a refusal there can be reported too.
    EXPECT_EQ(command.batch, batch);
    if (command.on_ok) command.on_ok(values);
  }
  EXPECT_EQ(values.login_password, "n3w");
  EXPECT_EQ(values.channel, "40");
  EXPECT_EQ(values.encryption_key, "k2");
  EXPECT_EQ(values.encryption_type, "2");
  // Once accepted, the same settings queue nothing more.
  std::deque<SetCommand> again;
  microhard::prepare_set_config_queue(
      parsed(R"({"password":"n3w","channel":"40","encryption_key":"k2","encryption_type":"2"})"), values,
      again);
  EXPECT_TRUE(again.empty());

  // Turning encryption off empties the key.
  std::deque<SetCommand> off;
  microhard::prepare_set_config_queue(parsed(R"({"encryption_type":"0"})"), values, off);
  // front() on an empty deque is undefined, so the test has to stop here if nothing was queued.
  ASSERT_FALSE(off.empty());
  off.front().on_ok(values);
  EXPECT_EQ(values.encryption_type, "0");
  EXPECT_EQ(values.encryption_key, "");
}

// Refusal is reported by setting name, so the log tells which value was dropped without showing
// it. The comma would split the password command's arguments and the line break would end the
// command early.
TEST(MicrohardAt, RefusedValuesAreLoggedMasked) {
  LogCapture capture;
  RadioValues values = radio_at_defaults();
  std::deque<SetCommand> queue;
  microhard::prepare_set_config_queue(parsed(R"({"password":"pw,evil","encryption_key":"ke\ny"})"), values,
                                      queue);
  EXPECT_TRUE(queue.empty());
  const std::string log = capture.text();
  EXPECT_NE(log.find("Refused setting \"password\""), std::string::npos) << log;
  EXPECT_NE(log.find("Refused setting \"encryption_key\""), std::string::npos) << log;
  EXPECT_EQ(log.find("evil"), std::string::npos) << log;
  // Searched in both forms: with the line break escaped, as a logger may write it, and with the
  // raw one.
  EXPECT_EQ(log.find("ke\\ny"), std::string::npos) << log;
  EXPECT_EQ(log.find("ke\ny"), std::string::npos) << log;
}

// The encryption type before the comma stays readable and only the key is hidden; AT+MWVENCRYPT=0
// has no key and passes unchanged. Answers to the bare encryption read are barred from the log
// because they contain the key, and those to set commands because an answer can echo the command.
TEST(MicrohardAt, MasksCommandsAndAnswers) {
  EXPECT_EQ(microhard::masked_command("AT+MSPWD=abc,abc"), "AT+MSPWD=********");
  EXPECT_EQ(microhard::masked_command("AT+MWVENCRYPT=1,key"), "AT+MWVENCRYPT=1,********");
  EXPECT_EQ(microhard::masked_command("AT+MWVENCRYPT=0"), "AT+MWVENCRYPT=0");
  EXPECT_EQ(microhard::masked_command("AT+MWFREQ=4"), "AT+MWFREQ=4");
  EXPECT_FALSE(microhard::answer_may_be_logged("AT+MWVENCRYPT"));
  EXPECT_FALSE(microhard::answer_may_be_logged("AT+MWVENCRYPT=1,k"));
  EXPECT_FALSE(microhard::answer_may_be_logged("AT+MSPWD=a,a"));
  EXPECT_TRUE(microhard::answer_may_be_logged("AT+MWFREQ"));
}

// A reading counts only as a whole number that fits an int: "12abc" is refused instead of read as
// 12, and 99999999999 is above the 32-bit limit of 2147483647. An echo without a value line, a
// bare unit and an error all give no value, so none can pass for a reading of 0.
TEST(MicrohardAt, PollValues) {
  struct Case {
    const char* answer;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"AT+MWRSSI\r\n-67 dBm\r\nOK\r\n", -67},
      {"AT+MWSNR\r\n42\r\nOK\r\n", 42},
      {"AT+MWRSSI\r\nRSSI: -71 dBm\r\nOK\r\n", -71},
      {"AT+MWSNR\r\ndB\r\nOK\r\n", std::nullopt},
      {"AT+MWSNR\r\n", std::nullopt},
      {"AT+MWSNR", std::nullopt},
      {"AT+MWSNR\r\nERROR: Invalid command\r\n", std::nullopt},
      {"AT+MWSNR\r\n99999999999 dB\r\nOK\r\n", std::nullopt},
      {"AT+MWSNR\r\n12abc dB\r\nOK\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(microhard::parse_poll_value(c.answer), c.expected) << c.answer;
  EXPECT_EQ(microhard::poll_command(true), "AT+MWRSSI");
  EXPECT_EQ(microhard::poll_command(false), "AT+MWSNR");
  // The same flag has to go to the command, and to the telemetry, or a value would be published
  // under the other name.
  EXPECT_EQ(microhard::poll_telemetry(true, -67), R"({"RSSI":-67})");
  EXPECT_EQ(microhard::poll_telemetry(false, 12), R"({"SNR":12})");
}

// Channels form an unbroken range, so an index is the channel minus the first one: channel 40 in a
// band from 4 is entry 36. Without a channel the index points at channel 36, which is entry 32 in
// a band from 4 and entry 33 in a band from 3.
TEST(MicrohardAt, ChannelAndPowerListsPerProduct) {
  struct Case {
    const char* product;
    const char* bandwidth;
    const char* channel;
    int first, last, base, index;
  };
  const Case cases[] = {
      {"pDDL1800", "0", "40", 4, 56, 1810, 36},
      {"pDDL1800", "0", "", 4, 56, 1810, 32},
      {"pDDL1800", "3", "1", 1, 59, 1810, 0},
      {"pDDL1800", "", "", 4, 56, 1810, 32},
      {"pDDL2350", "1", "81", 1, 81, 2306, 80},
      {"pMDDL2450", "0", "6", 6, 76, 2401, 0},
      {"pMDDL2450", "1", "36", 4, 78, 2401, 32},
      // A code the product does not list falls back to its first band.
      {"pMDDL2450", "3", "36", 6, 76, 2401, 30},
      {"pDDL2350", "x", "", 3, 79, 2306, 33},
  };
  for (const auto& c : cases) {
    Json::Value list = microhard::connection_settings_for(c.product, c.bandwidth, c.channel, "");
    ASSERT_EQ(list.size(), 2u);
    const Json::Value& channels = list[0];
    EXPECT_EQ(channels["name"], "channel");
    EXPECT_EQ(channels["description"], "Channel");
    // Both ends count, so 4 to 56 makes 53 entries.
    ASSERT_EQ(channels["values"].size(), static_cast<unsigned>(c.last - c.first + 1)) << c.product;
    EXPECT_EQ(channels["values"][0].asInt(), c.first);
    EXPECT_EQ(channels["index"].asInt(), c.index) << c.product << " " << c.bandwidth << " " << c.channel;
    char label[64];
    // The frequency is the base plus the channel number, and single digits are padded: base 1810
    // with channel 4 gives "04 - 1814 MHz".
    std::snprintf(label, sizeof label, "%02d - %d MHz", c.first, c.base + c.first);
    EXPECT_EQ(channels["labels"][0].asString(), label);
  }
  Json::Value ddl = microhard::connection_settings_for("pDDL1800", "0", "40", "");
  EXPECT_EQ(ddl[0]["labels"][0], "04 - 1814 MHz");
  // Checks the far end of the list: entry 52 is channel 56, at 1810 + 56 = 1866 MHz.
  EXPECT_EQ(ddl[0]["labels"][52], "56 - 1866 MHz");

  // The power list comes even for a product name that has no row above.
  const Json::Value power = microhard::connection_settings_for("x", "0", "", "20")[1];
  EXPECT_EQ(power["name"], "tx_power");
  EXPECT_EQ(power["description"], "TX Power");
  EXPECT_TRUE(power["advanced"].asBool());
  EXPECT_TRUE(power["local"].asBool());
  // Powers run from 7 to 30, which is 24 entries. Power 20 is at 20 - 7 = 13, and without a power
  // the last entry, 30, is selected.
  ASSERT_EQ(power["values"].size(), 24u);
  EXPECT_EQ(power["labels"][0], "07");
  EXPECT_EQ(power["labels"][23], "30");
  EXPECT_EQ(power["index"].asInt(), 13);
  EXPECT_EQ(microhard::connection_settings_for("x", "0", "", "")[1]["index"].asInt(), 23);
}

// The radio only fills gaps: a member already configured keeps its value even if the radio reports
// another. With no radio values nothing is written, and a null configuration stays null instead of
// becoming an object.
TEST(MicrohardAt, ConfigurationFilledFromTheRadio) {
  RadioValues values;
  Json::Value none;
  microhard::fill_configuration(none, values);
  EXPECT_TRUE(none.isNull());  // empty radio values are left out

  values.channel = "40";
  values.tx_power = "20";
  Json::Value lacking = parsed(R"({"network_id":"TAMBORIX"})");
  microhard::fill_configuration(lacking, values);
  EXPECT_EQ(lacking, parsed(R"({"network_id":"TAMBORIX","channel":"40","tx_power":"20"})"));

  Json::Value having = parsed(R"({"channel":"36","tx_power":"30"})");
  microhard::fill_configuration(having, values);
  EXPECT_EQ(having, parsed(R"({"channel":"36","tx_power":"30"})"));
}

}  // namespace
