// The driver base: settings accessors and their defaults (wrongly typed values included),
// merging, the pairing configuration, and status and telemetry reports.
#include "connection_driver.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <climits>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "support/log_capture.h"

namespace {

// One message per line.
struct LogCapture : ostrel_test::SpdlogCapture {
  // "%v" is spdlog's pattern for the bare message, without time or level, so the counts below
  // depend on the message text alone.
  LogCapture() : SpdlogCapture("%v") {}
};

// The driver most tests use. The base reads its three static strings for the type, the settings
// and the defaults, and the using-declarations make the address accessors and the report functions
// public, so that a test can report as a driver would.
class PairingDriver : public ConnectionDriverBase<PairingDriver> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;
  bool is_radio() override { return false; }
  Json::Value pairing_settings() override { return Json::Value(Json::arrayValue); }
  Json::Value connection_settings() override { return Json::Value(); }
  using ConnectionDriver::get_ip;
  using ConnectionDriver::report_status;
  using ConnectionDriver::report_telemetry;
  using ConnectionDriver::set_ip;
};
const std::string PairingDriver::type_name = "Pairing";
const std::string PairingDriver::settings_template = "[]";
// The names inside "pairing" decide which settings get_configuration picks out. The comment in the
// text is deliberate input: get_defaults has to parse it.
const std::string PairingDriver::defaults_template =
    R"({"type": "Pairing", /* comment */ "pairing": {"channel": 7, "network_id": "N"}})";

// The counterpart without a "pairing" object in its defaults, and with a jitter buffer default of
// its own.
class PlainDriver : public ConnectionDriverBase<PlainDriver> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;
  bool is_radio() override { return false; }
  Json::Value pairing_settings() override { return Json::Value(Json::arrayValue); }
  Json::Value connection_settings() override { return Json::Value(); }
  using ConnectionDriver::report_status;

 protected:
  // Replaces the base's default of 17, but gives way to a "rtsp_jitter_buffer" in the settings.
  int get_default_rtsp_jitter_buffer() const override { return 50; }
};
const std::string PlainDriver::type_name = "Plain";
const std::string PlainDriver::settings_template = "[]";
const std::string PlainDriver::defaults_template = R"({"type": "Plain"})";

// Its defaults break off after the colon and are not valid JSON, which makes get_defaults throw.
class BrokenDriver : public ConnectionDriverBase<BrokenDriver> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;
  bool is_radio() override { return false; }
  Json::Value pairing_settings() override { return Json::Value(); }
  Json::Value connection_settings() override { return Json::Value(); }
};
const std::string BrokenDriver::type_name = "Broken";
const std::string BrokenDriver::settings_template = "[]";
const std::string BrokenDriver::defaults_template = R"({"type": )";

// The parse result is dereferenced unchecked, so pass only valid JSON.
Json::Value doc(const std::string& text) { return *json::parse(text); }

TEST(ConnectionDriver, AccessorsAnswerTheirDefaultsForAbsentAndWronglyTypedSettings) {
  struct Case {
    const char* settings;
    std::string name, ip;
    bool autopair, mavlink;
    int download_bandwidth, streaming_priority, rtsp_jitter_buffer;
  };
  // INT_MAX is the answer for a bandwidth or priority that is not set, 17 the base's jitter buffer
  // default. 4294967296 and -3000000000 do not fit an int and count as wrongly typed. A fraction
  // is cut, 7.9 to 7, and a negative number is taken as it is, so -4 stays -4.
  const Case cases[] = {
      {"null", "", "", false, true, INT_MAX, INT_MAX, 17},
      {"{}", "", "", false, true, INT_MAX, INT_MAX, 17},
      {R"({"name": "a", "ip": "tun", "autopair": true, "mavlink": false, "download_bandwidth": 300000,
           "streaming_priority": 8, "rtsp_jitter_buffer": 50})",
       "a", "tun", true, false, 300000, 8, 50},
      // Only the booleans count: texts leave autopair off and MAVLink on.
      {R"({"autopair": "true", "mavlink": "false"})", "", "", false, true, INT_MAX, INT_MAX, 17},
      {R"({"autopair": 1, "mavlink": 0})", "", "", false, true, INT_MAX, INT_MAX, 17},
      // Scalars read as text the JSON library's way.
      {R"({"name": 5, "ip": true})", "5", "true", false, true, INT_MAX, INT_MAX, 17},
      {R"({"name": [], "ip": {"a": 1}, "download_bandwidth": "300000", "streaming_priority": [1],
           "rtsp_jitter_buffer": {"a": 1}})",
       "", "", false, true, INT_MAX, INT_MAX, 17},
      {R"({"download_bandwidth": 4294967296, "streaming_priority": -3000000000, "rtsp_jitter_buffer": "50"})",
       "", "", false, true, INT_MAX, INT_MAX, 17},
      {R"({"name": null, "download_bandwidth": null, "streaming_priority": 7.9, "rtsp_jitter_buffer": -4})",
       "", "", false, true, INT_MAX, 7, -4},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.settings);
    PairingDriver driver;
    // Wrongly typed members do not make init fail, and neither does null; each accessor sorts out
    // its own setting when it is read.
    ASSERT_TRUE(driver.init(doc(expected.settings)));
    EXPECT_EQ(driver.name(), expected.name);
    EXPECT_EQ(driver.get_ip(), expected.ip);
    EXPECT_EQ(driver.autopair(), expected.autopair);
    EXPECT_EQ(driver.is_mavlink_enabled(), expected.mavlink);
    EXPECT_EQ(driver.download_bandwidth(), expected.download_bandwidth);
    EXPECT_EQ(driver.streaming_priority(), expected.streaming_priority);
    EXPECT_EQ(driver.rtsp_jitter_buffer(), expected.rtsp_jitter_buffer);
  }
}

TEST(ConnectionDriver, TheDriversOwnJitterBufferDefaultApplies) {
  PlainDriver driver;
  ASSERT_TRUE(driver.init(doc("{}")));
  EXPECT_EQ(driver.rtsp_jitter_buffer(), 50);
  // configure works on a running set of settings: the value given here wins over the driver's
  // default from the next read on.
  ASSERT_TRUE(driver.configure(doc(R"({"rtsp_jitter_buffer": 80})")));
  EXPECT_EQ(driver.rtsp_jitter_buffer(), 80);
}

TEST(ConnectionDriver, AWronglyTypedSettingIsLoggedOnceAndWithoutItsValue) {
  // The capture has to exist before init, whose log line is among those counted.
  LogCapture capture;
  PairingDriver driver;
  ASSERT_TRUE(driver.init(doc(R"({"download_bandwidth": "s3cr3t-value", "password": "hunter22"})")));
  // Three reads of the same bad setting, so that a warning on each read would show as a count of
  // 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(driver.download_bandwidth(), INT_MAX);
  EXPECT_EQ(capture.count("Setting \"download_bandwidth\""), 1) << capture.text();
  EXPECT_EQ(capture.count("s3cr3t-value"), 1) << capture.text();  // only in the masked Init line
  // The password is masked by its name. The bandwidth text has no secret name and appears in the
  // Init line, so the warning itself must leave the value out.
  EXPECT_EQ(capture.count("hunter22"), 0) << capture.text();
}

TEST(ConnectionDriver, SetterAndRenameWriteTheirSettings) {
  PairingDriver driver;
  // Null settings are accepted and act as an empty object, which the setters then fill.
  ASSERT_TRUE(driver.init(Json::Value()));
  driver.rename("ground");
  driver.set_autopair(true);
  driver.set_ip("10.0.0.1");
  EXPECT_EQ(driver.name(), "ground");
  EXPECT_TRUE(driver.autopair());
  // Compares the whole object, so a setter that wrote an additional member would fail here too.
  EXPECT_EQ(driver.read_configuration(), doc(R"({"name": "ground", "autopair": true, "ip": "10.0.0.1"})"));
}

TEST(ConnectionDriver, ConfigureMergesTopLevelMembersAndReplacesObjectsWhole) {
  struct Case {
    const char* changes;
    bool result;
    const char* expected;
  };
  const char* initial = R"({"name": "n", "ip": "a", "local": {"x": 1, "y": 2}})";
  // The merge goes one level deep. With "local" holding x and y, a change of {"z": 3} leaves just
  // z, so whoever wants to keep x and y has to send them again. Null means no change and succeeds,
  // while an array or a text is refused.
  const Case cases[] = {
      {R"({"ip": "b"})", true, R"({"name": "n", "ip": "b", "local": {"x": 1, "y": 2}})"},
      {R"({"local": {"z": 3}, "new": [1]})", true,
       R"({"name": "n", "ip": "a", "local": {"z": 3}, "new": [1]})"},
      {"null", true, initial},
      {"{}", true, initial},
      // Not an object: refused, nothing changed.
      {R"(["ip", "b"])", false, initial},
      {R"("ip")", false, initial},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.changes);
    PairingDriver driver;
    ASSERT_TRUE(driver.init(doc(initial)));
    EXPECT_EQ(driver.configure(doc(expected.changes)), expected.result);
    // Checked for the refused changes as well: false must also mean that the old settings are
    // still whole.
    EXPECT_EQ(driver.read_configuration(), doc(expected.expected));
  }
}

TEST(ConnectionDriver, InitRefusesSettingsThatAreNotAnObject) {
  PairingDriver driver;
  EXPECT_FALSE(driver.init(doc("[1, 2]")));
  EXPECT_FALSE(driver.init(doc("5")));
  // A refused init does not spoil the driver; a later one with an object works as on a new driver.
  EXPECT_TRUE(driver.init(doc(R"({"name": "x"})")));
  EXPECT_EQ(driver.name(), "x");
}

TEST(ConnectionDriver, PairingConfigurationAndBroadcastInfoFollowStatusAndDefaults) {
  struct Case {
    const char* settings;
    DriverStatusEnum status;
    const char* configuration;
    const char* broadcast;
  };
  // The configuration holds the settings named in the "pairing" defaults, whatever the status. The
  // default values are not filled in: without a "channel" setting there is no channel 7 in the
  // result. The broadcast adds "type" and is null unless the status is CONNECTED or CONFIGURING.
  const Case cases[] = {
      {R"({"network_id": "TAMBORIX", "ip": "x"})", CONNECTED, R"({"network_id": "TAMBORIX"})",
       R"({"network_id": "TAMBORIX", "type": "Pairing"})"},
      {R"({"network_id": "T", "channel": 3})", CONFIGURING, R"({"network_id": "T", "channel": 3})",
       R"({"network_id": "T", "channel": 3, "type": "Pairing"})"},
      // No pairing member set: the configuration is null, the broadcast only "type".
      {R"({"ip": "x"})", CONNECTED, "null", R"({"type": "Pairing"})"},
      {R"({"network_id": "T"})", DISCONNECTED, R"({"network_id": "T"})", "null"},
      {R"({"network_id": "T"})", CONNECTION_LOST, R"({"network_id": "T"})", "null"},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.settings);
    PairingDriver driver;
    ASSERT_TRUE(driver.init(doc(expected.settings)));
    EXPECT_TRUE(driver.get_broadcast_info().isNull());  // status 0
    // The callback does nothing but is needed: without one the reported status would not be stored
    // and the broadcast would stay null.
    driver.register_status_callback([](const DriverStatusEnum&) {});
    driver.report_status(expected.status);
    EXPECT_EQ(driver.get_configuration(), doc(expected.configuration));
    EXPECT_EQ(driver.get_broadcast_info(), doc(expected.broadcast));
  }
}

TEST(ConnectionDriver, WithoutAPairingObjectTheConfigurationIsNull) {
  PlainDriver driver;
  // The settings do hold a channel and a network id, yet neither is picked, because this driver's
  // defaults name no pairing members.
  ASSERT_TRUE(driver.init(doc(R"({"channel": 7, "network_id": "N"})")));
  EXPECT_TRUE(driver.get_configuration().isNull());
  driver.register_status_callback([](const DriverStatusEnum&) {});
  driver.report_status(CONNECTED);
  EXPECT_EQ(driver.get_broadcast_info(), doc(R"({"type": "Plain"})"));
}

TEST(ConnectionDriver, BaseTemplatesAndDefaults) {
  PairingDriver driver;
  EXPECT_EQ(driver.get_type(), "Pairing");
  // Both sides are parsed, so spacing and the comment in the template play no part in the
  // comparison.
  EXPECT_EQ(driver.get_defaults(),
            doc(R"({"type": "Pairing", "pairing": {"channel": 7, "network_id": "N"}})"));
  EXPECT_EQ(ConnectionDriverBase<PairingDriver>::static_settings(), "[]");
  EXPECT_NE(ConnectionDriverBase<PairingDriver>::create(), nullptr);
  EXPECT_EQ(driver.get_reconnect_timeout(), std::chrono::seconds(30));
  EXPECT_EQ(driver.get_radio_webpage(), "");
  BrokenDriver broken;
  // Written out because EXPECT_THROW checks the type of an exception but not its message, which
  // has to name the driver type at fault. FAIL() leaves the test when nothing is thrown, and an
  // exception of another type fails it as well.
  try {
    broken.get_defaults();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid default settings for Broken");
  }
}

TEST(ConnectionDriver, StatusIsStoredOnlyWhileACallbackIsRegistered) {
  LogCapture capture;
  PairingDriver driver;
  ASSERT_TRUE(driver.init(doc(R"({"name": "g1"})")));
  // No callback is registered yet, so this report is dropped: the status stays 0 and nothing is
  // logged.
  driver.report_status(DISCONNECTED);
  EXPECT_EQ(driver.status(), 0);
  EXPECT_EQ(capture.count("reported status"), 0);

  std::vector<int> calls;
  std::vector<int> seen_in_callback;
  // The callback reads the status back from the driver. That shows it is stored first, and also
  // that status() can be called from inside a callback.
  driver.register_status_callback([&](const DriverStatusEnum& status) {
    calls.push_back(status);
    seen_in_callback.push_back(driver.status());  // already stored when the callback runs
  });
  driver.report_status(DISCONNECTED);
  driver.report_status(DISCONNECTED);
  driver.report_status(CONNECTED);
  // The repeated DISCONNECTED reaches the callback again, although the log below has one line for
  // it: the callback runs per report, the log line is written per change.
  EXPECT_EQ(calls, (std::vector<int>{100, 100, 101}));
  EXPECT_EQ(seen_in_callback, calls);
  EXPECT_EQ(driver.status(), CONNECTED);
  EXPECT_TRUE(driver.is_connected());
  EXPECT_EQ(capture.count("Driver g1 reported status: 100"), 1) << capture.text();
  EXPECT_EQ(capture.count("Driver g1 reported status: 101"), 1) << capture.text();

  // An empty function unregisters the callback. The next report is then dropped like the first
  // one, and the driver keeps its last stored status.
  driver.register_status_callback({});
  driver.report_status(DISCONNECTED);
  EXPECT_EQ(driver.status(), CONNECTED);
  EXPECT_EQ(calls.size(), 3u);
}

TEST(ConnectionDriver, ConnectedMeans101Or102) {
  // CONFIGURING counts as connected too. The error states, a lost connection and a plain
  // disconnect do not.
  for (const auto& [status, connected] :
       std::vector<std::pair<DriverStatusEnum, bool>>{{GENERIC_ERROR, false},
                                                      {CONNECTION_FAILED, false},
                                                      {AUTHENTICATION_FAILED, false},
                                                      {CONFIGURATION_FAILED, false},
                                                      {CONNECTION_LOST, false},
                                                      {DISCONNECTED, false},
                                                      {CONNECTED, true},
                                                      {CONFIGURING, true}}) {
    PairingDriver driver;
    // Registered so that the status is stored at all; otherwise it would stay 0 for each row.
    driver.register_status_callback([](const DriverStatusEnum&) {});
    driver.report_status(status);
    EXPECT_EQ(driver.status(), status);
    EXPECT_EQ(driver.is_connected(), connected) << status;
  }
}

// The exceptions come from the host's code and must end inside the report, so that the driver code
// calling it can carry on.
TEST(ConnectionDriver, AThrowingCallbackDoesNotEscapeTheReport) {
  PairingDriver driver;
  driver.register_status_callback([](const DriverStatusEnum&) { throw std::runtime_error("host failed"); });
  driver.register_telemetry_callback([](const std::string&) { throw std::runtime_error("host failed"); });
  EXPECT_NO_THROW(driver.report_status(CONNECTED));
  EXPECT_NO_THROW(driver.report_telemetry("{}"));
  // The status was stored before the callback ran, so the exception does not undo it.
  EXPECT_EQ(driver.status(), CONNECTED);
}

TEST(ConnectionDriver, TelemetryGoesToTheRegisteredCallbackOnly) {
  PairingDriver driver;
  driver.report_telemetry(R"({"RSSI": -40})");  // nobody listening: dropped
  std::vector<std::string> received;
  driver.register_telemetry_callback([&](const std::string& text) { received.push_back(text); });
  driver.report_telemetry(R"({"RSSI": -41})");
  // A second registration replaces the first instead of joining it: -42 goes to the new callback
  // and received keeps just -41. The -40 sent before any registration is not delivered later
  // either.
  driver.register_telemetry_callback([](const std::string&) {});
  driver.report_telemetry(R"({"RSSI": -42})");
  EXPECT_EQ(received, (std::vector<std::string>{R"({"RSSI": -41})"}));
}

TEST(ConnectionDriver, CustomSettingsReplaceByNameAndMaskSecrets) {
  LogCapture capture;
  PairingDriver driver;
  driver.add_custom_setting("max_tx_power_en", "1");
  // The same name again: the later value replaces the earlier one, so "0" remains and no second
  // entry appears.
  driver.add_custom_setting("max_tx_power_en", "0");
  driver.add_custom_setting("api_key", "topsecret");
  // The secret is stored in full, since the driver has to use it. Masking applies to the log line
  // alone and goes by the setting's name.
  EXPECT_EQ(driver.custom_settings(),
            (std::map<std::string, std::string>{{"max_tx_power_en", "0"}, {"api_key", "topsecret"}}));
  EXPECT_EQ(capture.count("Setting custom setting max_tx_power_en with value 0"), 1);
  EXPECT_EQ(capture.count("topsecret"), 0) << capture.text();
}

}  // namespace
