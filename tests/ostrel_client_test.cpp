// The exported facade: what a host sees before, during and after a run.

#include "ostrel_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "json_conv.h"
#include "support/command.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// The path is put into the JSON text as it is, so it must not hold quotes or backslashes.
std::string config_with_loopback_driver(const std::string& pairing_file) {
  return R"({"machine_name":"gcs","configuration_file":")" + pairing_file +
         R"(","drivers":[{"type":"Generic","name":"lo-link","ip":"lo"}]})";
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string constant. Each test
    // gets a directory of its own.
    char pattern[] = "/tmp/ostrel-client-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  void TearDown() override {
    // With an error code remove_all does not throw, and a directory that cannot be removed does
    // not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
};

TEST_F(ClientTest, WorksBeforeInitAndEndsCleanlyWithoutOne) {
  {
    ostrel::Client client;
    // The same view every time, from both overloads.
    const ostrel::Client& view = client;
    EXPECT_EQ(&client.data_links(), &client.data_links());
    EXPECT_EQ(&view.data_links(), &client.data_links());

    auto types = client.data_links().supported_data_link_types();
    // Sorted so that the test does not depend on the order in which the types are listed. The
    // expected names are in byte order.
    std::sort(types.begin(), types.end());
    const std::vector<std::string> expected = {"DoodleLabs", "Generic", "Herelink",    "Microhard", "PsMpu5",
                                               "Silvus",     "Siyi",    "TrellisWare", "USB-C",     "WIFI"};
    EXPECT_EQ(types, expected);
    // Type names are case-sensitive: "generic" is unknown, while "Generic" has default settings.
    EXPECT_THROW(client.data_links().default_settings("generic"), std::out_of_range);
    EXPECT_FALSE(client.data_links().default_settings("Generic").empty());

    EXPECT_TRUE(client.get_paired_list().empty());
    EXPECT_TRUE(client.get_connected_list().empty());
    EXPECT_FALSE(client.data_links().contains(1));
    EXPECT_THROW(client.data_links().name(1), std::out_of_range);
    // Neither call has a run to end, and both must simply return.
    client.stop();
    client.stop();
  }
  // Construction and destruction alone must work too, with no call in between.
  ostrel::Client never_used;
}

// What a host meets for an id, type or vehicle that is not there: the exception types of the
// calls it makes, with a text that names what was missing.
TEST(ClientErrors, NameWhatIsMissing) {
  ostrel::Client client;
  const auto& links = client.data_links();
  const std::string no_driver = "No driver with id 999";
  const std::string no_type = "Unknown driver type \"nope\"";
  struct Case {
    const char* call;
    std::function<void()> run;
    // A reference is enough, since type_info objects live until the program ends.
    const std::type_info& type;
    std::string text;
  };
  // configuration() is the exception among the driver calls: it throws runtime_error where the
  // others throw out_of_range. Neither type derives from the other, so a host that catches only
  // out_of_range does not catch this one.
  const std::vector<Case> cases = {
      {"is_connected", [&] { links.is_connected(999); }, typeid(std::out_of_range), no_driver},
      {"name", [&] { links.name(999); }, typeid(std::out_of_range), no_driver},
      {"connection_settings", [&] { links.connection_settings(999); }, typeid(std::out_of_range), no_driver},
      {"pairing_settings", [&] { links.pairing_settings(999); }, typeid(std::out_of_range), no_driver},
      {"radio_webpage", [&] { links.radio_webpage(999); }, typeid(std::out_of_range), no_driver},
      {"configuration", [&] { links.configuration(999); }, typeid(std::runtime_error), no_driver},
      {"default_settings", [&] { links.default_settings("nope"); }, typeid(std::out_of_range), no_type},
      {"static_settings", [&] { links.static_settings("nope"); }, typeid(std::out_of_range), no_type},
      {"get_vehicle_connection_settings", [&] { client.get_vehicle_connection_settings("veh9"); },
       typeid(std::out_of_range), "No pairing record for vehicle \"veh9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    try {
      c.run();
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // The reference is polymorphic, so typeid gives the type actually thrown. A class derived
      // from the expected one would fail here, although a host's catch would accept it.
      EXPECT_EQ(typeid(e), c.type) << typeid(e).name();
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// Each refusal is one error line that says what is wrong, and never shows a secret of the text.
TEST_F(ClientTest, InitRefusesBadConfigurationTextWithOneLineThatSaysWhy) {
  OSTREL_REQUIRE_NETNS();
  ostrel::Client client;
  const struct {
    std::string text;
    std::string line;
  } cases[] = {
      {"", "Configuration error: the text is not JSON (line 1, column 1: Syntax error: value, object or array "
           "expected)"},
      {"not json", "Configuration error: the text is not JSON (line 1, column 1: "},
      {R"({"machine_name":"gcs", "encryption_key":"s3cr3t-key")",
       "Configuration error: the text is not JSON (line 1, column 53: Missing ',' or '}' in object declaration)"},
      {R"({"encryption_key": 8305917246e})",
       "Configuration error: the text is not JSON (line 1, column 20: a value is not a number)"},
      {"[]", "Configuration error: the text is not a JSON object"},
      {"5", "Configuration error: the text is not a JSON object"},
      {R"({"drivers":[]})", "Configuration error: \"machine_name\" is missing"},
      {R"({"machine_name":null})", "Configuration error: \"machine_name\" is missing"},
      {R"({"machine_name":5})", "Configuration error: \"machine_name\" must be a text"},
      {R"({"machine_name":{"a":1}})", "Configuration error: \"machine_name\" must be a text"},
      {R"({"machine_name":"", "encryption_key":"s3cr3t-key"})", "Configuration error: \"machine_name\" is empty"},
      {R"({"machine_name":"gcs", "aes_encryption":"yes", "encryption_key":"s3cr3t-key"})",
       "Configuration error: \"aes_encryption\" must be a boolean"},
      {R"({"machine_name":"gcs", "drivers":{"type":"Generic"}})", "Configuration error: \"drivers\" must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ostrel_test::SpdlogCapture capture("[%l] %v");
    EXPECT_FALSE(client.init(c.text));
    EXPECT_EQ(capture.count("[error]"), 1) << capture.text();
    EXPECT_TRUE(capture.contains("[error] " + c.line)) << capture.text();
    EXPECT_FALSE(capture.contains("s3cr3t")) << capture.text();
    EXPECT_FALSE(capture.contains("8305917246")) << capture.text();
  }
}

// Port 29350 held by another program: the bind error names the port and the system's reason in
// one line, beside the line of the master that gives up.
TEST_F(ClientTest, InitOnATakenPortSaysWhichPortAndWhy) {
  OSTREL_REQUIRE_NETNS();
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(29350);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ostrel::Client client;
  ostrel_test::SpdlogCapture capture("[%l] %v");
  EXPECT_FALSE(client.init(config_with_loopback_driver(dir + "/pairing.json")));
  ::close(holder);
  EXPECT_TRUE(capture.contains("[error] Error binding socket to port 29350: Address already in use")) << capture.text();
  EXPECT_TRUE(capture.contains("[error] Error in initializing link layer")) << capture.text();
  EXPECT_EQ(capture.count("[error]"), 2) << capture.text();
}

// A fresh install's first start and stop (no pairing file yet, the address-watching drivers) logs
// nothing at error level.
TEST_F(ClientTest, FirstStartAndStopLogNoError) {
  OSTREL_REQUIRE_NETNS();
  ostrel::Client client;
  ostrel_test::SpdlogCapture capture("[%l] %v");
  ASSERT_TRUE(client.init(R"({"machine_name":"gcs","configuration_file":")" + dir +
                          R"(/pairing-ostrel.json","drivers":[{"type":"Generic","name":"lan","ip":"lo"},
                             {"type":"Herelink","name":"hl","ip":"192.168.144.11"},
                             {"type":"USB-C","name":"usb","ip":"10.41.1"},
                             {"type":"WIFI","name":"wifi","ip":"10.41.0"}]})"));
  const auto generic = client.data_links().of_type("Generic");
  ASSERT_EQ(generic.size(), 1u);
  EXPECT_TRUE(ostrel_test::eventually([&] { return client.data_links().is_connected(generic.front()); }));
  client.stop();
  EXPECT_TRUE(capture.contains("[info] No pairing file yet: " + dir + "/pairing-ostrel.json")) << capture.text();
  EXPECT_FALSE(capture.contains("[error]")) << capture.text();
}

TEST_F(ClientTest, RunsStopsAndRunsAgainWithFreshCallbacks) {
  OSTREL_REQUIRE_NETNS();
  ostrel::Client client;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ConnectionStatus> statuses;
  // Statuses can arrive while the test waits below, so the list is changed only under the mutex.
  // The lock is released before the notification, so that the woken test does not block on it at
  // once.
  auto record = [&](ConnectionStatus status) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      statuses.push_back(status);
    }
    changed.notify_all();
  };
  // Registered twice: called twice for every status.
  client.register_status_callback(record);
  client.register_status_callback(record);
  ASSERT_TRUE(client.init(config_with_loopback_driver(dir + "/pairing.json")));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The driver's id, 1, appears in the status as the text "1". Two matching entries are needed
    // because the callback is registered twice; the condition also covers statuses that came
    // before the wait began.
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] {
      return std::count_if(statuses.begin(), statuses.end(),
                           [](const ConnectionStatus& s) { return s.status == 101 && s.name == "1"; }) >= 2;
    }));
  }
  EXPECT_TRUE(client.data_links().contains(1));
  EXPECT_EQ(client.data_links().name(1), "lo-link");
  EXPECT_TRUE(client.data_links().is_connected(1));
  // The braces make a list with the single id 1, not a vector of one zero.
  EXPECT_EQ(client.data_links().of_type("Generic"), std::vector<unsigned>{1});
  EXPECT_THROW(client.data_links().is_connected(99), std::out_of_range);
  EXPECT_FALSE(client.data_links().contains(99));
  EXPECT_THROW(client.data_links().configuration(99), std::runtime_error);

  const auto started = std::chrono::steady_clock::now();
  client.stop();
  // Bounds how long a host is held up when it stops with a driver running.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  client.stop();

  // A second run gives the driver a new id and no longer calls the dropped callbacks.
  std::size_t before = 0;
  {
    // Read after stop(), so statuses that were reported during the shutdown are part of the count.
    std::lock_guard<std::mutex> lock(mutex);
    before = statuses.size();
  }
  // No callback is registered again, because stop() has dropped both and this run must stay
  // silent.
  ASSERT_TRUE(client.init(config_with_loopback_driver(dir + "/pairing.json")));
  // There is no event to wait for when nothing should happen, so the driver gets a fixed time in
  // which a leftover callback would show up.
  std::this_thread::sleep_for(1500ms);
  // Ids are not used again within one client: the same driver was 1 in the first run.
  EXPECT_TRUE(client.data_links().contains(2));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(statuses.size(), before);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists() ? 1 : 0;
  return n;
}

// Waits for a status on a status callback, with a deadline.
class StatusEar {
 public:
  ostrel::Client::StatusCallback callback() {
    return [this](ConnectionStatus status) {
      std::lock_guard<std::mutex> lock(mutex);
      statuses.push_back(status);
      changed.notify_all();
    };
  }
  bool wait(int status, const std::string& name, std::chrono::milliseconds deadline = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return count_locked(status, name) > 0; });
  }
  std::size_t count(int status) {
    std::lock_guard<std::mutex> lock(mutex);
    return count_locked(status, "");
  }

 private:
  // An empty name stands for any.
  std::size_t count_locked(int status, const std::string& name) const {
    return std::count_if(statuses.begin(), statuses.end(), [&](const ConnectionStatus& s) {
      return s.status == status && (name.empty() || s.name == name);
    });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ConnectionStatus> statuses;
};

// A steering call on a Client that is not running (never initialised, or stopped) is refused with
// one warning and its neutral answer, starts no thread, and leaves nothing for the next init.
TEST_F(ClientTest, SteeringCallsAreRefusedWhileNotRunningAndNotKept) {
  OSTREL_REQUIRE_NETNS();
  const std::string pairing = dir + "/pairing.json";
  {
    std::ofstream out(pairing);
    out << R"([{"machine_name":"veh7","auto_connect":false,"drivers":[{"type":"Generic","local_ip":"127.0.0.1",)"
        << R"("remote_ip":"127.0.0.7","remote_id":1}]}])";
  }
  auto text = [](bool value) { return std::string(value ? "true" : "false"); };
  struct Call {
    const char* name;
    std::function<std::string(ostrel::Client&)> make;
    std::string answer;
  };
  const std::vector<Call> calls = {
      {"stop_pairing", [](ostrel::Client& c) { return c.stop_pairing(), std::string(); }, ""},
      {"enter_pairing_mode", [](ostrel::Client& c) { return c.enter_pairing_mode(), std::string(); }, ""},
      {"pair_to", [](ostrel::Client& c) { return c.pair_to("vehA", false), std::string(); }, ""},
      {"unpair_from", [](ostrel::Client& c) { return c.unpair_from("vehB"), std::string(); }, ""},
      {"connect_to", [](ostrel::Client& c) { return c.connect_to("veh7"), std::string(); }, ""},
      {"stop_connecting", [](ostrel::Client& c) { return c.stop_connecting(""), std::string(); }, ""},
      {"disconnect_from", [](ostrel::Client& c) { return c.disconnect_from("veh7"), std::string(); }, ""},
      {"reconfigure",
       [&](ostrel::Client& c) { return text(c.reconfigure(R"({"drivers":[{"local_id":1,"channel":"40"}]})", false)); },
       "false"},
      {"use_connection_info",
       [](ostrel::Client& c) { return c.use_connection_info(R"({"machine_name":"vehC","drivers":[]})"), std::string(); },
       ""},
      {"use_connection_info", [](ostrel::Client& c) { return c.use_connection_info("127.0.0.9"), std::string(); }, ""},
      {"use_connection_info", [](ostrel::Client& c) { return c.use_connection_info(""), std::string(); }, ""},
      {"add",
       [](ostrel::Client& c) {
         const auto id = c.data_links().add(R"({"type":"Generic","name":"early","ip":"lo"})");
         return id ? std::to_string(*id) : std::string("none");
       },
       "none"},
      {"remove", [&](ostrel::Client& c) { return text(c.data_links().remove(1)); }, "false"},
      {"set_encryption_key", [&](ostrel::Client& c) { return text(c.set_encryption_key("k")); }, "false"},
      {"set_vehicle_connection_settings",
       [&](ostrel::Client& c) { return text(c.set_vehicle_connection_settings("veh7", R"({"drivers":[]})")); },
       "false"},
      {"set_instance_pairing_setting_values",
       [&](ostrel::Client& c) { return text(c.set_instance_pairing_setting_values(1, {{"name", "x"}})); }, "false"},
  };

  ostrel_test::SpdlogCapture log;
  ostrel::Client client;
  auto refuse_all = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Call& call : calls) {
      SCOPED_TRACE(call.name);
      log.clear();
      const std::size_t threads = thread_count();
      EXPECT_EQ(call.make(client), call.answer);
      EXPECT_EQ(thread_count(), threads) << "the refused call started a thread";
      EXPECT_EQ(log.count(std::string("Refused ") + call.name + ": the client is not running (call init first)"), 1)
          << log.text();
      EXPECT_EQ(log.count("Refused "), 1) << log.text();
    }
  };
  // Nothing of what was asked acts in the first passes of the next run: no reconfiguration, no
  // pairing, no connection to veh7, and no driver but the configured one (id 1 after the first
  // init) and the probe added after init, whose link coming up asks for a pass (the first wake of
  // a run may come before the master runs).
  StatusEar ear;
  auto nothing_kept = [&](unsigned driver_id) {
    client.register_status_callback(ear.callback());
    log.clear();
    ASSERT_TRUE(client.init(config_with_loopback_driver(pairing)));
    EXPECT_EQ(client.data_links().add(R"({"type":"Generic","name":"probe","ip":"lo"})"), driver_id + 1);
    ASSERT_TRUE(ostrel_test::eventually([&] { return log.contains("M_IDLE -> M_IDLE [REPEAT]"); }, 20s))
        << log.text();
    EXPECT_FALSE(log.contains("RECONFIGURE")) << log.text();
    EXPECT_FALSE(log.contains("Pairing active!"));
    EXPECT_FALSE(log.contains("Auto pair to"));
    EXPECT_EQ(ear.count(3), 0u);
    EXPECT_EQ(ear.count(8), 0u);
    EXPECT_FALSE(client.is_autoconnect_enabled_for("veh7"));
    auto ids = client.data_links().of_type("Generic");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<unsigned>{driver_id, driver_id + 1}));
    EXPECT_EQ(client.data_links().name(driver_id), "lo-link");
    EXPECT_EQ(client.get_pairing_list(), std::vector<std::string>{});
    client.stop();
  };

  refuse_all("before init");
  nothing_kept(1);
  refuse_all("after stop");
  nothing_kept(3);
}

// Callbacks are dropped when a running Client stops; a stop() or a refused init on one that is not
// running drops none.
TEST_F(ClientTest, StopOrARefusedInitWhileNotRunningKeepsTheCallbacks) {
  OSTREL_REQUIRE_NETNS();
  ostrel::Client client;
  StatusEar ear;
  client.register_status_callback(ear.callback());
  client.stop();
  EXPECT_FALSE(client.init(R"({"machine_name":"gcs","aes_encryption":"yes"})"));
  EXPECT_FALSE(client.init(R"({"drivers":[]})"));
  client.stop();
  ASSERT_TRUE(client.init(config_with_loopback_driver(dir + "/pairing.json")));
  EXPECT_TRUE(ear.wait(101, "1")) << "the callback registered before was dropped";
  client.stop();
}

// A Client destroyed from one of its own callbacks cannot be refused, but says what happened
// before whatever follows (its threads include the one the callback runs on). Run in a child
// process, which the test ends.
TEST(ClientDestructor, FromItsOwnCallbackIsLogged) {
  OSTREL_REQUIRE_NETNS();
  if (std::getenv("OSTREL_TEST_DESTROY_IN_CALLBACK")) {
    auto* client = new ostrel::Client;
    std::atomic<bool> once{false};
    client->register_status_callback([&](ConnectionStatus) {
      if (!once.exchange(true)) delete client;
    });
    const std::string pairing = std::filesystem::temp_directory_path() / "ostrel-destroyed-pairing.json";
    client->init(config_with_loopback_driver(pairing));
    std::this_thread::sleep_for(60s);
    std::_Exit(0);
  }
  // The child's end (a hang, or a crash that a sanitizer would describe) is not what is tested:
  // only its standard output is read.
  ostrel_test::PeerProcess child({"/bin/sh", "-c",
                                  "ulimit -c 0; export OSTREL_TEST_DESTROY_IN_CALLBACK=1; "
                                  "exec \"$0\" --gtest_filter=ClientDestructor.FromItsOwnCallbackIsLogged 2>/dev/null",
                                  std::filesystem::read_symlink("/proc/self/exe").string()});
  const auto line = child.wait_for_line("Client destroyed from one of its own callbacks", 20s);
  ASSERT_TRUE(line) << "no error line";
  EXPECT_NE(line->find("error"), std::string::npos) << *line;
  child.stop(std::chrono::milliseconds(0));
}

// The shared library exports the facade and not the engine behind it.
TEST(ClientExports, OnlyTheFacadeIsExported) {
  const std::string library = OSTREL_TEST_BINARY_DIR "/libostrel-core-ground.so";
  if (!std::filesystem::exists(library)) GTEST_SKIP() << "build the shared library first";
  // Lists the dynamic symbols with readable C++ names and leaves out those the library only
  // imports.
  const auto result = ostrel_test::run_command({"nm", "-D", "-C", "--defined-only", library});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The open parenthesis ties a name to the function itself and not to a longer name that begins
  // the same way. supported_types has none, as an ABI tag can stand between the name and the
  // parenthesis.
  for (const char* wanted :
       {"ostrel::Client::init(", "ostrel::Client::DataLinks::add(", "ConnectionStatus::ConnectionStatus(",
        "dorvik::DriverManager::add_driver(", "dorvik::DriverFactory::supported_types",
        "ConnectionDriver::report_status(", "json::parse(", "utility::logging::register_logger("})
    EXPECT_NE(result.out.find(wanted), std::string::npos) << wanted;
  EXPECT_EQ(result.out.find("OstrelMaster::"), std::string::npos);
  // The leading space matches only names that begin with this class, since nm puts a space before
  // each symbol; the same text inside a longer name does not count.
  EXPECT_EQ(result.out.find(" Ostrel::"), std::string::npos);
}

}  // namespace
