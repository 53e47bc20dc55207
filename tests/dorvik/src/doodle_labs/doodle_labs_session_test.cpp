// The DoodleLabs driver's ubus session and configuration writes against a scripted radio that
// stands in for the HTTPS exchange: exact request texts, answers, logins, and what each
// configuration writes.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "doodle_labs/doodle_labs_driver.h"
#include "json_conv.h"
#include "support/json_text.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using doodle_labs::ConnectionDriverDoodleLabs;
using net::http::Response;

using ostrel_test::parse;

// A ubus radio in memory: logs in with its password, answers the calls the driver makes, and
// keeps every request text.
struct FakeRadio {
  // Compared with the password of each login. The default is the one the driver sends when nothing
  // was configured, so tests that leave it alone log in at once.
  std::string password = "KettleBrightMoon";
  // Handed out by a successful login and required as the first parameter of each later call. A
  // test that changes it afterwards makes the driver's session unknown to the radio.
  std::string token = "0123456789abcdef0123456789abcdef";
  // File contents by path for the file read call. A path that is not in the map is answered with
  // status 4 and no data.
  std::map<std::string, std::string> files{{"/usr/lib/os-release", "OPENWRT_RELEASE=\"OpenWrt 19.07\"\n"}};
  // Output for each execution of the uci command, whatever its arguments are.
  std::string uci_show_stdout;
  // Names of the configurations whose uci set is answered with status 5. Only the set is refused;
  // a commit for the same name would still succeed.
  std::set<std::string> refused_configs;
  // Asked before the built-in answers, logins included. Returning no value hands the request on to
  // them.
  std::function<std::optional<Response>(const Json::Value&)> override_answer;
  std::vector<std::string> requests;  // raw texts
  // The same requests after parsing, in the same order. A request that comes while hang is set is
  // kept only as raw text.
  std::vector<Json::Value> parsed;
  // When set, the driver's request gets a future that is never fulfilled.
  bool hang = false;

  // Records the request first and then chooses the answer, so refused and overridden requests are
  // counted too.
  Response answer(const std::string& body) {
    requests.push_back(body);
    Json::Value request = parse(body);
    parsed.push_back(request);
    if (override_answer) {
      if (auto a = override_answer(request)) return *a;
    }
    Json::Value reply(Json::objectValue);
    reply["jsonrpc"] = "2.0";
    reply["id"] = request["id"];
    // The parameters are, in order, the session id, the object, the method and the arguments.
    const Json::Value& p = request["params"];
    const std::string object = p[1].asString(), method = p[2].asString();
    const Json::Value& args = p[3];
    // An answer is a list with the status first and, where there is something to return, the data
    // second.
    Json::Value result(Json::arrayValue);
    result.append(0);
    // The login is handled before the token is compared, because a driver that logs in has no
    // token yet.
    if (object == "session" && method == "login") {
      if (args["password"].asString() != password) {
        result[0] = 6;
      } else {
        Json::Value data;
        data["ubus_rpc_session"] = token;
        result.append(data);
      }
    } else if (p[0].asString() != token) {
      // An unknown session is an error object in place of a result, while the HTTP status stays
      // 200. The driver can only notice it in the body.
      reply["error"]["code"] = -32002;
      reply["error"]["message"] = "Access denied";
      return {200, json::to_string(reply, false)};
    } else if (object == "file" && method == "read") {
      auto it = files.find(args["path"].asString());
      if (it == files.end()) {
        result[0] = 4;
      } else {
        Json::Value data;
        data["data"] = it->second;
        result.append(data);
      }
    } else if (object == "file" && method == "exec") {
      Json::Value data;
      // Each command succeeds, but only uci returns text. Tests that need output from other tools
      // supply it through override_answer.
      data["code"] = 0;
      if (args["command"] == "uci") data["stdout"] = uci_show_stdout;
      result.append(data);
    } else if (object == "uci" && method == "set" && refused_configs.count(args["config"].asString())) {
      result[0] = 5;
    } else {
      // The remaining calls succeed with an empty object as data. The object is needed because the
      // driver treats an answer with a status alone as a failure.
      result.append(Json::Value(Json::objectValue));
    }
    reply["result"] = result;
    return {200, json::to_string(reply, false)};
  }

  // The requests after the login, as "object method arguments" lines.
  std::vector<std::string> calls() const {
    // Built from the parsed requests with logins left out, so the expected lists do not depend on
    // when the driver logs in. The arguments are printed with their keys in sorted order, which
    // the expected texts have to follow.
    std::vector<std::string> out;
    for (const auto& r : parsed) {
      const Json::Value& p = r["params"];
      if (p[2] == "login") continue;
      std::string line = p[1].asString() + " " + p[2].asString() + " " + json::to_string(p[3], false);
      out.push_back(line);
    }
    return out;
  }
};

// Replaces the HTTPS exchange with a FakeRadio, records the reported statuses and makes the
// protected methods callable. The session, cache and configuration logic under test stays that of
// the base class.
class TestDriver : public ConnectionDriverDoodleLabs {
 public:
  static Timing fast() {
    Timing t;
    t.local_port = 0;  // no fixed discovery port: these tests never discover
    return t;
  }
  // The radio is set as already discovered, so requests have a target without any search on the
  // network. The callback takes the lock because a status may be reported from another thread than
  // the one that reads the list.
  explicit TestDriver(FakeRadio& radio_) : ConnectionDriverDoodleLabs(fast()), radio(radio_) {
    register_status_callback([this](const DriverStatusEnum& s) {
      std::lock_guard<std::mutex> lock(mutex);
      statuses.push_back(s);
    });
    datalink::discovery::Candidate candidate;
    candidate.address = "127.0.0.1";
    set_discovered_radio(candidate);
  }
  ~TestDriver() override {
    stop_requested = true;
    // The callback writes to members of this class, which are destroyed before the base class is.
    // It is removed here so that a status reported during the base destructor cannot reach them.
    register_status_callback(nullptr);
  }

  // Each request passes through here, so the checks on method, address, path, header count and
  // timeout hold for all tests in this file that send something.
  std::future<Response> send_http_request(
      net::http::Method method, const net::http::Url& url,
      const std::vector<std::pair<net::http::Header, std::string>>& headers, const std::string& body,
      std::chrono::nanoseconds timeout, const std::string& pem) override {
    EXPECT_EQ(method, net::http::Method::POST);
    EXPECT_EQ(url.host, "127.0.0.1");
    EXPECT_EQ(url.port, 443);
    EXPECT_EQ(url.path, "/ubus");
    EXPECT_EQ(headers.size(), 1u);
    EXPECT_EQ(timeout, std::chrono::seconds(5));
    EXPECT_TRUE(pem.empty());
    // The promise is stored so that its future stays pending. If it were destroyed on return, the
    // future would become ready with a broken promise error and the wait would end by itself.
    if (radio.hang) {
      radio.requests.push_back(body);
      pending.emplace_back();
      return pending.back().get_future();
    }
    // The answer is set before the future is returned, so the driver's wait ends at once and the
    // tests run without real delays.
    std::promise<Response> promise;
    promise.set_value(radio.answer(body));
    return promise.get_future();
  }

  void set_status(DriverStatusEnum s) { report_status(s); }
  void set_extended(bool on) { set_extended_telemetry(on); }
  // Returns a copy made under the lock, so a test can look at it while further statuses arrive.
  std::vector<int> reported() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }

  using ConnectionDriverDoodleLabs::bandwidth_list;
  using ConnectionDriverDoodleLabs::cached;
  using ConnectionDriverDoodleLabs::channel_list;
  using ConnectionDriverDoodleLabs::commit;
  using ConnectionDriverDoodleLabs::configure_unlocked;
  using ConnectionDriverDoodleLabs::connect_to_radio;
  using ConnectionDriverDoodleLabs::extract_ip;
  using ConnectionDriverDoodleLabs::file_exec;
  using ConnectionDriverDoodleLabs::file_read;
  using ConnectionDriverDoodleLabs::find_model;
  using ConnectionDriverDoodleLabs::has_session;
  using ConnectionDriverDoodleLabs::pending_configuration_copy;
  using ConnectionDriverDoodleLabs::request_all_settings;
  using ConnectionDriverDoodleLabs::request_freqlist;
  using ConnectionDriverDoodleLabs::request_models;
  using ConnectionDriverDoodleLabs::request_rssi;
  using ConnectionDriverDoodleLabs::rpc_authenticate;
  using ConnectionDriverDoodleLabs::rpc_login;
  using ConnectionDriverDoodleLabs::rpc_request;
  using ConnectionDriverDoodleLabs::station_pattern_copy;
  using ConnectionDriverDoodleLabs::store_uci_value;
  using ConnectionDriverDoodleLabs::uci_set;
  using ConnectionDriverDoodleLabs::uci_show;

  // Held by reference so that a test can change the radio while the driver lives. The radio has to
  // be declared before the driver and so outlive it.
  FakeRadio& radio;
  std::vector<std::promise<Response>> pending;
  std::mutex mutex;
  // Statuses in the order reported, kept as int so that they compare with plain lists of numbers.
  // Guarded by mutex.
  std::vector<int> statuses;
  bool stop_requested = false;
};

using LogCapture = ostrel_test::SpdlogCapture;

// Builds the four parameters of a file read in the order in which FakeRadio takes them apart, for
// tests that call rpc_request directly instead of file_read.
Json::Value file_params(const char* path) {
  Json::Value p(Json::arrayValue);
  p.append("");
  p.append("file");
  p.append("read");
  Json::Value a;
  a["path"] = path;
  p.append(a);
  return p;
}

TEST(DoodleLabsSession, RequestTextsAndIdsCountFromOneAfterEachLogin) {
  FakeRadio radio;
  TestDriver driver(radio);
  radio.files["/etc/models_conf"] = "{}";
  // Nobody has logged in yet, so the first read does so by itself. The second read uses the same
  // session, which makes three requests for two reads.
  EXPECT_EQ(driver.file_read("/etc/models_conf"), "{}");
  EXPECT_EQ(driver.file_read("/etc/models_conf"), "{}");
  ASSERT_EQ(radio.requests.size(), 3u);
  // The texts can be compared as a whole because the JSON writer puts the keys in sorted order and
  // adds no blanks.
  EXPECT_EQ(
      radio.requests[0],
      R"({"id":1,"jsonrpc":"2.0","method":"call","params":["00000000000000000000000000000000","session","login",)"
      R"({"password":"KettleBrightMoon","username":"root"}]})");
  EXPECT_EQ(radio.requests[1], R"({"id":2,"jsonrpc":"2.0","method":"call","params":[")" + radio.token +
                                   R"(","file","read",{"path":"/etc/models_conf"}]})");
  EXPECT_EQ(radio.requests[2], R"({"id":3,"jsonrpc":"2.0","method":"call","params":[")" + radio.token +
                                   R"(","file","read",{"path":"/etc/models_conf"}]})");

  // exec with and without arguments; a new login starts the ids again.
  driver.file_exec("iw", {"wlan0", "station", "dump"});
  // With no arguments the params member is left out and not sent as an empty list.
  driver.file_exec("wifi", {});
  EXPECT_EQ(radio.requests[3],
            R"({"id":4,"jsonrpc":"2.0","method":"call","params":[")" + radio.token +
                R"(","file","exec",{"command":"iw","params":["wlan0","station","dump"]}]})");
  EXPECT_EQ(radio.requests[4], R"({"id":5,"jsonrpc":"2.0","method":"call","params":[")" + radio.token +
                                   R"(","file","exec",{"command":"wifi"}]})");
  // The explicit login takes id 1 again, so the commit that follows carries id 2 although five
  // requests went out before.
  ASSERT_TRUE(driver.rpc_login());
  driver.commit("wireless");
  EXPECT_EQ(parse(radio.requests.back())["id"], 2);
  EXPECT_EQ(radio.requests.back(), R"({"id":2,"jsonrpc":"2.0","method":"call","params":[")" + radio.token +
                                       R"(","uci","commit",{"config":"wireless"}]})");
}

TEST(DoodleLabsSession, AnswerTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    // True only for the error that says the session is unknown. Other failures leave the session
    // and the status as they were.
    bool drops_session;
  };
  // A call succeeds when the HTTP status is 200 and the second item of the result is there and not
  // null. The status number inside the result does not decide: 4 with data passes, 0 without data
  // does not. With HTTP 500 even a good body is a failure.
  const std::vector<Case> cases{
      {"status and data", 200, R"({"jsonrpc":"2.0","id":2,"result":[0,{"data":"x"}]})", true, false},
      {"status 4 with data", 200, R"({"jsonrpc":"2.0","id":2,"result":[4,{"data":"x"}]})", true, false},
      {"status only", 200, R"({"jsonrpc":"2.0","id":2,"result":[0]})", false, false},
      {"null data", 200, R"({"jsonrpc":"2.0","id":2,"result":[0,null]})", false, false},
      {"result not an array", 200, R"({"jsonrpc":"2.0","id":2,"result":{"a":1}})", false, false},
      {"unknown session", 200,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"Access denied"}})", false, true},
      {"no such method", 200,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})", false, false},
      {"error of the wrong type", 200, R"({"jsonrpc":"2.0","id":2,"error":"bad"})", false, false},
      {"HTTP 500", 500, R"({"jsonrpc":"2.0","id":2,"result":[0,{"data":"x"}]})", false, false},
      {"empty body", 200, "", false, false},
      {"not JSON", 200, "<html>oops</html>", false, false},
      {"JSON array", 200, "[1,2]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRadio radio;
    TestDriver driver(radio);
    // The driver starts as connected, so a dropped session shows as a new last status and a kept
    // one leaves CONNECTED in place.
    driver.set_status(CONNECTED);
    // The login comes before the override is set, otherwise the case's answer would be given to
    // the login and not to the request being checked.
    ASSERT_TRUE(driver.rpc_login());
    radio.override_answer = [&](const Json::Value&) -> std::optional<Response> {
      return Response{c.status, c.body};
    };
    Json::Value out;
    EXPECT_EQ(driver.rpc_request(file_params("/x"), out), c.ok);
    EXPECT_EQ(driver.has_session(), !c.drops_session);
    const auto statuses = driver.reported();
    EXPECT_EQ(statuses.back(), c.drops_session ? DISCONNECTED : CONNECTED);
  }
}

TEST(DoodleLabsSession, LoginsAndNoSecretInTheLog) {
  // The capture covers all blocks below, and its text is read only after their drivers are gone,
  // so messages from their destructors are searched as well.
  LogCapture log;
  {
    FakeRadio radio;
    radio.password = "KettleBrightMoon";
    TestDriver driver(radio);
    EXPECT_FALSE(driver.rpc_authenticate("Pass_word1"));
    EXPECT_FALSE(driver.has_session());
    EXPECT_TRUE(driver.rpc_authenticate("KettleBrightMoon"));
    EXPECT_TRUE(driver.has_session());
  }
  {
    // Neither password: the request that needed the login is never sent.
    FakeRadio radio;
    radio.password = "other";
    TestDriver driver(radio);
    Json::Value out;
    EXPECT_FALSE(driver.rpc_request(file_params("/x"), out));
    // No calls but two requests means that both were logins: the driver tried a second password
    // after the first was refused and then gave up.
    ASSERT_EQ(radio.calls().size(), 0u);
    EXPECT_EQ(radio.requests.size(), 2u);
  }
  {
    // An empty session id is no login.
    FakeRadio radio;
    radio.override_answer = [](const Json::Value&) -> std::optional<Response> {
      return Response{200, R"({"jsonrpc":"2.0","id":1,"result":[0,{"ubus_rpc_session":""}]})"};
    };
    TestDriver driver(radio);
    EXPECT_FALSE(driver.rpc_login());
    EXPECT_FALSE(driver.has_session());
  }
  const std::string text = log.text();
  // Finding the masked line proves that the capture works. Without it the searches for the secrets
  // below would also pass on an empty log.
  EXPECT_NE(text.find("Successfully authenticated, RPC Token: ********"), std::string::npos);
  EXPECT_EQ(text.find("0123456789abcdef0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text.find("KettleBrightMoon"), std::string::npos);
  EXPECT_EQ(text.find("Pass_word1"), std::string::npos);
}

TEST(DoodleLabsSession, ExpiredSessionLogsInAgainWithTheNewToken) {
  FakeRadio radio;
  TestDriver driver(radio);
  driver.set_status(CONNECTED);
  ASSERT_TRUE(driver.rpc_login());
  radio.token = "ffffffffffffffffffffffffffffffff";  // the radio forgot the session
  Json::Value out;
  // The request that meets the unknown session fails and is not repeated within the same call. The
  // driver drops the session and reports the disconnect, and the caller has to ask again.
  EXPECT_FALSE(driver.rpc_request(file_params("/usr/lib/os-release"), out));
  EXPECT_FALSE(driver.has_session());
  EXPECT_EQ(driver.reported().back(), DISCONNECTED);
  // The next request logs in first and carries the token just obtained.
  EXPECT_FALSE(driver.file_read("/usr/lib/os-release").empty());
  EXPECT_EQ(parse(radio.requests.back())["params"][0], radio.token);
  // Id 2 shows that exactly one login, with id 1, came before the repeated read.
  EXPECT_EQ(parse(radio.requests.back())["id"], 2);
}

TEST(DoodleLabsSession, StopDuringAPendingAnswerEndsTheWaitPromptly) {
  LogCapture log;
  FakeRadio radio;
  TestDriver driver(radio);
  // Set before the thread starts, so the login cannot get an immediate answer.
  radio.hang = true;
  // The login runs in its own thread because it blocks on the answer while this thread calls stop.
  auto result = std::async(std::launch::async, [&] { return driver.rpc_login(); });
  // Wait until the login is on the wire, then stop.
  for (int i = 0; i < 200 && result.wait_for(5ms) != std::future_status::ready; ++i) {
  }
  // The login cannot finish by itself, so the loop above normally runs its full 200 * 5 ms = 1 s.
  // The clock starts only now so that this second is not counted.
  const auto start = std::chrono::steady_clock::now();
  driver.stop();
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  // 300 ms is far below the 5 s that a request may take, so a wait that ends only with the request
  // timeout fails here. The 2 s above are just a limit for the test itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(result.get());
  EXPECT_NE(log.text().find("Operation timed out"), std::string::npos);
}

TEST(DoodleLabsSession, UciShowFillsOnlyKnownKeys) {
  FakeRadio radio;
  // The lines cover the forms of the output: a section header, quoted values, a lone opening
  // quote, a line without an equals sign, an unquoted number, an unknown key and an empty value.
  // Only known keys with a readable value may reach the cache.
  radio.uci_show_stdout =
      "wireless.radio0=wifi-device\n"
      "wireless.radio0.channel='36'\n"
      "wireless.radio0.chanbw='20'\n"
      "wireless.radio0.distance='\n"
      "wireless.wifi0.key='a=b'\n"
      "no equals sign\n"
      "simpleconfig.@dscp[0].port=2000\n"
      "unknown.key='x'\n"
      "wireless.radio0.country=\n";
  TestDriver driver(radio);
  driver.uci_show();
  EXPECT_EQ(driver.cached("wireless.radio0.channel"), "36");
  EXPECT_EQ(driver.cached("wireless.radio0.chanbw"), "20");
  // The lone quote stores an empty text, while the country line with nothing after the equals sign
  // below stores nothing.
  EXPECT_EQ(driver.cached("wireless.radio0.distance"), "");
  EXPECT_EQ(driver.cached("wireless.wifi0.key"), "a=b");  // split at the first '=' only
  EXPECT_EQ(driver.cached("simpleconfig.@dscp[0].port"), "2000");
  EXPECT_EQ(driver.cached("unknown.key"), std::nullopt);
  EXPECT_EQ(driver.cached("wireless.radio0.country"), std::nullopt);
}

TEST(DoodleLabsTelemetry, PollTable) {
  const std::string summary =
      "wlan0     ESSID: \"TAMBORIX\"\n          Mode: Mesh Point  Channel: 36 (5.180 GHz)\n"
      "          Tx-Power: 30 dBm  Link Quality: 50/70\n          Signal: -60 dBm  Noise: -95 dBm\n"
      "          Bit Rate: 65.0 MBit/s\n";
  // The received bytes are 3000000000, which is above the largest signed 32-bit number, so the
  // telemetry shows whether the counter stays intact on its way out.
  const std::string station =
      "Station 00:30:1a:4e:01:16 (on wlan0)\n\trx bytes:\t3000000000\n\trx packets:\t10\n\ttx bytes:\t20\n"
      "\ttx packets:\t30\n\tsignal:  \t-61 [-63, -65] dBm\n\ttx bitrate:\t72.5 MBit/s\n\trx bitrate:\t58.5 "
      "MBit/s\n";
  struct Case {
    const char* name;
    DriverStatusEnum status;
    bool extended;
    // Makes each command fail, to show that a poll which gets no text sends no telemetry.
    bool tools_fail;
    bool result;
    std::string telemetry;  // "" for none
    // Commands expected on the radio, in order. An empty list means that the poll must not run any
    // tool.
    std::vector<std::string> commands;
  };
  // In the extended case the station values are laid over the summary: RSSI changes from -60 to
  // -61 and tx_mhz from 65.0 to 72.5, while SNR stays 35 from the summary. When the first tool
  // fails, the second one is not run.
  const std::vector<Case> cases{
      {"summary only",
       CONNECTED,
       false,
       false,
       true,
       R"({"RSSI":-60,"SNR":35,"bandwidth":"15","channel":36,"frequency":5180,"network_id":"TAMBORIX","noise":-95,)"
       R"("quality":71,"tx_mhz":65.0,"txpower":30})",
       {"iwinfo"}},
      {"with the station part",
       CONNECTED,
       true,
       false,
       true,
       R"({"RSSI":-61,"RSSI1":-63,"RSSI2":-65,"SNR":35,"bandwidth":"15","channel":36,"frequency":5180,)"
       R"("network_id":"TAMBORIX","noise":-95,"quality":71,"rx_mhz":58.5,"rx_packets":10,"rx_rate":3000000000,)"
       R"("tx_mhz":72.5,"tx_packets":30,"tx_rate":20,"txpower":30})",
       {"iwinfo", "iw"}},
      {"configuring: success without a poll", CONFIGURING, true, false, true, "", {}},
      {"not connected", DISCONNECTED, true, false, false, "", {}},
      {"the radio's tools fail", CONNECTED, true, true, false, "", {"iwinfo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRadio radio;
    radio.override_answer = [&](const Json::Value& r) -> std::optional<Response> {
      // Only command executions are replaced. The login still gets the radio's own answer, which
      // the poll needs for its session.
      if (r["params"][2] != "exec") return std::nullopt;
      // A status without data makes the request itself fail, so the poll stops before it has any
      // text to parse.
      if (c.tools_fail) return Response{200, R"({"jsonrpc":"2.0","id":3,"result":[4]})"};
      Json::Value reply;
      reply["jsonrpc"] = "2.0";
      reply["id"] = r["id"];
      reply["result"][0] = 0;
      reply["result"][1]["stdout"] = r["params"][3]["command"] == "iwinfo" ? summary : station;
      return Response{200, json::to_string(reply, false)};
    };
    TestDriver driver(radio);
    std::vector<std::string> telemetry;
    driver.register_telemetry_callback([&](const std::string& t) { telemetry.push_back(t); });
    driver.set_extended(c.extended);
    // The summary text holds no bandwidth. The 15 in the expected telemetry comes from this cached
    // value.
    driver.store_uci_value("wireless.radio0.chanbw", "15");
    driver.set_status(c.status);
    EXPECT_EQ(driver.request_rssi(), c.result);
    EXPECT_EQ(telemetry.size(), c.telemetry.empty() ? 0u : 1u);
    if (!telemetry.empty()) {
      EXPECT_EQ(telemetry[0], c.telemetry);
    }
    // Logins and other calls are filtered out, so the list shows just which tools the poll ran.
    std::vector<std::string> commands;
    for (const auto& r : radio.parsed)
      if (r["params"][2] == "exec") commands.push_back(r["params"][3]["command"].asString());
    EXPECT_EQ(commands, c.commands);
    // The callback refers to the local vector, which is destroyed before the driver because it was
    // declared later.
    driver.register_telemetry_callback(nullptr);
  }
}

// ---- configuration writes ---------------------------------------------------------------------

const char* kRadioUci[][2] = {
    {"wireless.radio0.disabled", "0"},
    {"wireless.radio0.country", "US"},
    {"wireless.radio0.channel", "7"},
    {"wireless.radio0.chanbw", "10"},
    {"wireless.radio0.distance", "4000"},
    {"wireless.radio0.dynamic_txpower", "1"},
    {"wireless.radio0.txpower", "30"},
    {"wireless.wifi0.encryption", "psk2+ccmp"},
    {"wireless.wifi0.key", "8305917246"},
    {"wireless.wifi0.mesh_id", "TAMBORIX"},
    {"simpleconfig.@general[0].freq_band", "RM-2450-2J-XW"},
    {"simpleconfig.@general[0].low_latency", "0"},
    {"simpleconfig.@general[0].nodes_in_network", "1_to_2"},
    {"simpleconfig.@general[0].qdetection_enabled", "0"},
    {"simpleconfig.@general[0].static_ipv4_br_wan", "192.168.144.12"},
    {"simpleconfig.@general[0].static_ipv4_mask", "255.255.255.0"},
    {"simpleconfig.@dscp[0].port", "2000"},
    {"mavp2p.mavp2p.enabled", "1"},
    {"mavp2p.@udpendpoint[0].address", "10.223.1.22"},
    {"mavp2p.@udpendpoint[0].mode", "udpc"},
    {"central_config.@primary[0].enabled", "1"},
    {"central_config.@primary[0].primary_addr", "::1"},
};

// The entries are chosen for their edge cases: a bandwidth of 0, one given as text, a model number
// that begins with another one, and a model without channels.
const char* kModels = R"({"models":[
  {"model":"RM-2450-2J-XW","bandwidth":[{"bw":3},{"bw":5},{"bw":0},{"bw":"7"}],"channels":[{"ch":1,"freq":2412},{"ch":2,"freq":2417}]},
  {"model":"RM-24501-2J","bandwidth":[{"bw":40}]},
  {"model":"RM-915-2J-XW","bandwidth":[{"bw":5},{"bw":10}],"channels":[{"ch":3,"freq":915}]}]})";

// Everything the radio holds, as a configuration would name it.
const char* kSameConfiguration = R"({"country":"US","channel":7,"bandwidth":"10","distance":"4000",
  "encryption_method":"psk2+ccmp","encryption_key":"8305917246","network_id":"TAMBORIX","frequency_band":"RM-2450",
  "low_latency":"0","nodes_in_network":"1_to_2","qdetection_enabled":"0","static_ip":"192.168.144.12",
  "static_netmask":"255.255.255.0","priority_port":"2000","vehicle_driver_webpage":"https://10.223.1.22"})";

// One configuration applied to a radio whose values are kRadioUci with some changes, and what must
// come of it.
struct ConfigCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> uci;  // changes to the radio's values ("!" removes)
  std::string configuration;
  // Configurations whose uci set the radio refuses in this case.
  std::set<std::string> refused;
  bool result;
  // The exact calls in order, without logins. An empty list means that nothing may be sent, also
  // where the result is true.
  std::vector<std::string> calls;
};

TEST(DoodleLabsConfigure, WritesTable) {
  // Each group is a set followed by its commit, in the order central_config, simple_config,
  // mavp2p, wireless, and only values that differ are written. Some are fixed: txpower 20 becomes
  // 30 and disabled 1 becomes 0 though the configuration names neither. A refused set gets no
  // commit and ends the run, and a value that fails validation stops it before any write. With
  // reconfigure_driver a single central-config call replaces the groups.
  const std::vector<ConfigCase> cases{
      {"nothing differs", {}, kSameConfiguration, {}, true, {}},
      {"a full configuration",
       {{"wireless.radio0.txpower", "20"}, {"wireless.radio0.disabled", "1"}},
       R"({"channel":3,"bandwidth":"20","distance":"8000","encryption_key":"1112223334","network_id":"NEWNETWORK",
           "priority_port":"5000","static_ip":"192.168.144.13","low_latency":"1","qdetection_enabled":"1",
           "gcs_driver_webpage":"https://10.223.1.30"})",
       {},
       true,
       {R"(uci set {"config":"central_config","section":"@primary[0]","values":{"primary_addr":"10.223.1.30"}})",
        R"(uci commit {"config":"central_config"})",
        R"(uci set {"config":"simple_config","section":"@general[0]","values":{"low_latency":"1","port":"5000","qdetection_enabled":"1","static_ipv4_br_wan":"192.168.144.13"}})",
        R"(uci commit {"config":"simple_config"})",
        R"(uci set {"config":"mavp2p","section":"@udpendpoint[0]","values":{"mode":"udps"}})",
        R"(uci commit {"config":"mavp2p"})",
        R"(uci set {"config":"wireless","section":"radio0","values":{"chanbw":"20","channel":"3","disabled":"0","distance":"8000","txpower":"30"}})",
        R"(uci set {"config":"wireless","section":"wifi0","values":{"key":"1112223334","mesh_id":"NEWNETWORK"}})",
        R"(uci commit {"config":"wireless"})", R"(file exec {"command":"wifi"})"}},
      {"vehicle radio web page",
       {{"mavp2p.@udpendpoint[0].address", ""},
        {"mavp2p.@udpendpoint[0].mode", "udps"},
        {"central_config.@primary[0].primary_addr", "10.223.1.30"}},
       R"({"vehicle_driver_webpage":"https://10.223.1.22"})",
       {},
       true,
       {R"(uci set {"config":"central_config","section":"@primary[0]","values":{"primary_addr":"::1"}})",
        R"(uci commit {"config":"central_config"})",
        R"(uci set {"config":"mavp2p","section":"@udpendpoint[0]","values":{"address":"10.223.1.22","mode":"udpc"}})",
        R"(uci commit {"config":"mavp2p"})"}},
      {"no mavp2p on the radio",
       {{"mavp2p.mavp2p.enabled", "!"}, {"mavp2p.@udpendpoint[0].address", "!"}},
       R"({"vehicle_driver_webpage":"https://10.223.1.22"})",
       {},
       true,
       {}},
      {"nodes in network the radio never reported",
       {{"simpleconfig.@general[0].nodes_in_network", "!"}},
       R"({"nodes_in_network":"3_to_5"})",
       {},
       true,
       {}},
      {"band change",
       {},
       R"({"frequency_band":"RM-915"})",
       {},
       true,
       {R"(uci set {"config":"simple_config","section":"@general[0]","values":{"freq_band":"RM-915-2J-XW"}})",
        R"(uci commit {"config":"simple_config"})",
        R"(uci set {"config":"system","section":"@system[0]","values":{"submodel":"RM-915-2J-XW"}})",
        R"(uci commit {"config":"system"})",
        R"(uci set {"config":"central_acs","section":"@general[0]","values":{"freq_band":"RM-915-2J-XW"}})",
        R"(uci commit {"config":"central_acs"})", R"(iwinfo freqlist {"device":"wlan0"})"}},
      {"central configuration",
       {},
       R"({"reconfigure_driver":true,"channel":3})",
       {},
       true,
       {R"(central-config config {"config":{"bandwidth":"10","channel":"3","submodel":"RM-2450-2J-XW"},"delay":0,"dest":"all"})"}},
      {"central configuration, nothing differs",
       {},
       R"({"reconfigure_driver":true,"channel":7})",
       {},
       true,
       {}},
      {"central configuration on a radio that is not the master",
       {{"central_config.@primary[0].primary_addr", "10.223.1.30"}},
       R"({"reconfigure_driver":true,"channel":3})",
       {},
       true,
       {}},
      {"central configuration without a known band",
       {{"simpleconfig.@general[0].freq_band", "!"}},
       R"({"reconfigure_driver":true,"channel":3})",
       {},
       false,
       {}},
      {"a failing group stops the rest",
       {{"central_config.@primary[0].enabled", "0"}},
       R"({"channel":3,"low_latency":"1"})",
       {"central_config"},
       false,
       {R"(uci set {"config":"central_config","section":"@primary[0]","values":{"enabled":"1"}})"}},
      {"a failing wireless group",
       {},
       R"({"channel":3,"network_id":"NEWNETWORK"})",
       {"wireless"},
       false,
       {R"(uci set {"config":"wireless","section":"radio0","values":{"channel":"3"}})"}},
      {"acs reset whatever its value",
       {},
       R"({"acs_multiband_reset":false})",
       {},
       true,
       {R"(uci set {"config":"acs_multiband","section":"settings","values":{"enable":"0"}})",
        R"(uci commit {"config":"acs_multiband"})", R"(file exec {"command":"wifi"})",
        R"(uci set {"config":"acs_multiband","section":"settings","values":{"enable":"1"}})",
        R"(uci commit {"config":"acs_multiband"})", R"(file exec {"command":"wifi"})"}},
      {"a command in a numeric value", {}, R"({"channel":"7; reboot"})", {}, false, {}},
      {"a control character in a text", {}, R"({"network_id":"TAMBO\nRIX"})", {}, false, {}},
      {"an object for a text", {}, R"({"country":{"a":1}})", {}, false, {}},
      {"a new password waits for a new login", {}, R"({"password":"Other_pass1","channel":3})", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRadio radio;
    radio.files["/etc/models_conf"] = kModels;
    radio.refused_configs = c.refused;
    TestDriver driver(radio);
    // Without the connected status the configuration would be refused before anything is compared
    // or written.
    driver.set_status(CONNECTED);
    // The radio's values with the case's changes; "!" is a value the radio never listed.
    std::map<std::string, std::string> values;
    for (const auto& entry : kRadioUci) values[entry[0]] = entry[1];
    for (const auto& [key, value] : c.uci) {
      if (value == "!")
        values.erase(key);
      else
        values[key] = value;
    }
    // Filling the cache directly stands in for reading the radio, so each case controls what the
    // driver believes the radio holds.
    for (const auto& [key, value] : values) driver.store_uci_value(key, value);
    ASSERT_TRUE(driver.rpc_login());
    // The models are needed to turn a number such as RM-915 into the full name that is written to
    // the radio.
    driver.request_models();
    // Both records are cleared so that the login and the models read do not count among the calls
    // of the configuration.
    radio.requests.clear();
    radio.parsed.clear();
    EXPECT_EQ(driver.configure_unlocked(parse(c.configuration)), c.result);
    EXPECT_EQ(radio.calls(), c.calls);
  }
}

TEST(DoodleLabsConfigure, ListsAndModelsFromTheRadio) {
  FakeRadio radio;
  radio.files["/etc/models_conf"] = kModels;
  TestDriver driver(radio);
  // The cached band selects which model's bandwidths and channels the lists use.
  driver.store_uci_value("simpleconfig.@general[0].freq_band", "RM-2450-2J-XW");
  driver.request_models();
  // A model number picks the first model that carries it; RM-24501 is another number.
  EXPECT_EQ(driver.find_model("RM-2450"), "RM-2450-2J-XW");
  // A full model name finds itself, and a number that no model carries comes back unchanged.
  EXPECT_EQ(driver.find_model("RM-24501-2J"), "RM-24501-2J");
  EXPECT_EQ(driver.find_model("RM-915"), "RM-915-2J-XW");
  EXPECT_EQ(driver.find_model("RM-5800"), "RM-5800");
  // Only whole positive bandwidths count.
  EXPECT_EQ(driver.bandwidth_list(), (std::vector<std::string>{"3", "5"}));
  // Without a frequency list, the model's channels give channel -> MHz, as the frequency list does.
  EXPECT_EQ(driver.channel_list(), (std::map<int, std::string>{{1, "2412"}, {2, "2417"}}));
  // The entry shown to a user joins the two parts of the map: the label has channel and frequency,
  // the value only the channel.
  Json::Value entry = driver.connection_settings()[0];
  EXPECT_EQ(entry["labels"][1], "2 - 2417 MHz");
  EXPECT_EQ(entry["values"][1], 2);
  // Another band in the cache: that model's lists, or the fallbacks.
  driver.store_uci_value("simpleconfig.@general[0].freq_band", "RM-915-2J-XW");
  EXPECT_EQ(driver.bandwidth_list(), (std::vector<std::string>{"5", "10"}));
  EXPECT_EQ(driver.channel_list(), (std::map<int, std::string>{{3, "915"}}));
  // Each list falls back separately: this model has a bandwidth of its own but no channels, so
  // only the channel list is the built-in one with 11 entries.
  driver.store_uci_value("simpleconfig.@general[0].freq_band", "RM-24501-2J");
  EXPECT_EQ(driver.bandwidth_list(), (std::vector<std::string>{"40"}));
  EXPECT_EQ(driver.channel_list().size(), 11u);

  // The frequency list wins over the models and leaves out restricted channels.
  radio.override_answer = [](const Json::Value& r) -> std::optional<Response> {
    if (r["params"][1] != "iwinfo") return std::nullopt;
    return Response{
        200,
        R"({"jsonrpc":"2.0","id":2,"result":[0,{"results":[{"channel":36,"mhz":5180},)"
        R"({"channel":40,"mhz":5200,"restricted":true},{"channel":44,"mhz":"5220"},{"channel":"x"}]}]})"};
  };
  // Channel 44 gives its frequency as text and is kept like channel 36, which gives a number. The
  // entry whose channel is not a number is left out, as is the restricted 40.
  driver.request_freqlist();
  EXPECT_EQ(driver.channel_list(), (std::map<int, std::string>{{36, "5180"}, {44, "5220"}}));
}

TEST(DoodleLabsConfigure, NewCredentialsOrAddressLeaveAPendingConfiguration) {
  FakeRadio radio;
  TestDriver driver(radio);
  // The qualified name calls the init of ConnectionDriver itself and not an override, so the
  // settings are in place without anything a derived init would add.
  driver.ConnectionDriver::init(parse(R"({"name":"dl","ip":"10.223.255.255","mavlink":true})"));
  for (const char* configuration :
       {R"({"password":"Other_pass1"})", R"({"username":"admin"})", R"({"ip":"10.223.1.2"})"}) {
    SCOPED_TRACE(configuration);
    EXPECT_TRUE(driver.configure_unlocked(parse(configuration)));  // also while not connected
    // The name was not part of the configuration just given, so finding it shows that the new
    // member was merged into the full settings.
    Json::Value pending = driver.pending_configuration_copy();
    EXPECT_EQ(pending["name"], "dl");  // the whole settings, with the new members over them
  }
  // The new values are only kept for a later connection. Nothing is sent to the radio with the old
  // ones.
  EXPECT_TRUE(radio.requests.empty());
  // Not connected and nothing new: refused without a request.
  EXPECT_FALSE(driver.configure_unlocked(parse(R"({"channel":3})")));
  EXPECT_TRUE(radio.requests.empty());
}

// A host configure that comes while the worker logs in waits for the radio read after the login:
// written against the empty cache, it would send the fixed values the radio already holds.
TEST(DoodleLabsConfigure, HostConfigureWaitsForTheRadioReadAfterALogin) {
  FakeRadio radio;
  // Writes the radio's values in the form that uci show prints, so the driver fills its cache by
  // reading and not through store_uci_value as in the other tests.
  for (const auto& entry : kRadioUci) radio.uci_show_stdout += std::string(entry[0]) + "='" + entry[1] + "'\n";
  TestDriver driver(radio);
  // The callback is also run by the thread of the host's configure, which reports CONNECTED when
  // it is done. The id tells the two threads apart.
  const auto connecting = std::this_thread::get_id();
  std::future<bool> host_configure;
  driver.register_status_callback([&](const DriverStatusEnum& s) {
    // Only the first CONNECTED of the connecting thread starts the host's call; valid() keeps a
    // later one from starting it again.
    if (s != CONNECTED || std::this_thread::get_id() != connecting || host_configure.valid()) return;
    // The host's call comes right after the login; it may finish here only if nothing holds it.
    host_configure =
        std::async(std::launch::async, [&] { return driver.configure(parse(R"({"channel":3})")); });
    // The wait is limited because the connecting thread is the one standing here. If the host's
    // call has to wait for that thread to go on, waiting without limit would block both forever.
    host_configure.wait_for(1s);
  });
  EXPECT_TRUE(driver.connect_to_radio());
  ASSERT_TRUE(host_configure.valid());
  EXPECT_TRUE(host_configure.get());
  // The callback refers to locals of this test that are destroyed before the driver, so it has to
  // go first.
  driver.register_status_callback(nullptr);

  const auto calls = radio.calls();
  const auto show = std::find(calls.begin(), calls.end(), R"(file exec {"command":"uci","params":["show"]})");
  ASSERT_NE(show, calls.end());
  const auto first_set = std::find_if(calls.begin(), calls.end(),
                                      [](const std::string& call) { return call.rfind("uci set ", 0) == 0; });
  // If no set had been sent, first_set would be the end of the list and this would pass as well.
  // The count below makes sure that there is one.
  EXPECT_LT(show - calls.begin(), first_set - calls.begin()) << "the radio read comes first";
  // The host's change, and only it, reaches the radio.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.rfind("uci set ", 0) == 0; }),
            1);
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      R"(uci set {"config":"wireless","section":"radio0","values":{"channel":"3"}})"),
            calls.end());
}

TEST(DoodleLabsConfigure, ConfigureReportsAndKeepsTheCacheInStep) {
  FakeRadio radio;
  TestDriver driver(radio);
  driver.set_status(CONNECTED);
  // The cache matches the fixed values the driver would write, so the channel is the only
  // difference it finds.
  for (const auto& entry : kRadioUci) driver.store_uci_value(entry[0], entry[1]);
  EXPECT_TRUE(driver.configure(parse(R"({"channel":3})")));
  EXPECT_EQ(driver.cached("wireless.radio0.channel"), "3");
  auto statuses = driver.reported();
  // Guards the step two places back from the end below. Three statuses are expected at least: the
  // one set at the start and the two from configure.
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(std::vector<int>(statuses.end() - 2, statuses.end()), (std::vector<int>{CONFIGURING, CONNECTED}));
  // From here on the radio refuses writes to wireless, so the same kind of change fails on its
  // first set.
  radio.refused_configs = {"wireless"};
  EXPECT_FALSE(driver.configure(parse(R"({"channel":4})")));
  // A failed write ends in DISCONNECTED and not in the CONNECTED that follows a successful one, so
  // a caller can see the outcome from the status alone.
  EXPECT_EQ(driver.reported().back(), DISCONNECTED);
  EXPECT_EQ(driver.cached("wireless.radio0.channel"), "4");  // cached as collected
}

}  // namespace
