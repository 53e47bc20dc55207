// The ten types' templates against their documented contents: members, values and types, the
// order of members with their comments, and validators that compile.
#include "driver_templates.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "json_conv.h"
#include "support/json_text.h"

namespace {

// Accepts 1 to 64 letters, digits, underscores and hyphens. The slashes belong to the template
// text and are cut off before the pattern is compiled. The pattern has no backslash or quote, so
// it can be joined into the JSON strings below without escaping.
const std::string kV1 = "/^[0-9a-zA-Z_-]{1,64}$/";
// Differs from kV1 in two ways: it also accepts an exclamation mark and it needs at least 8
// characters. The hyphen stands last in the brackets, so it means itself and not a range.
const std::string kV2 = "/^[0-9a-zA-Z_!-]{8,64}$/";
// Searched for in the raw template text character by character, so any rewording of the template's
// comment has to be repeated here.
const std::string kDownload = "/* Maximum bandwidth used when downloading (f.e. images), 0 for no limit */";
// The two literals join into one string without a line break, so the template must hold this
// comment unbroken as well.
const std::string kStreaming =
    "/* Video streaming priority for this connection. Lowest priority connected link is used for video "
    "streaming. */";
// The settings entry shared by Generic, Herelink, USB-C, WIFI and Siyi. It carries no comma of its
// own; the settings text of each case adds one where another entry comes before it.
const std::string kMavlinkEntry =
    R"({"name": "mavlink", "description": "Stream mavlink", "value": true, "advanced": true})";

// Each case checks one type in two ways. The settings and defaults are compared as parsed JSON,
// where spacing and member order do not count, and the sequence is then searched for in the raw
// text, where order and comments do count.
struct TemplateCase {
  // A pointer to the accessor function, which is called only when the test reaches the case, so
  // building the table touches no template.
  const driver_templates::DriverTemplates& (*templates)();
  std::string type_name;
  std::string settings;  // expected settings array
  // Comments are left out because parsing drops them from the comparison; the sequence checks them
  // instead.
  std::string defaults;  // expected defaults object, without comments
  // Member keys (quoted) and comments in the order the raw text must show them; an object's
  // comment follows its closing brace.
  std::vector<std::string> sequence;
};

// The quotes keep a key from matching inside a longer one: "ip" with both quotes is not found in
// "static_ip" or "ip_status", and "bandwidth" is not found in "download_bandwidth".
std::string q(const std::string& key) { return "\"" + key + "\""; }
// Puts exactly one space on each side of the text, so a template comment with other spacing is not
// found.
std::string c(const std::string& comment) { return "/* " + comment + " */"; }

// Builds the whole table anew on each call. A new driver type needs a case here as well as its
// name in the registration-order test, because the loop over this table does not notice a
// registered type that has no case.
std::vector<TemplateCase> cases() {
  // Follows "type" in eight of the cases. DoodleLabs and TrellisWare expect no comment there, so
  // their sequences go straight on to "max_instances".
  const std::string connection_name = c("Connection driver name");
  const std::string max_instances = c("Maximum allowed number of instances");
  // Belongs to the "mavlink" member of the defaults. The settings entry of the same name has its
  // own description in kMavlinkEntry.
  const std::string mavlink = c("Enable/disable mavlink stream when connected");
  // Stands last in the sequences of the five types with a "pairing" object, after its members,
  // because the comment follows the closing brace.
  const std::string pairing = c("Pairing configuration");
  // Used by DoodleLabs and Microhard only, whose defaults hold a "local" object. It comes after
  // the last local member and before "pairing".
  const std::string local = c("Configuration for local radio");
  // Raw literals let the JSON keep its quotes unescaped. Where a constant is joined in, the
  // literal before it ends with the opening quote of the value and the one after it starts with
  // the closing quote, so kV1 becomes a complete JSON string. A key with no comment token after
  // it, such as "autopair" for Generic, is checked for its place only; a comment there would not
  // fail the test. The "ip" of Microhard has two comment tokens, since its explanation is written
  // as two comments.
  return {
      {&driver_templates::doodle_labs,
       "DoodleLabs",
       R"([{"name": "name", "description": "Instance name", "value": "DoodleLabs"},
           {"name": "ip", "description": "Radio IP", "value": "10.223.255.255"},
           {"name": "password", "description": "Password", "value": "$k$vane", "hidden": true, "validator": ")" +
           kV1 + R"("},
           {"name": "network_id", "description": "Network ID", "value": "TAMBORIX", "validator": ")" +
           kV2 + R"("},
           {"name": "country", "description": "Country", "value": "US"}])",
       R"({"type": "DoodleLabs", "max_instances": 2, "ip": "10.223.255.255", "username": "root",
           "password": "$k$vane", "download_bandwidth": 300000, "streaming_priority": 8,
           "rtsp_jitter_buffer": 50, "mavlink": true,
           "local": {"static_ip": "192.168.144.12", "static_netmask": "255.255.255.0", "priority_port": "2000"},
           "pairing": {"network_id": "TAMBORIX", "encryption_method": "psk2+ccmp",
                       "encryption_key": "8305917246", "channel": 7, "bandwidth": "15", "distance": "4000",
                       "country": "US", "frequency_band": "RM-2450", "nodes_in_network": "1_to_2",
                       "low_latency": "0", "qdetection_enabled": "0"}})",
       {q("type"),
        q("max_instances"),
        max_instances,
        q("ip"),
        c("Radio IP"),
        q("username"),
        c("DoodleLabs configuration username"),
        q("password"),
        c("DoodleLabs configuration password"),
        q("download_bandwidth"),
        kDownload,
        q("streaming_priority"),
        kStreaming,
        q("rtsp_jitter_buffer"),
        c("Video streaming RTSP jitter buffer"),
        q("mavlink"),
        mavlink,
        q("local"),
        q("static_ip"),
        c("Static IP for bw-wan interface"),
        q("static_netmask"),
        c("Static Netmask for bw-wan interface"),
        q("priority_port"),
        c("Priority UDP port"),
        local,
        q("pairing"),
        q("network_id"),
        c("Pairing network id"),
        q("encryption_method"),
        c("Default encryption method"),
        q("encryption_key"),
        c("Default encryption key"),
        q("channel"),
        c("Default channel"),
        q("bandwidth"),
        c("Default bandwidth"),
        q("distance"),
        c("Default operating distance"),
        q("country"),
        c("Default country"),
        q("frequency_band"),
        c("Default frequency band"),
        q("nodes_in_network"),
        c("Default nodes in network"),
        q("low_latency"),
        c("Default low latency"),
        q("qdetection_enabled"),
        c("Default qdetection enabled"),
        pairing}},
      {&driver_templates::microhard,
       "Microhard",
       R"([{"name": "name", "description": "Instance name", "value": "Microhard"},
           {"name": "ip", "description": "IP", "value": "", "advanced": true},
           {"name": "password", "description": "Password", "value": "wexlandgrip", "hidden": true, "validator": ")" +
           kV1 + R"("},
           {"name": "factory_password", "description": "Factory password", "value": "vobex", "hidden": true,
            "validator": ")" +
           kV1 + R"("},
           {"name": "network_id", "description": "Network ID", "value": "TAMBORIX", "validator": ")" +
           kV2 + R"("}])",
       R"({"type": "Microhard", "max_instances": 2, "password": "wexlandgrip", "factory_password": "vobex",
           "ip": "",
           "download_bandwidth": 300000, "streaming_priority": 10, "mavlink": true, "autopair": false,
           "local": {"mode": "0", "tx_rate": "8"},
           "pairing": {"network_id": "TAMBORIX", "encryption_key": "8305917246", "channel": "36",
                       "bandwidth": "0", "tx_power": "30"}})",
       {q("type"),
        connection_name,
        q("max_instances"),
        max_instances,
        q("password"),
        c("Microhard configuration password"),
        q("factory_password"),
        c("Microhard factory default password, tried when the password is refused"),
        q("ip"),
        c("Microhard unit IP, or broadcast IP for discovery."),
        c("If not set then try to discover on all available networks."),
        q("download_bandwidth"),
        kDownload,
        q("streaming_priority"),
        kStreaming,
        q("mavlink"),
        mavlink,
        q("autopair"),
        c("Enable/disable automatic pairing"),
        q("local"),
        q("mode"),
        c("Mode 0=master 1=slave 2=repeater 3=mesh"),
        q("tx_rate"),
        c("Virtual Interface TX Rate: 8 - BPSK FEC 1/2"),
        local,
        q("pairing"),
        q("network_id"),
        c("Pairing network id"),
        q("encryption_key"),
        c("Microhard pairing AES encryption key"),
        q("channel"),
        c("Pairing channel"),
        q("bandwidth"),
        c("Pairing bandwidth"),
        q("tx_power"),
        c("Pairing transmit power"),
        pairing}},
      {&driver_templates::silvus,
       "Silvus",
       R"([{"name": "name", "description": "Instance name", "value": "Silvus"},
           {"name": "ip", "description": "Radio IP", "value": "172.20.145.155"},
           {"name": "network_id", "description": "Network ID", "value": "TAMBORIX", "validator": ")" +
           kV2 + R"("}])",
       R"({"type": "Silvus", "max_instances": 2, "ip": "", "download_bandwidth": 300000,
           "streaming_priority": 8, "rtsp_jitter_buffer": 100, "mavlink": true, "battery": true,
           "pairing": {"encryption_method": "AES ECB 256", "encryption_key": "8305917246",
                       "network_id": "TAMBORIX", "channel": "2490", "bandwidth": "10", "tx_power": "30"}})",
       {q("type"),
        connection_name,
        q("max_instances"),
        max_instances,
        q("ip"),
        c("Radio IP, autodetect if empty"),
        q("download_bandwidth"),
        kDownload,
        q("streaming_priority"),
        kStreaming,
        q("rtsp_jitter_buffer"),
        c("Video streaming RTSP jitter buffer"),
        q("mavlink"),
        mavlink,
        q("battery"),
        c("Radio battery present, usually true for GCS"),
        q("pairing"),
        q("encryption_method"),
        c("Pairing encryption profile"),
        q("encryption_key"),
        c("Pairing encryption key"),
        q("network_id"),
        c("Pairing network id"),
        q("channel"),
        c("Pairing channel"),
        q("bandwidth"),
        c("Pairing bandwidth"),
        q("tx_power"),
        c("Pairing transmit power"),
        pairing}},
      {&driver_templates::ps_mpu5,
       "PsMpu5",
       R"([{"name": "name", "description": "Instance name", "value": "PsMpu5"},
           {"name": "ip", "description": "Radio IP", "value": "10.3.1.254"},
           {"name": "network_id", "description": "Network ID", "value": "TAMBORIX", "validator": ")" +
           kV2 + R"("}])",
       R"({"type": "PsMpu5", "max_instances": 2, "ip": "10.3.1.254", "download_bandwidth": 300000,
           "streaming_priority": 8, "mavlink": true,
           "pairing": {"network_id": "TAMBORIX",
                       "encryption_key": ")" +
           std::string("4728190563472819056347281905634728190563472819056347281905634728190563"
                       "472819056347281905634728190563472819056347281905634728190563") +
           R"(", "channel": "2472", "bandwidth": "5", "tx_power": "16.5"}})",
       {q("type"),
        connection_name,
        q("max_instances"),
        max_instances,
        q("ip"),
        c("Radio IP"),
        q("download_bandwidth"),
        kDownload,
        q("streaming_priority"),
        kStreaming,
        q("mavlink"),
        mavlink,
        q("pairing"),
        q("network_id"),
        c("Pairing network id"),
        q("encryption_key"),
        c("Default encryption key"),
        q("channel"),
        c("Pairing channel"),
        q("bandwidth"),
        c("Pairing bandwidth"),
        q("tx_power"),
        c("Pairing transmit power"),
        pairing}},
      {&driver_templates::trellisware,
       "TrellisWare",
       R"([{"name": "name", "description": "Instance name", "value": "TrellisWare"},
           {"name": "ip", "description": "Radio IP", "value": "10.1.0.2"}])",
       R"({"type": "TrellisWare", "max_instances": 2, "ip": "10.1.0.2", "download_bandwidth": 300000,
           "streaming_priority": 7, "mavlink": true,
           "pairing": {"frequency": 2500000000, "bandwidth": 10000000, "tx_power": 2000}})",
       {q("type"), q("max_instances"), max_instances, q("ip"), c("Radio IP"), q("download_bandwidth"),
        kDownload, q("streaming_priority"), kStreaming, q("mavlink"), mavlink, q("pairing"), q("frequency"),
        c("Pairing frequency"), q("bandwidth"), c("Pairing bandwidth"), q("tx_power"),
        c("Pairing transmit power"), pairing}},
      {&driver_templates::generic,
       "Generic",
       R"([{"name": "name", "description": "Instance name", "value": "Generic"},
           {"name": "ip", "description": "IP Prefix", "value": "tun"}, )" +
           kMavlinkEntry + "]",
       R"({"type": "Generic", "max_instances": 3, "ip": "tun", "ip_status": true, "streaming_priority": 20,
           "mavlink": true, "autopair": false})",
       {q("type"), connection_name, q("max_instances"), max_instances, q("ip"), c("IP prefix"),
        q("ip_status"), c("Connection detection based on IP"), q("streaming_priority"), kStreaming,
        q("mavlink"), mavlink, q("autopair")}},
      {&driver_templates::herelink,
       "Herelink",
       R"([{"name": "ip", "description": "IP Prefix", "value": ""}, )" + kMavlinkEntry + "]",
       R"({"type": "Herelink", "max_instances": 1, "ip": "192.168.144.11", "ip_status": true,
           "streaming_priority": 11, "mavlink": true, "autopair": false})",
       {q("type"), connection_name, q("max_instances"), max_instances, q("ip"), c("Hardcoded HereLink IP"),
        q("ip_status"), c("Connection detection based on IP"), q("streaming_priority"), kStreaming,
        q("mavlink"), mavlink, q("autopair")}},
      {&driver_templates::usb_c,
       "USB-C",
       "[" + kMavlinkEntry + "]",
       R"({"type": "USB-C", "max_instances": 1, "ip": "10.41.1", "ip_status": true, "streaming_priority": 100,
           "mavlink": true, "autopair": true})",
       {q("type"), connection_name, q("max_instances"), max_instances, q("ip"), c("IP prefix"),
        q("ip_status"), c("Connection detection based on IP"), q("streaming_priority"), kStreaming,
        q("mavlink"), mavlink, q("autopair"), c("Automatically pair with the vehicle")}},
      {&driver_templates::wifi,
       "WIFI",
       R"([{"name": "ip", "description": "IP Prefix", "value": "10.41.0"}, )" + kMavlinkEntry + "]",
       R"({"type": "WIFI", "max_instances": 1, "ip": "10.41.0", "ip_status": true, "streaming_priority": 90,
           "mavlink": true, "autopair": false})",
       {q("type"), connection_name, q("max_instances"), max_instances, q("ip"),
        c("IP on WiFi network interface"), q("ip_status"), c("Connection detection based on IP"),
        q("streaming_priority"), kStreaming, q("mavlink"), mavlink, q("autopair")}},
      {&driver_templates::siyi,
       "Siyi",
       R"([{"name": "ip", "description": "IP Prefix", "value": ""}, )" + kMavlinkEntry + "]",
       R"({"type": "Siyi", "max_instances": 1, "ip": "192.168.144.11", "ip_status": true,
           "streaming_priority": 11, "mavlink": true, "autopair": false})",
       {q("type"), connection_name, q("max_instances"), max_instances, q("ip"), c("Hardcoded Siyi IP"),
        q("ip_status"), c("Connection detection based on IP"), q("streaming_priority"), kStreaming,
        q("mavlink"), mavlink, q("autopair")}},
  };
}

using ostrel_test::parsed;

TEST(DriverTemplates, EveryTypeMatchesItsDocumentedTemplates) {
  // The trace names the type in each failure message. A failed ASSERT ends the whole test, so the
  // types after it are not checked in that run.
  for (const TemplateCase& expected : cases()) {
    SCOPED_TRACE(expected.type_name);
    const driver_templates::DriverTemplates& actual = expected.templates();
    EXPECT_EQ(actual.type_name, expected.type_name);

    const Json::Value settings = parsed(actual.settings_template);
    ASSERT_TRUE(settings.isArray());
    // The settings are an array, so the order of entries counts here, while the order of members
    // inside one entry does not.
    EXPECT_EQ(settings, parsed(expected.settings));

    const Json::Value defaults = parsed(actual.defaults_template);
    ASSERT_TRUE(defaults.isObject());
    // Value types count as well: the channel of DoodleLabs is the number 7 and that of Microhard
    // the text "36", and changing one into the other fails. Members that are missing or extra also
    // make the objects differ.
    EXPECT_EQ(defaults, parsed(expected.defaults));
    // The line above ties the template to the expected text, and this one ties that text to
    // type_name, so a slip inside the table itself shows up.
    EXPECT_EQ(defaults["type"].asString(), expected.type_name);

    // Members in order, each followed by its comment.
    std::size_t position = 0;
    // Each search starts where the last match ended. After "ip" is found, its comment may follow
    // at any distance, with the value and a comma between them, but not before the key.
    for (const std::string& token : expected.sequence) {
      // The search passes over text it does not know. An extra member is therefore caught by the
      // comparison of the defaults, not here.
      const std::size_t found = actual.defaults_template.find(token, position);
      // Has to stop the test, because adding a length to npos would wrap round and let the next
      // search start near the beginning.
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << token;
      // Moves past the whole token, so two equal tokens in a sequence would need two separate
      // places in the text.
      position = found + token.size();
    }
  }
}

TEST(DriverTemplates, AllListsTheTenTypesInRegistrationOrder) {
  std::vector<std::string> names;
  for (const driver_templates::DriverTemplates* templates : driver_templates::all())
    names.push_back(templates->type_name);
  // The order is that of driver_templates::all(), not the alphabetical one, and comparing whole
  // vectors also catches a missing or repeated type.
  EXPECT_EQ(names, (std::vector<std::string>{"DoodleLabs", "Generic", "Herelink", "Siyi", "Microhard",
                                             "Silvus", "USB-C", "WIFI", "PsMpu5", "TrellisWare"}));
  // The parsed comparison already expects equal entries for these two types. This one is stricter
  // and needs the same raw text, so a change to one must be made to both.
  EXPECT_EQ(driver_templates::siyi().settings_template, driver_templates::herelink().settings_template);
}

TEST(DriverTemplates, EveryValidatorCompilesAndTheDefaultNetworkIdPasses) {
  // Counts the validators checked, because the loop would also pass if the templates had lost all
  // of them.
  int validators = 0;
  for (const driver_templates::DriverTemplates* templates : driver_templates::all()) {
    for (const Json::Value& entry : parsed(templates->settings_template)) {
      // Most entries accept free text and have no validator, so they are passed over and not
      // counted.
      if (!entry.isMember("validator")) continue;
      const std::string text = entry["validator"].asString();
      SCOPED_TRACE(templates->type_name + " " + text);
      // Two slashes need two characters. A lone "/" would pass both checks below, and its length
      // minus 2 would wrap round, leaving an empty pattern that compiles.
      ASSERT_GE(text.size(), 2u);
      ASSERT_EQ(text.front(), '/');
      ASSERT_EQ(text.back(), '/');
      std::regex pattern;
      // The slashes only mark the ends of the pattern. If they were kept, std::regex would read
      // them as characters to match, and with the first one standing before the start anchor
      // nothing could match. A malformed pattern throws std::regex_error.
      ASSERT_NO_THROW(pattern = std::regex(text.substr(1, text.size() - 2), std::regex::ECMAScript));
      // Password validators are only compiled; the sample values below fit the network id rule
      // alone.
      if (entry["name"].asString() == "network_id") {
        // The default network id has exactly 8 characters, the shortest length allowed, so raising
        // the minimum would make the default itself invalid.
        EXPECT_TRUE(std::regex_match(entry["value"].asString(), pattern));
        // Nine characters with capitals, small letters, an underscore, a hyphen and an exclamation
        // mark, so each accepted kind but the digits is tried.
        EXPECT_TRUE(std::regex_match(std::string("Net_w-rk!"), pattern));
        // Every character is allowed, but there are only 7, so the length alone causes the
        // refusal.
        EXPECT_FALSE(std::regex_match(std::string("SHORT!7"), pattern));
        // Ten characters are long enough, so the space alone causes the refusal.
        EXPECT_FALSE(std::regex_match(std::string("with space"), pattern));
      }
      ++validators;
    }
  }
  // DoodleLabs gives 2, Microhard 3, Silvus and PsMpu5 1 each. A validator added to or removed
  // from a template changes this sum.
  EXPECT_EQ(validators, 7);  // three passwords, four network ids
}

}  // namespace
