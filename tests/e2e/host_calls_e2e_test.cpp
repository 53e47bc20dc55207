// The calls a callback must not make (docs/guide.md, "Callbacks and threads"), made anyway: each
// is refused with one error line and its neutral answer instead of waiting for itself, and the
// host's stop() still returns. One case per row of the guide's table and call, through the facade,
// with the Generic driver on "lo", the simulated vehicle (tests/sim/vehicle_sim.py) or the
// simulated PsMpu5 radio (tests/sim/ps_mpu5_sim.py); and the Microhard driver's lists, which its
// own callbacks may ask for (tests/sim/microhard_sim.py). A call that hangs leaves the library's
// threads stuck, so a case that meets one ends its process at the deadline.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "dorvik/src/utility/net/tls_test_peers.h"
#include "e2e/vehicle_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/udp.h"

namespace e2e {
namespace {

constexpr auto kDeadline = 20s;

// The process cannot end normally once a call waits for itself: its stop would wait too.
[[noreturn]] void abandon(const std::string& what) {
  ADD_FAILURE() << what;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// Runs fn on a thread of its own and waits for it to return, at most until the deadline.
void returns_within(const std::string& what, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  if (returned.wait_for(kDeadline) != std::future_status::ready) abandon(what + " did not return: it waits for itself");
}

// The simulated PsMpu5 radio on 127.0.0.2:443, with its control port.
class PsMpu5Radio {
 public:
  explicit PsMpu5Radio(const ostrel_test::CertDir& certs)
      : process({OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/ps_mpu5_sim.py", "--certs", certs.path(), "--host",
                 "127.0.0.2", "--quiet"}) {
    const auto line = process.wait_for_line("ready", 10s);
    if (!line) throw std::runtime_error(process.describe() + " did not get ready");
    control_port = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(' ') + 1)));
  }
  // One control command; its answer ("" when none came).
  std::string control(const std::string& command) const {
    return ostrel_test::udp_exchange(control_port, command);
  }

 private:
  ostrel_test::PeerProcess process;
  uint16_t control_port = 0;
};

// What the ground runs with.
enum class Setup {
  generic,  // a Generic driver on "lo"; veh7 and veh8 (autoconnect on) and veh9 (off) are paired
  vehicle,  // the same with automatic pairing, and the vehicle veh1, connected
  ps_mpu5,    // a PsMpu5 driver (id 1) with its radio, connected
  microhard,  // a Microhard driver (id 1) with its radio behind a veth, connected
};

// Which callback makes the call, and what brings it about.
enum class Trigger {
  status,             // the first status callback after the ground runs
  driver_status,      // the status callback for 101 of driver 1 (on its worker)
  status_3,           // the status callback for 3, from the host's pair_to("vehX", false)
  status_6,           // the status callback for 6 of veh1
  telemetry,          // the first telemetry callback
  paired_list,        // the paired-list-changed callback, from the host's stop_connecting("veh8")
  connected,          // the connected callback of veh1
  pairing_list,       // the pairing-list-changed callback, from the host's use_connection_info
  radio_failure,      // the status callback for -103, from the host's connection_settings(1) on a
                      // radio that answers every request with an error
};

struct Row {
  const char* name;
  Setup setup;
  Trigger trigger;
  // Makes the call from the callback; its answer as text ("" for a call without one).
  std::function<std::string(ostrel::Client&)> call;
  std::string answer;  // kTemplate: the type's settings template, compact; kList: a list from the radio
  std::string line;    // the start of the refusal line; empty for a call that is made
  // What must still hold afterwards ("nothing changed"); empty when there is nothing to read.
  std::function<void(ostrel::Client&)> unchanged;
};

const std::string kTemplate = "the settings template";
const std::string kList = "a settings list";

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string text(bool value) { return value ? "true" : "false"; }
std::string text(const std::optional<unsigned>& id) { return id ? std::to_string(*id) : "none"; }

const std::string kStatusLock = "which holds the status callbacks' lock";
const std::string kPairingLock = "called from a status callback for status 3, which holds the pairing lock";
const std::string kPairedLock = "which holds the paired-list-changed callback's lock";
const std::string kMasterLock =
    "which holds the lock of the connected, connected-list-changed and pairing-list-changed callbacks";

std::string refused(const std::string& call, const std::string& where, const std::string& lock) {
  return "Refused " + call + ": called from " + where + ", " + lock;
}

std::vector<Row> rows() {
  const auto autoconnect_of = [](const std::string& vehicle, bool on) {
    return [vehicle, on](ostrel::Client& client) { EXPECT_EQ(client.is_autoconnect_enabled_for(vehicle), on); };
  };
  const auto still_connected = [](ostrel::Client& client) {
    EXPECT_EQ(client.get_connected_list(), std::vector<std::string>{"veh1"});
  };
  const std::string status = "a status callback";
  const std::string paired = "a paired-list-changed callback";
  const std::string pairing = "a pairing-list-changed callback";
  return {
      // Any callback: the registration of a callback of its own group.
      {"StatusRegistersStatus", Setup::generic, Trigger::status,
       [](ostrel::Client& c) {
         c.register_status_callback([](ConnectionStatus) {});
         return std::string();
       },
       "", refused("register_status_callback", status, kStatusLock), {}},
      {"TelemetryRegistersTelemetry", Setup::ps_mpu5, Trigger::telemetry,
       [](ostrel::Client& c) {
         c.register_telemetry_callback([](const unsigned&, const std::string&) {});
         return std::string();
       },
       "",
       refused("register_telemetry_callback", "a telemetry callback",
               "which holds the telemetry callbacks' lock"),
       {}},
      {"PairedListRegistersPairedList", Setup::generic, Trigger::paired_list,
       [](ostrel::Client& c) {
         c.register_paired_list_changed_callback([] {});
         return std::string();
       },
       "", refused("register_paired_list_changed_callback", paired, kPairedLock), {}},
      {"PairingListRegistersConnected", Setup::generic, Trigger::pairing_list,
       [](ostrel::Client& c) {
         c.register_connected_callback([](const std::string&) {});
         return std::string();
       },
       "", refused("register_connected_callback", pairing, kMasterLock), {}},
      {"PairingListRegistersConnectedListChanged", Setup::generic, Trigger::pairing_list,
       [](ostrel::Client& c) {
         c.register_connected_list_changed_callback([] {});
         return std::string();
       },
       "", refused("register_connected_list_changed_callback", pairing, kMasterLock), {}},
      {"PairingListRegistersPairingList", Setup::generic, Trigger::pairing_list,
       [](ostrel::Client& c) {
         c.register_pairing_list_changed_callback([] {});
         return std::string();
       },
       "", refused("register_pairing_list_changed_callback", pairing, kMasterLock), {}},

      // Status: pair_to and disconnect_from report 3 and 7 on the calling thread.
      {"StatusPairTo", Setup::generic, Trigger::status,
       [](ostrel::Client& c) {
         c.pair_to("vehX", false);
         return std::string();
       },
       "", refused("pair_to", status, kStatusLock), {}},
      {"StatusDisconnectFrom", Setup::vehicle, Trigger::status_6,
       [](ostrel::Client& c) {
         c.disconnect_from("veh1");
         return std::string();
       },
       "", refused("disconnect_from", status, kStatusLock), still_connected},

      // Status 3: pair_to reports it with the pairing lock held.
      {"Status3ConnectTo", Setup::generic, Trigger::status_3,
       [](ostrel::Client& c) {
         c.connect_to("veh9");
         return std::string();
       },
       "", "Refused connect_to: " + kPairingLock, autoconnect_of("veh7", true)},
      {"Status3UnpairFrom", Setup::generic, Trigger::status_3,
       [](ostrel::Client& c) {
         c.unpair_from("veh9");
         return std::string();
       },
       "", "Refused unpair_from: " + kPairingLock,
       [](ostrel::Client& c) { EXPECT_EQ(c.get_paired_list().size(), 3u); }},
      {"Status3EnterPairingMode", Setup::generic, Trigger::status_3,
       [](ostrel::Client& c) {
         c.enter_pairing_mode();
         return std::string();
       },
       "", "Refused enter_pairing_mode: " + kPairingLock, autoconnect_of("veh7", true)},
      {"Status3StopPairing", Setup::generic, Trigger::status_3,
       [](ostrel::Client& c) {
         c.stop_pairing();
         return std::string();
       },
       "", "Refused stop_pairing: " + kPairingLock, {}},
      {"Status3Reconfigure", Setup::generic, Trigger::status_3,
       [](ostrel::Client& c) { return text(c.reconfigure(R"({"drivers":[{"local_id":1,"channel":"40"}]})", false)); },
       "false", "Refused reconfigure: " + kPairingLock, {}},
      {"Status3UseConnectionInfoWithAnAddress", Setup::generic, Trigger::status_3,
       [](ostrel::Client& c) {
         c.use_connection_info("127.0.0.9");
         return std::string();
       },
       "", "Refused use_connection_info: " + kPairingLock, {}},

      // Paired-list-changed: these run it on the calling thread.
      {"PairedListConnectTo", Setup::generic, Trigger::paired_list,
       [](ostrel::Client& c) {
         c.connect_to("veh9");
         return std::string();
       },
       "", refused("connect_to", paired, kPairedLock), autoconnect_of("veh9", false)},
      {"PairedListStopConnecting", Setup::generic, Trigger::paired_list,
       [](ostrel::Client& c) {
         c.stop_connecting("veh7");
         return std::string();
       },
       "", refused("stop_connecting", paired, kPairedLock), autoconnect_of("veh7", true)},
      {"PairedListDisconnectFrom", Setup::vehicle, Trigger::paired_list,
       [](ostrel::Client& c) {
         c.disconnect_from("veh1");
         return std::string();
       },
       "", refused("disconnect_from", paired, kPairedLock), still_connected},
      {"PairedListUnpairFrom", Setup::generic, Trigger::paired_list,
       [](ostrel::Client& c) {
         c.unpair_from("veh9");
         return std::string();
       },
       "", refused("unpair_from", paired, kPairedLock),
       [](ostrel::Client& c) { EXPECT_EQ(c.get_paired_list().size(), 3u); }},
      {"PairedListEnterPairingMode", Setup::generic, Trigger::paired_list,
       [](ostrel::Client& c) {
         c.enter_pairing_mode();
         return std::string();
       },
       "", refused("enter_pairing_mode", paired, kPairedLock), autoconnect_of("veh7", true)},

      // Connected, connected-list-changed, pairing-list-changed: these run one of the three on the
      // calling thread.
      {"PairingListConnectTo", Setup::generic, Trigger::pairing_list,
       [](ostrel::Client& c) {
         c.connect_to("veh9");
         return std::string();
       },
       "", refused("connect_to", pairing, kMasterLock), autoconnect_of("veh7", true)},
      {"PairingListStopConnecting", Setup::generic, Trigger::pairing_list,
       [](ostrel::Client& c) {
         c.stop_connecting("veh7");
         return std::string();
       },
       "", refused("stop_connecting", pairing, kMasterLock), autoconnect_of("veh7", true)},
      {"ConnectedDisconnectFrom", Setup::vehicle, Trigger::connected,
       [](ostrel::Client& c) {
         c.disconnect_from("veh1");
         return std::string();
       },
       "", refused("disconnect_from", "a connected callback", kMasterLock), still_connected},
      {"PairingListEnterPairingMode", Setup::generic, Trigger::pairing_list,
       [](ostrel::Client& c) {
         c.enter_pairing_mode();
         return std::string();
       },
       "", refused("enter_pairing_mode", pairing, kMasterLock), autoconnect_of("veh7", true)},
      {"PairingListUseConnectionInfoWithJson", Setup::generic, Trigger::pairing_list,
       [](ostrel::Client& c) {
         c.use_connection_info(R"({"machine_name":"vehQ","drivers":[]})");
         return std::string();
       },
       "", refused("use_connection_info", pairing, kMasterLock),
       [](ostrel::Client& c) {
         const auto list = c.get_pairing_list();
         EXPECT_EQ(std::count(list.begin(), list.end(), "vehQ"), 0);
       }},

      // A PsMpu5 driver reports with its state lock held.
      {"PsMpu5StatusConnectionSettings", Setup::ps_mpu5, Trigger::driver_status,
       [](ostrel::Client& c) { return c.data_links().connection_settings(1); }, "null",
       "Refused connection_settings of driver mpu: called from one of its own status or telemetry reports", {}},
      {"PsMpu5TelemetryConnectionSettings", Setup::ps_mpu5, Trigger::telemetry,
       [](ostrel::Client& c) { return c.data_links().connection_settings(1); }, "null",
       "Refused connection_settings of driver mpu: called from one of its own status or telemetry reports", {}},
      {"PsMpu5TelemetryPairingSettings", Setup::ps_mpu5, Trigger::telemetry,
       [](ostrel::Client& c) { return c.data_links().pairing_settings(1); }, kTemplate,
       "Refused pairing_settings of driver mpu: called from one of its own status or telemetry reports", {}},

      // A Microhard driver reports with no lock held that its lists take: they answer.
      {"MicrohardStatusConnectionSettingsAnswers", Setup::microhard, Trigger::driver_status,
       [](ostrel::Client& c) { return c.data_links().connection_settings(1); }, kList, "", {}},
      {"MicrohardTelemetryPairingSettingsAnswers", Setup::microhard, Trigger::telemetry,
       [](ostrel::Client& c) { return c.data_links().pairing_settings(1); }, kList, "", {}},
      // Any callback: add waits for the driver lock, which the host's own connection_settings holds
      // here while the driver reports its failure.
      {"RadioFailureAdd", Setup::ps_mpu5, Trigger::radio_failure,
       [](ostrel::Client& c) { return text(c.data_links().add(R"({"type":"Generic","name":"late","ip":"lo"})")); },
       "none", "Refused add: called from a status callback; add takes the driver lock exclusively",
       [](ostrel::Client& c) { EXPECT_FALSE(c.data_links().contains(2)); }},
  };
}

class CallFromCallback : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { OSTREL_REQUIRE_NETNS(); }

  // veh7 and veh8 with autoconnect on, veh9 with it off, each on a Generic link of its own.
  void write_pairing_file() {
    std::ofstream out(dir.file("pairing-ostrel.json"));
    out << "[";
    const char* names[] = {"veh7", "veh8", "veh9"};
    for (int i = 0; i < 3; ++i) {
      out << (i ? "," : "") << R"({"machine_name":")" << names[i] << R"(","auto_connect":)"
          << (i < 2 ? "true" : "false") << R"(,"drivers":[{"type":"Generic","local_ip":"127.0.0.1","remote_ip":"127.0.0.)"
          << 7 + i << R"(","remote_id":1}]})";
    }
    out << "]";
  }

  std::string configuration(const Row& row) {
    if (row.setup == Setup::microhard) {
      Json::Value driver(Json::objectValue);
      driver["type"] = "Microhard";
      driver["name"] = "mh";
      driver["ip"] = "";
      driver["password"] = "wexlandgrip";
      return ground_config(dir, array_of({driver}));
    }
    if (row.setup == Setup::ps_mpu5) {
      Json::Value driver(Json::objectValue);
      driver["type"] = "PsMpu5";
      driver["name"] = "mpu";
      driver["ip"] = "127.0.0.2";
      return ground_config(dir, array_of({driver}));
    }
    write_pairing_file();
    return ground_config(dir, array_of({generic_driver("lo-link", row.setup == Setup::vehicle)}));
  }

  // The call from the callback: made once, when armed and the trigger matches.
  void make_call(const Row& row) {
    if (!armed.exchange(false)) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      made = true;
      changed.notify_all();
    }
    std::string answer;
    std::string error;
    try {
      answer = row.call(*client);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard<std::mutex> lock(mutex);
    call_answer = answer;
    call_error = error;
    returned = true;
    changed.notify_all();
  }

  void register_trigger(const Row& row) {
    client->register_status_callback([this, row](ConnectionStatus s) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(s);
        changed.notify_all();
      }
      const bool match =
          (row.trigger == Trigger::status && s.status != 3) ||
          (row.trigger == Trigger::driver_status && s.status == 101 && s.name == "1") ||
          (row.trigger == Trigger::status_3 && s.status == 3) ||
          (row.trigger == Trigger::status_6 && s.status == 6 && s.name == "veh1") ||
          // The failure reported on the host's own thread, inside its connection_settings.
          (row.trigger == Trigger::radio_failure && s.status == -103 &&
           std::this_thread::get_id() == host_thread.load());
      if (match) make_call(row);
    });
    if (row.trigger == Trigger::telemetry)
      client->register_telemetry_callback([this, row](const unsigned&, const std::string&) { make_call(row); });
    if (row.trigger == Trigger::paired_list)
      client->register_paired_list_changed_callback([this, row] { make_call(row); });
    if (row.trigger == Trigger::connected)
      client->register_connected_callback([this, row](const std::string&) { make_call(row); });
    if (row.trigger == Trigger::pairing_list)
      client->register_pairing_list_changed_callback([this, row] { make_call(row); });
  }

  bool wait_status(int status, const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] {
      for (const auto& s : statuses)
        if (s.status == status && s.name == name) return true;
      return false;
    });
  }

  TempDir dir;
  std::atomic<bool> armed{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ConnectionStatus> statuses;
  bool made = false;
  bool returned = false;
  std::atomic<std::thread::id> host_thread{};
  std::string call_answer;
  std::string call_error;
  // Last, so it stops before what its callbacks use goes.
  std::unique_ptr<ostrel::Client> client;
};

TEST_P(CallFromCallback, IsRefusedWithOneLineOrAnsweredAndStopReturns) {
  const Row& row = GetParam();
  ostrel_test::SpdlogCapture log;
  std::unique_ptr<ostrel_test::CertDir> certs;
  std::unique_ptr<PsMpu5Radio> radio;
  std::unique_ptr<Vehicle> vehicle;
  std::unique_ptr<ostrel_test::NetnsFixture> net;
  std::unique_ptr<ostrel_test::PeerProcess> microhard;
  if (row.setup == Setup::microhard) {
    net = std::make_unique<ostrel_test::NetnsFixture>();
    const auto radio_ns = net->add_namespace("mhradio");
    net->add_veth({"", "gnd0", "10.78.0.1/24"}, {radio_ns, "eth0", "10.78.0.5/24"});
    microhard = std::make_unique<ostrel_test::PeerProcess>(
        std::vector<std::string>{OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/microhard_sim.py", "--reply-ip",
                                 "10.78.0.5"},
        radio_ns);
    ASSERT_TRUE(microhard->wait_ready(10s)) << microhard->describe();
  }
  if (row.setup == Setup::ps_mpu5) {
    certs = std::make_unique<ostrel_test::CertDir>();
    radio = std::make_unique<PsMpu5Radio>(*certs);
  }
  client = std::make_unique<ostrel::Client>();
  register_trigger(row);
  // The connected callback comes with veh1's first connection: armed from the start.
  if (row.trigger == Trigger::connected || row.trigger == Trigger::status_6) armed = true;
  ASSERT_TRUE(client->init(configuration(row)));
  if (row.setup == Setup::vehicle) {
    vehicle = std::make_unique<Vehicle>(
        dir, "veh1", std::vector<LinkSpec>{LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}});
    ASSERT_TRUE(vehicle->ready) << vehicle->peer->describe();
  }
  if (row.setup == Setup::ps_mpu5 || row.setup == Setup::microhard) {
    ASSERT_TRUE(wait_status(101, "1")) << "the radio's driver never connected";
  }
  if (row.setup == Setup::vehicle && row.trigger != Trigger::status_6 && row.trigger != Trigger::connected) {
    ASSERT_TRUE(wait_status(6, "veh1")) << "veh1 never connected";
  }

  switch (row.trigger) {
    case Trigger::status:
    case Trigger::driver_status:
    case Trigger::telemetry:
      armed = true;
      break;
    case Trigger::status_3:
      armed = true;
      returns_within("pair_to", [this] { client->pair_to("vehX", false); });
      break;
    case Trigger::paired_list:
      armed = true;
      returns_within("stop_connecting", [this] { client->stop_connecting("veh8"); });
      break;
    case Trigger::pairing_list:
      armed = true;
      returns_within("use_connection_info",
                     [this] { client->use_connection_info(R"({"machine_name":"vehP","drivers":[]})"); });
      break;
    case Trigger::radio_failure:
      ASSERT_EQ(radio->control("switch error on"), "ok");
      armed = true;
      // Until one request fails while the driver is connected (the worker's own failed read may
      // disconnect it first; it connects again within seconds).
      returns_within("connection_settings", [this] {
        host_thread = std::this_thread::get_id();
        ostrel_test::eventually(
            [this] {
              client->data_links().connection_settings(1);
              std::lock_guard<std::mutex> lock(mutex);
              return made;
            },
            kDeadline - 2s);
      });
      break;
    case Trigger::status_6:
    case Trigger::connected:
      break;
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    const bool came = changed.wait_for(lock, kDeadline, [this] { return made; });
    if (came && !changed.wait_for(lock, kDeadline, [this] { return returned; }))
      abandon(std::string("the call from the callback (") + row.name + ") did not return: it waits for itself");
    if (came) {
      EXPECT_EQ(call_error, "") << "the call threw";
      if (row.answer == kList) {
        const auto list = json::parse(call_answer);
        EXPECT_TRUE(list && list->isArray() && !list->empty()) << call_answer;
      } else {
        const std::string expected =
            row.answer == kTemplate
                ? json::to_string(*json::parse(client->data_links().static_settings("PsMpu5")), false)
                : row.answer;
        EXPECT_EQ(call_answer, expected);
      }
    } else {
      ADD_FAILURE() << "the callback never ran";
    }
  }
  if (row.line.empty()) {
    EXPECT_EQ(log.count("Refused "), 0) << log.text();
  } else {
    EXPECT_EQ(log.count(row.line), 1) << log.text();
  }
  if (row.unchanged) row.unchanged(*client);
  returns_within("stop", [this] { client->stop(); });
}

INSTANTIATE_TEST_SUITE_P(Rows, CallFromCallback, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
