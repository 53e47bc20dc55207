// The DoodleLabs readers of radio texts, the discovery reply, the radio cache and the settings
// lists, without a radio.
#include <gtest/gtest.h>

#include "doodle_labs/doodle_labs_driver.h"
#include "driver_factory.h"
#include "json_conv.h"
#include "support/json_text.h"
#include "support/test_env.h"

namespace {

using doodle_labs::ConnectionDriverDoodleLabs;
namespace detail = doodle_labs::detail;

using ostrel_test::parse;

// The expected values follow from this text: SNR is -60 - (-95) = 35, quality is 50 * 100 / 70 =
// 71 without the fraction, and 5.180 GHz becomes 5180 MHz. The tests below change single fragments
// of it, so each fragment they search for must stay in the text as written.
const std::string kSummary =
    "wlan0     ESSID: \"TAMBORIX\"\n"
    "          Access Point: 00:30:1A:4E:A1:B2\n"
    "          Mode: Mesh Point  Channel: 36 (5.180 GHz)\n"
    "          Tx-Power: 30 dBm  Link Quality: 50/70\n"
    "          Signal: -60 dBm  Noise: -95 dBm\n"
    "          Bit Rate: 65.0 MBit/s\n";

// Builds one station block of a dump. The counters and bit rates that are not parameters are
// fixed, and the table test checks some of them as constants. The received bytes are passed as
// text so that a test can give a number no integer type holds.
std::string station(const std::string& mac, const std::string& rx_bytes, int signal) {
  return "Station " + mac + " (on wlan0)\n\tinactive time:\t10 ms\n\trx bytes:\t" + rx_bytes +
         "\n\trx packets:\t1000\n\ttx bytes:\t654321\n\ttx packets:\t900\n\tsignal:  \t" +
         std::to_string(signal) +
         " [-63, -65] dBm\n\ttx bitrate:\t65.0 MBit/s MCS 7\n\trx bitrate:\t58.5 MBit/s MCS 7\n";
}

TEST(DoodleLabsReaders, WirelessSummary) {
  auto values = detail::parse_wireless_summary(kSummary);
  ASSERT_TRUE(values);
  EXPECT_EQ(json::to_string(*values, false),
            R"({"RSSI":-60,"SNR":35,"channel":36,"frequency":5180,"network_id":"TAMBORIX","noise":-95,)"
            R"("quality":71,"tx_mhz":65.0,"txpower":30})");
  // 2.442 GHz is 2442 MHz, not 2441 (rounded, not truncated); a zero maximum gives quality 0.
  std::string other = kSummary;
  other.replace(other.find("5.180"), 5, "2.442");
  other.replace(other.find("50/70"), 5, "50/0");
  values = detail::parse_wireless_summary(other);
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)["frequency"], 2442);
  EXPECT_EQ((*values)["quality"], 0);
  // A missing field is no match; a channel beyond 32 bits is an error.
  EXPECT_FALSE(detail::parse_wireless_summary(kSummary.substr(0, kSummary.find("Bit Rate"))));
  // The replacement covers the word and the number, 11 characters, so that only the channel
  // changes and not another 36 in the text.
  std::string huge = kSummary;
  huge.replace(huge.find("Channel: 36"), 11, "Channel: 99999999999");
  EXPECT_THROW(detail::parse_wireless_summary(huge), std::out_of_range);
  // So is a value worked out from the numbers that no int holds.
  const std::pair<const char*, const char*> beyond_int[] = {
      {"50/70", "99999999999999999999/1"},                                            // quality
      {"5.180", "9999999999999.0"},                                                   // frequency
      {"Signal: -60 dBm  Noise: -95", "Signal: 2147483647 dBm  Noise: -2147483648"},  // SNR
  };
  // In the last pair both inputs fit an int but their difference does not: 2147483647 -
  // (-2147483648) is 4294967295. The range check therefore has to cover the result as well as the
  // numbers read.
  for (const auto& [from, to] : beyond_int) {
    std::string text = kSummary;
    text.replace(text.find(from), std::string(from).size(), to);
    EXPECT_THROW(detail::parse_wireless_summary(text), std::out_of_range) << to;
  }
  // Megabytes of output neither overflow the stack nor take long.
  std::string padded;
  // Each line is 120 bytes, so the padding comes to 4.8 million bytes. The two checks below differ
  // only in whether the summary stands behind or in front of it.
  for (int i = 0; i < 40000; ++i) padded += "          Padding: " + std::string(100, 'x') + "\n";
  EXPECT_FALSE(detail::parse_wireless_summary(padded + kSummary));  // beyond the part read
  EXPECT_TRUE(detail::parse_wireless_summary(kSummary + padded));
}

TEST(DoodleLabsReaders, StationDumpPicksTheNamedStation) {
  // The two addresses end in 01:16 and 11:16, so the text 1:16 occurs in both. The pattern "1.16"
  // has to give the first station and "11.16" the second, which is what tells a radio from a
  // neighbour with a similar address.
  const std::string two =
      station("00:30:1a:4e:01:16", "123456", -61) + station("00:30:1a:4e:11:16", "777", -70);
  struct Case {
    const char* name;
    std::string text;
    std::string pattern;
    // An absent value means that the parser must return nothing; rssi is then not looked at.
    std::optional<std::string> rx_rate;
    int rssi;
  };
  const std::vector<Case> cases{
      {"one station, none named", station("00:30:1a:4e:01:16", "123456", -61), "", "123456", -61},
      {"several, none named: the last", two, "", "777", -70},
      {"several, the first named", two, "1.16", "123456", -61},
      {"several, the second named", two, "11.16", "777", -70},
      {"named station absent", two, "2.16", std::nullopt, 0},
      {"a counter above 2 GiB", station("00:30:1a:4e:01:16", "4294967296000", -61), "", "4294967296000", -61},
      {"no station", "nothing here\n", "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = detail::parse_station_dump(c.text, c.pattern);
    ASSERT_EQ(values.has_value(), c.rx_rate.has_value());
    if (!values) continue;
    // The counters are compared as 64-bit values because the 4294967296000 of one case does not
    // fit 32 bits.
    EXPECT_EQ((*values)["rx_rate"].asUInt64(), std::stoull(*c.rx_rate));
    EXPECT_EQ((*values)["RSSI"], c.rssi);
    EXPECT_EQ((*values)["RSSI1"], -63);
    EXPECT_EQ((*values)["RSSI2"], -65);
    EXPECT_EQ((*values)["tx_mhz"], 65.0);
    EXPECT_EQ((*values)["rx_mhz"], 58.5);
    EXPECT_EQ((*values)["tx_packets"].asUInt64(), 900u);
  }
  // A counter that exceeds even 64 bits is reported as an error and not as a missing station, just
  // as the summary reader does with its numbers.
  EXPECT_THROW(detail::parse_station_dump(station("00:30:1a:4e:01:16", "99999999999999999999999", -61), ""),
               std::out_of_range);
}

TEST(DoodleLabsReaders, SmallTexts) {
  // The quotes around the value are removed, and the key keeps its full dotted path.
  EXPECT_EQ(detail::parse_uci_line("wireless.radio0.channel='36'"),
            std::make_pair(std::string("wireless.radio0.channel"), std::string("36")));
  // An opening quote with nothing after it is an empty value, while nothing at all after the
  // equals sign is no match. Callers can so tell a value that is set but empty from one that is
  // not there.
  EXPECT_EQ(detail::parse_uci_line("a.b='"), std::make_pair(std::string("a.b"), std::string("")));
  EXPECT_EQ(detail::parse_uci_line("a.b="), std::nullopt);
  EXPECT_EQ(detail::parse_uci_line("wireless.radio0"), std::nullopt);

  // The model number is the RM- part with its digits. Text before it is skipped and the variant
  // suffix after it is dropped, and a text without such a part gives an empty string.
  EXPECT_EQ(detail::extract_model_number("RM-2450-2J-XW"), "RM-2450");
  EXPECT_EQ(detail::extract_model_number("Model RM-915"), "RM-915");
  EXPECT_EQ(detail::extract_model_number("none"), "");
  EXPECT_EQ(detail::extract_model_number(""), "");

  using P = std::pair<std::string, std::string>;
  // The second member is the last two address bytes in hex without leading zeros, joined by a dot:
  // 1 and 22 give "1.16", 200 and 255 give "c8.ff". It has the form that parse_station_dump takes
  // as its pattern.
  EXPECT_EQ(detail::extract_ip_and_pattern("https://10.223.1.22"), (P{"10.223.1.22", "1.16"}));
  EXPECT_EQ(detail::extract_ip_and_pattern("http://10.223.200.255/x"), (P{"10.223.200.255", "c8.ff"}));
  // A host name has no address bytes to derive a pattern from, so both members are empty.
  EXPECT_EQ(detail::extract_ip_and_pattern("https://radio"), (P{"", ""}));

  // With true the value must be a plain number: an empty text, a blank inside and a sign are all
  // refused.
  EXPECT_TRUE(detail::is_valid_radio_value("36", true));
  EXPECT_FALSE(detail::is_valid_radio_value("", true));
  EXPECT_FALSE(detail::is_valid_radio_value("3 6", true));
  EXPECT_FALSE(detail::is_valid_radio_value("-1", true));
  // With false free text such as an encryption name passes, but a line break or a text of 300
  // characters does not.
  EXPECT_TRUE(detail::is_valid_radio_value("psk2+ccmp", false));
  EXPECT_FALSE(detail::is_valid_radio_value("a\nb", false));
  EXPECT_FALSE(detail::is_valid_radio_value(std::string(300, 'a'), false));
}

TEST(DoodleLabsDiscovery, DecoderTable) {
  struct Case {
    const char* name;
    std::string reply;
    std::string source;
    std::optional<std::string> address;
  };
  // The address comes from the reply's own IPaddr list without its prefix length, not from the
  // sender. It must lie on a local link, which the loopback addresses do. A reply that lacks
  // ingress, or whose IPaddr is not a list of texts, gives no candidate.
  const std::vector<Case> cases{
      {"empty ingress written as :]", R"({"ingress":],"IPaddr":["127.0.0.5/16"]})", "127.0.0.5", "127.0.0.5"},
      {"address without prefix", R"({"ingress":["eth0"],"IPaddr":["127.0.0.5"]})", "127.0.0.5", "127.0.0.5"},
      {"another sender still names its own link", R"({"ingress":[],"IPaddr":["127.0.0.6"]})", "127.0.0.5",
       "127.0.0.6"},
      {"no address", R"({"ingress":[],"IPaddr":[]})", "127.0.0.5", std::nullopt},
      {"address not a text", R"({"ingress":[],"IPaddr":[5]})", "127.0.0.5", std::nullopt},
      {"IPaddr not a list", R"({"ingress":[],"IPaddr":"127.0.0.5"})", "127.0.0.5", std::nullopt},
      {"no ingress", R"({"IPaddr":["127.0.0.5"]})", "127.0.0.5", std::nullopt},
      {"not JSON", "Hello", "127.0.0.5", std::nullopt},
      {"an address off every local link", R"({"ingress":[],"IPaddr":["203.0.113.9/24"]})", "127.0.0.5",
       std::nullopt},
  };
  // One decoder serves all cases, so a malformed reply must not spoil the decoding of the next
  // one.
  doodle_labs::discovery::MsgDecoder decoder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Datagram reply;
    // The candidate's port is expected to be the port the reply came from.
    reply.source = {c.source, 13371};
    reply.data.assign(c.reply.begin(), c.reply.end());
    auto candidate = decoder.decode(reply);
    ASSERT_EQ(candidate.has_value(), c.address.has_value());
    if (!candidate) continue;
    EXPECT_EQ(candidate->address, *c.address);
    EXPECT_EQ(candidate->port, 13371);
    EXPECT_TRUE(candidate->info.isMember("ingress"));
  }
  // The repair has to turn the broken text into JSON that parses, with "lo" as the only sign of
  // the list that was left open.
  EXPECT_EQ(parse(doodle_labs::discovery::repair_ingress(R"({"ingress":],"IPaddr":["x"]})"))["ingress"][0],
            "lo");
}

// The lists from the cache, with no radio behind them.
class Lists : public ConnectionDriverDoodleLabs {
 public:
  static Timing timing() {
    Timing t;
    // Port 0 lets the system pick a free port, so these drivers can be created side by side
    // without competing for the fixed discovery port.
    t.local_port = 0;
    return t;
  }
  Lists() : ConnectionDriverDoodleLabs(timing()) {}
  using ConnectionDriverDoodleLabs::bandwidth_list;
  using ConnectionDriverDoodleLabs::cached;
  using ConnectionDriverDoodleLabs::channel_list;
  using ConnectionDriverDoodleLabs::extract_ip;
  using ConnectionDriverDoodleLabs::find_model;
  using ConnectionDriverDoodleLabs::reset_radio_state;
  using ConnectionDriverDoodleLabs::station_pattern_copy;
  using ConnectionDriverDoodleLabs::store_uci_value;
};

// An empty cache gives the fallback lists and defaults, and stored values then move the selected
// entries.
TEST(DoodleLabsLists, FallbacksWithoutARadio) {
  Lists driver;
  Json::Value list = driver.connection_settings();
  ASSERT_EQ(list.size(), 3u);
  const Json::Value& channel = list[0];
  EXPECT_EQ(channel["description"], "Channel");
  ASSERT_EQ(channel["values"].size(), 11u);
  EXPECT_EQ(channel["labels"][0], "1 - 2412 MHz");
  EXPECT_EQ(channel["labels"][10], "11 - 2462 MHz");
  // index is a position in values, not a value: channel 7 is the seventh entry and so has index 6.
  // The same holds for bandwidth "10" at index 2.
  EXPECT_EQ(channel["values"][6], 7);
  EXPECT_EQ(channel["index"], 6);
  const Json::Value& bandwidth = list[1];
  EXPECT_EQ(json::to_string(bandwidth["values"], false), R"(["3","5","10","15","20"])");
  EXPECT_EQ(bandwidth["labels"][2], "10 MHz");
  EXPECT_EQ(bandwidth["index"], 2);
  const Json::Value& distance = list[2];
  EXPECT_EQ(distance["description"], "Operating Distance");
  EXPECT_EQ(distance["values"].size(), 15u);
  EXPECT_EQ(distance["labels"][3], "4000 m");
  EXPECT_EQ(distance["index"], 3);
  // The stored distance 3500 moves the index from the default 3 to 0, while bandwidth 20 is found
  // at position 4 and channel 11 at position 10.
  driver.store_uci_value("wireless.radio0.distance", "3500");
  driver.store_uci_value("wireless.radio0.chanbw", "20");
  driver.store_uci_value("wireless.radio0.channel", "11");
  list = driver.connection_settings();
  EXPECT_EQ(list[2]["index"], 0);
  EXPECT_EQ(list[1]["index"], 4);
  EXPECT_EQ(list[0]["index"], 10);

  // Pairing: the template with the current credentials, then the two pairing lists.
  Json::Value pairing = driver.pairing_settings();
  // The two lists are counted from the end because the template in front has no fixed length here.
  // This must be an assertion: with fewer entries the unsigned subtraction below would wrap
  // around.
  ASSERT_GE(pairing.size(), 2u);
  EXPECT_EQ(pairing[pairing.size() - 2]["description"], "Pairing Channel");
  EXPECT_EQ(pairing[pairing.size() - 1]["description"], "Pairing Bandwidth");
  // The position of the password entry is not fixed, so the flag makes sure that the loop met one
  // and did not just pass over the list.
  bool password_seen = false;
  for (const auto& entry : pairing)
    if (entry["name"] == "password") {
      password_seen = true;
      EXPECT_EQ(entry["value"], "KettleBrightMoon");
    }
  EXPECT_TRUE(password_seen);

  // Forgetting the radio clears the values marked for it and keeps the others.
  driver.store_uci_value("mavp2p.mavp2p.enabled", "1");
  driver.reset_radio_state();
  EXPECT_EQ(driver.cached("wireless.radio0.channel"), std::nullopt);
  EXPECT_EQ(driver.cached("mavp2p.mavp2p.enabled"), "1");
}

// extract_ip returns the address and also stores the station pattern as a side effect.
TEST(DoodleLabsLists, ExtractIpSetsTheStationPattern) {
  Lists driver;
  EXPECT_EQ(driver.extract_ip("https://10.223.1.22"), "10.223.1.22");
  EXPECT_EQ(driver.station_pattern_copy(), "1.16");
  // A host name clears the pattern left by the previous address, so a station chosen for an
  // earlier radio is not looked for any longer.
  EXPECT_EQ(driver.extract_ip("https://radio.local"), "");
  EXPECT_EQ(driver.station_pattern_copy(), "");
}

TEST(DoodleLabsLists, RegistryCreatesTheDriver) {
  OSTREL_REQUIRE_NETNS();  // the discovery port is fixed
  // The first driver has to stay alive until the end of the test, since it holds the port that the
  // second creation needs.
  auto driver = dorvik::DriverFactory().create("DoodleLabs");
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->get_type(), "DoodleLabs");
  EXPECT_TRUE(driver->is_radio());
  EXPECT_EQ(driver->get_reconnect_timeout(), std::chrono::seconds(120));
  EXPECT_EQ(driver->get_defaults()["username"], "root");
  // A second driver on the same host cannot have the discovery port.
  EXPECT_THROW(dorvik::DriverFactory().create("DoodleLabs"), net::socket_error);
}

}  // namespace
