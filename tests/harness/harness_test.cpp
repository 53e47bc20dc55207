// The namespace/veth fixture and the peer helper, which every network test stands on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "support/command.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/test_env.h"

using namespace std::chrono_literals;
using ostrel_test::NetnsFixture;
using ostrel_test::PeerProcess;
using ostrel_test::run_command;

namespace {

// A named namespace shows up as a file under /var/run/netns, so the file's existence answers the
// question without running ip.
bool netns_exists(const std::string& name) { return ::access(("/var/run/netns/" + name).c_str(), F_OK) == 0; }

// An empty netns asks the caller's own namespace. The -n option has to come before the object
// words, hence the order of the inserts. Only standard output is returned and the exit code is
// dropped, so a query for a missing device gives "", which the tests compare against.
std::string ip_output(const std::string& netns, std::vector<std::string> args) {
  std::vector<std::string> argv{"ip"};
  if (!netns.empty()) argv.insert(argv.end(), {"-n", netns});
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv).out;
}

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still counts, so false
// after stop() means the child was reaped as well as ended.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(NetnsFixture, MakesAddressedVethsWithDefaultRouteAndRemovesThem) {
  OSTREL_REQUIRE_NETNS();
  // Declared outside the block so that the name can still be looked up once the fixture is
  // destroyed.
  std::string radio;
  {
    NetnsFixture net;
    radio = net.add_namespace("radio");
    net.add_veth({"", "gnd0", "192.168.7.10/24"}, {radio, "eth0", "192.168.7.1/24"});
    net.add_veth({"", "gnd1", "10.9.0.2/24", false}, {radio, "eth1", "10.9.0.1/24"});
    EXPECT_TRUE(netns_exists(radio));
    // The broadcast address follows from the prefix: /24 leaves the last 8 bits for hosts, and all
    // of them set gives 192.168.7.255.
    EXPECT_NE(
        ip_output(radio, {"-4", "addr", "show", "dev", "eth0"}).find("192.168.7.1/24 brd 192.168.7.255"),
        std::string::npos);
    EXPECT_NE(ip_output("", {"link", "show", "dev", "gnd1"}).find("state DOWN"), std::string::npos);
    EXPECT_NE(ip_output(radio, {"route", "show", "default"}).find("default dev eth0"), std::string::npos);
    EXPECT_NE(ip_output("", {"route", "show", "default"}).find("default dev gnd0"), std::string::npos);
    // Traffic crosses the pair: ping the radio side from here.
    EXPECT_EQ(run_command({"ping", "-n", "-c", "1", "-W", "2", "--", "192.168.7.1"}).exit_code, 0);
  }
  EXPECT_FALSE(netns_exists(radio));
  // ip reports an unknown device on standard error, so empty output means gnd0 is gone.
  EXPECT_EQ(ip_output("", {"link", "show", "dev", "gnd0"}), "");
}

TEST(NetnsFixture, RunInEntersTheNamespaceOnAHelperThreadAndRethrows) {
  OSTREL_REQUIRE_NETNS();
  NetnsFixture net;
  const auto radio = net.add_namespace("radio");
  net.add_veth({"", "gnd0", "192.168.8.10/24"}, {radio, "eth0", "192.168.8.1/24"});
  // A socket made inside binds an address that exists only there.
  const int fd = net.run_in(radio, [] {
    // A socket stays in the network namespace it was created in, even after it is used from a
    // thread elsewhere.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.168.8.1", &address.sin_addr);
    // The port is left at zero, so the kernel picks a free one and only the address can make the
    // bind fail. The -1 then fails the descriptor check in the test body.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
  // Threads share one descriptor table, so the number returned from the helper thread is valid
  // here too.
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Back here the caller's namespace is unchanged.
  EXPECT_EQ(ip_output("", {"-4", "addr", "show", "dev", "eth0"}), "");
  // The lambda needs its explicit int, since a body that only throws would deduce void. An
  // exception escaping a thread's function ends the process, so it has to be carried over to the
  // caller.
  EXPECT_THROW(net.run_in(radio, []() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
  EXPECT_THROW(net.run_in("ostrel-no-such-namespace", [] {}), std::runtime_error);
}

TEST(NetnsFixture, FailedIpCommandThrowsWithItsMessage) {
  OSTREL_REQUIRE_NETNS();
  NetnsFixture net;
  try {
    net.add_veth({"", "gnd0", "not-an-address"}, {"", "gnd0b", ""});
    // FAIL() records the failure and returns from the test without throwing, so the handler below
    // doesn't swallow it.
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not-an-address"), std::string::npos) << e.what();
  }
  // The half-made pair is gone.
  EXPECT_EQ(ip_output("", {"link", "show", "type", "veth"}), "");
}

TEST(PeerProcess, WaitsForReadyReadsLinesAndStops) {
  // The script prints a line before "ready" and another right after it. wait_ready must skip the
  // first and leave the second for read_line, even if both arrive in one read.
  PeerProcess peer({OSTREL_TEST_PYTHON, "-c",
                    "import sys, time\nprint('booting', flush=True)\nprint('ready', flush=True)\n"
                    "print('hello 1', flush=True)\ntime.sleep(60)\n"});
  ASSERT_TRUE(peer.wait_ready(10s)) << peer.describe();
  EXPECT_EQ(peer.read_line(5s).value_or("<none>"), "hello 1");
  // The script is asleep with its output still open, so this is the timeout case and not the end
  // of the stream.
  EXPECT_FALSE(peer.read_line(50ms).has_value());
  EXPECT_TRUE(peer.running());
  const pid_t pid = peer.pid();
  // Death by a signal is reported as 128 plus its number, here 128 + 15 = 143.
  EXPECT_EQ(peer.stop(), 128 + SIGTERM);
  EXPECT_FALSE(process_alive(pid));
}

TEST(PeerProcess, KillsAPeerThatIgnoresTerm) {
  // The script ignores SIGTERM before it prints "ready". In the other order stop() could hit the
  // default handler and the result would be 143 instead of 137.
  PeerProcess peer({OSTREL_TEST_PYTHON, "-c",
                    "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                    "print('ready', flush=True)\ntime.sleep(60)\n"});
  ASSERT_TRUE(peer.wait_ready(10s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(peer.stop(300ms), 128 + SIGKILL);
  // Well under the script's 60 s sleep, so the peer can't have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(PeerProcess, ReadyDeadlineAndEarlyExitReturnFalse) {
  PeerProcess silent({OSTREL_TEST_PYTHON, "-c", "import time\ntime.sleep(60)\n"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.wait_ready(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  PeerProcess failing({OSTREL_TEST_PYTHON, "-c", "import sys\nprint('oops', flush=True)\nsys.exit(3)\n"});
  EXPECT_FALSE(failing.wait_ready(10s));
  // The peer exited by itself, so its own code comes back without the 128 added for signals.
  EXPECT_EQ(failing.stop(), 3);
}

TEST(PeerProcess, RunsInsideANamespace) {
  OSTREL_REQUIRE_NETNS();
  NetnsFixture net;
  const auto radio = net.add_namespace("radio");
  net.add_veth({"", "gnd0", "192.168.9.10/24"}, {radio, "eth0", "192.168.9.1/24"});
  // The bind comes before "ready": outside the namespace the address is missing, Python would exit
  // on the error, and wait_ready would return false.
  PeerProcess peer({OSTREL_TEST_PYTHON, "-c",
                    "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                    "s.bind(('192.168.9.1', 0))\nprint('ready', flush=True)\nimport time\ntime.sleep(60)\n"},
                   radio);
  EXPECT_TRUE(peer.wait_ready(10s)) << peer.describe();
}
