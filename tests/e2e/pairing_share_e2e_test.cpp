// One host holds at most 16 entries of the pairing list: a host that advertises 300 names a
// second leaves room for a genuine vehicle from another address, and its share counts its
// timed-out entries and the entries last advertised from it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/vehicle_fixture.h"
#include "support/eventually.h"
#include "support/udp.h"

namespace e2e {
namespace {

std::string advertisement(const std::string& name, const std::string& ip) {
  return R"({"request":"broadcast","machine_name":")" + name +
         R"(","drivers":[{"type":"Generic","remote_ip":")" + ip + R"(","remote_id":1}]})" + std::string(1, '\0');
}

// Sends datagrams to the ground from one address of the loopback network.
class Sender {
 public:
  explicit Sender(const std::string& ip) : ip_(ip), fd_(ostrel_test::bind_udp(ip, 29360)) {
    ground_.sin_family = AF_INET;
    ground_.sin_port = htons(29350);
    ground_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool advertise(const std::string& name) {
    const std::string data = advertisement(name, ip_);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&ground_), sizeof ground_) ==
           static_cast<ssize_t>(data.size());
  }

 private:
  std::string ip_;
  int fd_;
  sockaddr_in ground_{};
};

std::vector<std::string> names(const std::string& prefix, int from, int to) {
  std::vector<std::string> result;
  for (int i = from; i < to; ++i) result.push_back(prefix + std::to_string(i));
  return result;
}

bool listed(TestMaster& master, const std::string& name) {
  const auto list = master.get_pairing_list();
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(PairingShareE2E, OneHostsFloodOfNamesLeavesRoomForAGenuineVehicle) {
  OSTREL_REQUIRE_NETNS();
  LogCapture::instance().clear();
  TempDir dir;
  TestMaster master;
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver("lo-link", false)}))));

  // 300 names a second from 127.0.0.50, each name again every second, as long as the test runs.
  Sender flood_sender("127.0.0.50");
  ASSERT_TRUE(flood_sender.ok());
  std::atomic<bool> flooding{true};
  const auto flood_started = Clock::now();
  std::thread flood([&] {
    auto next = Clock::now();
    for (int n = 0; flooding && n < 300 * 60;) {
      for (int i = 0; i < 3; ++i, ++n) flood_sender.advertise("flood-" + std::to_string(n % 300));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  struct StopFlood {
    std::atomic<bool>& flooding;
    std::thread& flood;
    ~StopFlood() {
      flooding = false;
      flood.join();
    }
  } stop_flood{flooding, flood};

  // The flood holds what it can of the list (the whole list, without a share per host).
  ASSERT_TRUE(ostrel_test::eventually([&] { return master.get_pairing_list().size() >= 16; }, 5s));
  std::this_thread::sleep_for(1500ms);
  const std::size_t flood_entries = master.get_pairing_list().size();

  Vehicle vehicle(dir, "veh2", {LinkSpec{1, "127.0.0.2", "Generic", "127.0.0.1", ""}});
  ASSERT_TRUE(vehicle.ready) << vehicle.peer->describe();
  const auto started = Clock::now();
  const bool vehicle_listed = ostrel_test::eventually([&] { return listed(master, "veh2"); }, 10s);
  const double seconds = seconds_between(started, Clock::now());
  std::printf("[ figure ] under 300 advertised names a second from one host (%zu of them listed), a new vehicle "
              "was %s after %.2f s\n",
              flood_entries, vehicle_listed ? "listed" : "not listed", seconds);
  EXPECT_TRUE(vehicle_listed);

  std::size_t from_flood = 0;
  for (const auto& name : master.get_pairing_list())
    if (name.rfind("flood-", 0) == 0) ++from_flood;
  EXPECT_LE(from_flood, 16u);
  EXPECT_NE(LogCapture::instance().text().find("Refused advertisement of \"flood-"), std::string::npos);

  // The flood's advertisements are logged a few times a second, not once per datagram (300 a
  // second): at most 5 lines and a count line in each second of the flood, with slack.
  const double flood_seconds = seconds_between(flood_started, Clock::now());
  const int received_lines = LogCapture::instance().count("Received broadcast request from 127.0.0.50");
  EXPECT_LE(received_lines, static_cast<int>(6 * (flood_seconds + 2)))
      << received_lines << " lines in " << flood_seconds << " s";
}

// Advertisements from a few hosts, step by step: what each host's share lets into the list.
TEST(PairingShareE2E, AShareCountsTimedOutEntriesAndFollowsTheLastAddress) {
  OSTREL_REQUIRE_NETNS();
  LogCapture::instance().clear();
  TempDir dir;
  TestMaster master;
  // Entries time out after 3 s: the steps after the time-out take far less.
  master.set_status_timeout(std::chrono::seconds(3));
  master.set_supervision_period(100ms);
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver("lo-link", false)}))));
  Sender a("127.0.0.60");
  Sender b("127.0.0.61");
  Sender marker("127.0.0.62");
  ASSERT_TRUE(a.ok() && b.ok() && marker.ok());

  std::set<std::string> expected;
  std::string step;
  int marks = 0;
  // After the marker's own advertisement is listed, the ground has handled everything sent before.
  auto handled = [&] {
    const std::string mark = "mark-" + std::to_string(marks++);
    if (!marker.advertise(mark)) return false;
    const bool seen = ostrel_test::eventually([&] { return listed(master, mark); }, 5s);
    expected.insert(mark);
    return seen;
  };
  auto send = [&](Sender& sender, const std::vector<std::string>& batch) {
    for (const auto& name : batch) ASSERT_TRUE(sender.advertise(name)) << step;
    ASSERT_TRUE(handled()) << step;
  };
  auto listed_now = [&] {
    const auto list = master.get_pairing_list();
    return std::set<std::string>(list.begin(), list.end());
  };
  auto expect = [&](std::initializer_list<std::vector<std::string>> groups) {
    std::set<std::string> want(expected.begin(), expected.end());
    for (const auto& group : groups) want.insert(group.begin(), group.end());
    EXPECT_EQ(listed_now(), want) << step;
  };

  // The ground takes advertisements once its driver is up.
  ASSERT_TRUE(ostrel_test::eventually([&] { return marker.advertise("warm-up") && listed(master, "warm-up"); }, 10s));
  expected.insert("warm-up");

  step = "20 names from one host: 16 are listed";
  send(a, names("a-", 0, 20));
  expect({names("a-", 0, 16)});
  if (HasFatalFailure()) return;

  step = "they time out; 8 new names take the room of its 8 oldest";
  ASSERT_TRUE(ostrel_test::eventually([&] { return listed_now() == std::set<std::string>(); }, 10s));
  expected.clear();  // the markers timed out too
  send(a, names("a-", 16, 24));
  expect({names("a-", 16, 24)});

  step = "its 8 timed-out entries come back: still 16 in all";
  send(a, names("a-", 8, 16));
  expect({names("a-", 8, 24)});

  step = "the 8 that made room come back: refused, the host holds 16";
  send(a, names("a-", 0, 8));
  expect({names("a-", 8, 24)});

  step = "an entry advertised from another host counts for that one: the first has room for one";
  send(b, {"a-8"});
  send(a, {"a-40", "a-41"});
  expect({names("a-", 8, 24), {"a-40"}});

  step = "a host whose share is full takes over no entry of another";
  send(b, names("b-", 0, 16));
  send(b, {"a-9"});
  send(a, {"a-42"});
  expect({names("a-", 8, 24), {"a-40"}, names("b-", 0, 15)});
  EXPECT_NE(LogCapture::instance().text().find("Refused advertisement of \"a-16\" from 127.0.0.60:29360"),
            std::string::npos);
}

}  // namespace
}  // namespace e2e
