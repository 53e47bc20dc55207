#include "utility/utility.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/host_log_scope.h"
#include "support/netns.h"
#include "support/test_env.h"
#include "utility/logging.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ostrel_test::NetnsFixture;

namespace {

// Log lines of the library, for tests that check what was (not) logged.
class LogCapture {
 public:
  LogCapture() {
    utility::logging::register_logger(
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          // Lines are joined without a separator, so searches should look for text inside a single
          // line. The lock is needed because the library may log from another thread.
          text_ += line;
        },
        [] {});
    utility::logging::set_log_level(utility::logging::LogLevel::TRACE);
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  // Last: taken before the registration, undone before the text goes.
  ostrel_test::HostLogScope scope_;
};

// One line per interface for failure messages, with "-" where there is no broadcast address.
std::string describe(const std::vector<NetworkInterface>& list) {
  std::string text;
  for (const auto& entry : list)
    text += entry.name + " " + entry.ip + " " + entry.netmask + " " + entry.broadcast.value_or("-") + "\n";
  return text;
}

// The result points into list, so it is valid only as long as the list is. Calls that pass a
// temporary list may compare the result with null in the same expression, but must not keep it.
const NetworkInterface* find_ip(const std::vector<NetworkInterface>& list, const std::string& ip) {
  for (const auto& entry : list)
    if (entry.ip == ip) return &entry;
  return nullptr;
}

void expect_loopback_first(const std::vector<NetworkInterface>& list) {
  // Guards the list[0] reads below. A failing ASSERT leaves only this helper; the calling test
  // carries on.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].name, "lo");
  EXPECT_EQ(list[0].ip, "127.0.0.1");
  EXPECT_EQ(list[0].netmask, "255.0.0.0");
  EXPECT_FALSE(list[0].broadcast.has_value());
}

// A host namespace with: radio0 192.168.1.10/24 and 10.16.5.1/16 up, radio1 10.20.30.40/32 up,
// radio2 172.16.0.1/24 down, radio3 10.99.0.1/0 up. The peers of the veths are in the test's own
// namespace.
struct HostWithRadios {
  // Must stay declared before host, whose initializer already calls net.add_namespace; members are
  // built in order of declaration.
  NetnsFixture net;
  std::string host = net.add_namespace("host");
  HostWithRadios() {
    net.add_veth({host, "radio0", "192.168.1.10/24"}, {"", "peer0", ""});
    net.add_address(host, "radio0", "10.16.5.1/16");
    net.add_veth({host, "radio1", "10.20.30.40/32"}, {"", "peer1", ""});
    net.add_veth({host, "radio2", "172.16.0.1/24", false}, {"", "peer2", ""});
    net.add_veth({host, "radio3", "10.99.0.1/0"}, {"", "peer3", ""});
  }
};

}  // namespace

TEST(NetworkInterfaces, UpAddressesWithMaskAndBroadcastAfterLoopback) {
  OSTREL_REQUIRE_NETNS();
  HostWithRadios setup;
  const auto list = setup.net.run_in(setup.host, [] { return get_network_interfaces(); });
  SCOPED_TRACE(describe(list));
  expect_loopback_first(list);
  EXPECT_EQ(list.size(), 5u);  // lo, two addresses of radio0, radio1, radio3; radio2 is down

  const auto* subnet = find_ip(list, "192.168.1.10");
  ASSERT_NE(subnet, nullptr);
  EXPECT_EQ(subnet->name, "radio0");
  EXPECT_EQ(subnet->netmask, "255.255.255.0");
  EXPECT_EQ(subnet->broadcast, "192.168.1.255");

  const auto* wide = find_ip(list, "10.16.5.1");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->netmask, "255.255.0.0");
  EXPECT_EQ(wide->broadcast, "10.16.255.255");

  const auto* single = find_ip(list, "10.20.30.40");
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->name, "radio1");
  EXPECT_EQ(single->netmask, "255.255.255.255");
  EXPECT_EQ(single->broadcast, "10.20.30.40");

  const auto* everything = find_ip(list, "10.99.0.1");
  ASSERT_NE(everything, nullptr);
  EXPECT_EQ(everything->netmask, "0.0.0.0");
  EXPECT_EQ(everything->broadcast, "255.255.255.255");

  EXPECT_EQ(find_ip(list, "172.16.0.1"), nullptr);
}

// get_local_ip matches a text as the host's settings give it (a name prefix or an address in a
// subnet); get_local_ip_for_peer reads a peer's address, which must be a strict dotted quad.
TEST(NetworkInterfaces, LocalIpAndInterfaceByPrefixAndSubnet) {
  OSTREL_REQUIRE_NETNS();
  HostWithRadios setup;
  struct Case {
    std::string text;
    std::string local_ip;
    std::string interface;
    std::string for_peer;
  };
  const std::vector<Case> cases{
      {"192.168.1.77", "192.168.1.10", "radio0", "192.168.1.10"},
      {"192.168.1.10", "192.168.1.10", "radio0", "192.168.1.10"},
      {"10.16", "10.16.5.1", "radio0", ""},  // a subnet given by its first parts
      {"radio1", "10.20.30.40", "", ""},     // name prefix; a name is no address
      {"radio", "192.168.1.10", "", ""},     // the first interface whose name starts so
      {"lo", "127.0.0.1", "", ""},
      {"127", "127.0.0.1", "lo", ""},
      {"127.0.0.5", "127.0.0.1", "lo", "127.0.0.1"},
      {"127.0.0.5.evil", "127.0.0.1", "lo", ""},
      {" 127.0.0.5", "127.0.0.1", "lo", ""},
      {"127.attacker.example", "127.0.0.1", "lo", ""},
      {"10.20.30.40", "10.20.30.40", "radio1", "10.20.30.40"},  // a /32 holds only its own address
      {"10.20.30.41", "", "", ""},
      {"172.16.0.5", "", "", ""},  // the down interface does not count
      {"radio2", "", "", ""},
      {"Radio0", "", "", ""},  // names compare case-sensitively
      {"radio3", "10.99.0.1", "", ""},
      {"10.99.0.1", "", "", ""},  // a netmask of 0.0.0.0 never matches by subnet, not even its own address
      {"", "", "", ""},
  };
  setup.net.run_in(setup.host, [&] {
    for (const auto& c : cases) {
      EXPECT_EQ(get_local_ip(c.text), c.local_ip) << "get_local_ip(\"" << c.text << "\")";
      EXPECT_EQ(get_network_interface(c.text), c.interface) << "get_network_interface(\"" << c.text << "\")";
      EXPECT_EQ(get_local_ip_for_peer(c.text), c.for_peer) << "get_local_ip_for_peer(\"" << c.text << "\")";
    }
  });
}

TEST(NetworkInterfaces, NoAdapterGivesLoopbackAlone) {
  OSTREL_REQUIRE_NETNS();
  NetnsFixture net;
  const auto empty = net.add_namespace("empty");
  // A fresh namespace has no adapter besides loopback, and loopback must still be listed and found
  // by name and by subnet.
  net.run_in(empty, [] {
    const auto list = get_network_interfaces();
    expect_loopback_first(list);
    EXPECT_EQ(list.size(), 1u) << describe(list);
    EXPECT_EQ(get_local_ip("lo"), "127.0.0.1");
    EXPECT_EQ(get_local_ip("127.0.0.5"), "127.0.0.1");
    EXPECT_EQ(get_local_ip("10.0.0.1"), "");
  });
}

// Reads may be served from the last list, but never across a change: every change of an address
// or a link shows in the very next read, and a thread in another namespace sees its own.
TEST(NetworkInterfaces, EveryChangeShowsInTheNextRead) {
  OSTREL_REQUIRE_NETNS();
  NetnsFixture net;
  const auto other = net.add_namespace("other");
  net.add_veth({"", "radio0", "10.1.0.1/24"}, {other, "peer0", "10.1.0.2/24"});
  // The carrier of a new veth comes up a moment later, by the kernel's own schedule.
  const auto deadline = Clock::now() + 5s;
  // Polls only while the link comes up, for at most 5 s. Everything after this point is read
  // without waiting, because a change must show at once.
  while (find_ip(get_network_interfaces(), "10.1.0.1") == nullptr && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(find_ip(get_network_interfaces(), "10.1.0.1"), nullptr);

  net.add_address("", "radio0", "10.2.0.1/16");
  EXPECT_NE(find_ip(get_network_interfaces(), "10.2.0.1"), nullptr);

  const auto there = net.run_in(other, [] { return get_network_interfaces(); });
  EXPECT_NE(find_ip(there, "10.1.0.2"), nullptr) << describe(there);
  EXPECT_EQ(find_ip(there, "10.1.0.1"), nullptr) << describe(there);
  // Repeats the own-namespace read after the one made in the other namespace, to show that the
  // other list has not taken the place of this one.
  EXPECT_NE(find_ip(get_network_interfaces(), "10.2.0.1"), nullptr);

  net.ip("", {"address", "del", "10.2.0.1/16", "dev", "radio0"});
  EXPECT_EQ(find_ip(get_network_interfaces(), "10.2.0.1"), nullptr);

  // The address is not deleted here; taking the link down is enough to drop it from the list.
  net.set_up("", "radio0", false);
  EXPECT_EQ(find_ip(get_network_interfaces(), "10.1.0.1"), nullptr);
}

TEST(NetworkInterfaces, EntryFromPrefixLength) {
  struct Case {
    // The address is a number with its first part in the highest byte: 0xC0A8010A is 192.168.1.10.
    uint32_t ip;
    unsigned prefix;
    const char* netmask;
    const char* broadcast;
  };
  const Case cases[] = {
      {0xC0A8010Au, 24, "255.255.255.0", "192.168.1.255"},
      {0xC0A8010Au, 32, "255.255.255.255", "192.168.1.10"},
      {0xC0A8010Au, 0, "0.0.0.0", "255.255.255.255"},
      {0x0A100001u, 16, "255.255.0.0", "10.16.255.255"},
      {0x0A000001u, 31, "255.255.255.254", "10.0.0.1"},
      {0x0A000001u, 1, "128.0.0.0", "127.255.255.255"},
  };
  for (const auto& c : cases) {
    const auto entry = utility::detail::make_network_interface("eth0", c.ip, c.prefix);
    EXPECT_EQ(entry.ip, ipv4_to_string(c.ip));
    EXPECT_EQ(entry.netmask, c.netmask) << "/" << c.prefix;
    EXPECT_EQ(entry.broadcast, c.broadcast) << "/" << c.prefix;
  }
}

TEST(Conversions, StringToIpv4) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"10.16.0.0", 0x0A100000u},
      {"10.16", 0x0A100000u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"1.2.3.4", 0x01020304u},
      {"1.2.3.4.5", 0x01020304u},
      {"10.0.0.256", 0x0A000000u},
      {"abc", 0u},
      {"tun", 0u},
      {"", 0u},
      {"-1.2.3.4", 0x00020304u},
      {" 7.8.9.10", 0x0708090Au},
      {"1..3.4", 0x01000304u},
      {"10.16.", 0x0A100000u},
      {".1.2.3", 0x00010203u},
      {"1.2.3.4x", 0x01020300u},
      {"99999999999.1.1.1", 0x00010101u},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(string_to_ipv4(text), expected) << '"' << text << '"';
}

TEST(Conversions, DottedQuadIsStrict) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"127.0.0.2", 0x7F000002u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"10.100.200.9", 0x0A64C809u},
      {"", std::nullopt},
      {"lo", std::nullopt},
      {"127", std::nullopt},
      {"10.16", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"127.0.0.2.evil", std::nullopt},
      {" 127.0.0.2", std::nullopt},
      {"127.0.0.2 ", std::nullopt},
      {"127.0.0.2\n", std::nullopt},
      {"127.attacker.example", std::nullopt},
      {"127.0.0.1@192.0.2.1", std::nullopt},
      {"127.0.0.1:14550", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"1..3.4", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"-1.2.3.4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"127.0.0.010", std::nullopt},  // read as octal by some, 127.0.0.8
      {"01.2.3.4", std::nullopt},
      {"2130706434", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_dotted_quad(text), expected) << '"' << text << '"';
  EXPECT_EQ(parse_dotted_quad(std::string("1.2.3.4\0", 8)), std::nullopt);
}

TEST(Conversions, Ipv4ToString) {
  EXPECT_EQ(ipv4_to_string(0x0A100000u), "10.16.0.0");
  EXPECT_EQ(ipv4_to_string(0u), "0.0.0.0");
  EXPECT_EQ(ipv4_to_string(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(ipv4_to_string(0xC0A8010Au), "192.168.1.10");
}

TEST(Conversions, StringToInt) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  // The text is read as a signed 32-bit decimal and its bits are stored unsigned, so "-1" becomes
  // 0xFFFFFFFF while "4294967295" is refused. Leading blanks and a plus sign are allowed, but
  // nothing may follow the digits.
  const Case cases[] = {
      {"42", true, 42},
      {" 42", true, 42},
      {"+7", true, 7},
      {"0", true, 0},
      {"-1", true, 0xFFFFFFFFu},
      {"2147483647", true, 2147483647u},
      {"-2147483648", true, 0x80000000u},
      {"2147483648", false, 0},  // beyond 32 bits, although a 64-bit long holds it
      {"4294967295", false, 0},
      {"99999999999", false, 0},
      {"-2147483649", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"12a", false, 0},
      {"42 ", false, 0},
      {"0x10", false, 0},
      {"abc", false, 0},
  };
  for (const auto& c : cases) {
    // A starting value that no case produces, so the check below shows that a refused text leaves
    // the output untouched.
    uint32_t out = 12345;
    EXPECT_EQ(string_to_int(c.text, out), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(out, c.ok ? c.value : 12345u) << '"' << c.text << '"';
  }
  uint32_t out = 1;
  EXPECT_FALSE(string_to_int(nullptr, out));
}

TEST(Conversions, Split) {
  using Fields = std::vector<std::string>;
  // A delimiter ends a field, so nothing after the last one means no further field: "a,b," gives
  // two fields, "," gives one empty field and "" gives none. Empty fields at the start or in the
  // middle are kept.
  const std::tuple<const char*, char, Fields> cases[] = {
      {"a,,b", ',', {"a", "", "b"}},
      {"a,b,", ',', {"a", "b"}},
      {"", ',', {}},
      {",a", ',', {"", "a"}},
      {",", ',', {""}},
      {"abc", ',', {"abc"}},
      {"1.2.3.4", '.', {"1", "2", "3", "4"}},
      {"a\nb\n", '\n', {"a", "b"}},
  };
  for (const auto& [text, delimiter, fields] : cases)
    EXPECT_EQ(split(text, delimiter), fields) << '"' << text << '"';
}

TEST(ThreadName, CutToFifteenBytesAtACharacterBoundary) {
  // Linux allows 16 bytes for a thread name, including the closing zero. Seven two-byte characters
  // make 14 bytes and an eighth would make 16, so seven remain. Thirteen letters plus a three-byte
  // character also make 16, so only the letters remain.
  const std::pair<std::string, std::string> cases[] = {
      {"WorkerStateMachine", "WorkerStateMach"},
      {"WorkerLinkLayer", "WorkerLinkLayer"},
      {"WorkerMaster", "WorkerMaster"},
      {"", ""},
      // Eight two-byte characters: the eighth would need bytes 15 and 16.
      {"\xC3\x9C\xC3\x9C\xC3\x9C\xC3\x9C\xC3\x9C\xC3\x9C\xC3\x9C\xC3\x9C",
       "\xC3\x9C\xC3\x9C\xC3\x9C\xC3\x9C\xC3\x9C\xC3\x9C\xC3\x9C"},
      // A three-byte character across the limit goes as a whole.
      {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(utility::detail::truncate_thread_name(name), expected);
    std::string seen;
    // The name is set on a short-lived thread so that the test's own thread keeps its name. The
    // name = name capture makes a copy, as C++17 does not let a lambda capture a structured
    // binding directly. The join makes it valid to read seen afterwards.
    std::thread([&, name = name] {
      set_thread_name(name);
      char buffer[64] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      seen = buffer;
    }).join();
    // An empty name leaves the thread its inherited one.
    if (!name.empty()) {
      EXPECT_EQ(seen, expected);
    }
  }
}

TEST(FreeUdpPort, IsBindableAfterwards) {
  const auto port = get_free_udp_port();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The address part stays zero, which is INADDR_ANY, so the port must be free on all local
  // addresses.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(Exec, StandardOutputThenStandardErrorEachLineEnded) {
  struct Case {
    const char* script;
    const char* expected;
  };
  // The order is by stream and not by time: "echo err" runs first, yet "out" comes first. A stream
  // that does not end in a newline gets one, so 'a\nb' on stdout and 'e' on stderr become
  // "a\nb\ne\n"; a stream without output adds nothing.
  const Case cases[] = {
      {"printf 'a\\nb'; printf 'e' >&2", "a\nb\ne\n"},
      {"echo err >&2; echo out", "out\nerr\n"},
      {"printf 'x\\r\\n\\n'", "x\r\n\n"},  // a carriage return stays, an empty line stays
      {"true", ""},
      {"exit 3", ""},  // the exit code is not used
  };
  for (const auto& c : cases) EXPECT_EQ(exec({"sh", "-c", c.script}, 5s), c.expected) << c.script;
  EXPECT_EQ(exec("echo  a   b"), "a b\n");  // split at blanks, no shell
  // With no shell involved, the dollar sign and the semicolon reach echo as ordinary text.
  EXPECT_EQ(exec("echo $HOME;true"), "$HOME;true\n");
  EXPECT_EQ(exec({"sh", "-c", "echo $OSTREL_X"}, 5s, {"OSTREL_X=set"}), "set\n");
}

TEST(Exec, LargeOutputOnBothPipesDoesNotBlock) {
  // Each stream is larger than a Linux pipe normally holds. A caller that read one pipe to its end
  // before the other would leave the child stuck in a write, until the 20 s limit.
  const auto output = exec(
      {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"}, 20s);
  // 300000 characters and one added newline for each stream: 2 * 300001 = 600002. The first 'e'
  // therefore sits at index 300001.
  ASSERT_EQ(output.size(), 600002u);
  EXPECT_EQ(output.find('e'), 300001u);  // all of stdout (and its "\n") comes first
  EXPECT_EQ(output.find('o'), 0u);
}

TEST(Exec, ChildBeyondItsTimeOutIsKilledWithWhatItStarted) {
  LogCapture log;
  const auto start = Clock::now();
  // Both sleeps inherit the shell's output pipes. Ending the shell alone would leave the pipes
  // open for 30 s, so the 3 s bound below proves that its children were ended too. What was
  // printed before the time-out is still returned.
  const auto output = exec({"sh", "-c", "echo started; sleep 30 & sleep 30"}, 300ms);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(output, "started\n");
  EXPECT_LT(elapsed, 3s);
  // Allows 50 ms below the 300 ms limit, so that timer differences do not fail the test.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_NE(log.text().find("Executing command \"sh -c echo started; sleep 30 & sleep 30\" failed with:"),
            std::string::npos)
      << log.text();
}

TEST(Exec, CommandThatCannotStartLogsAndGivesEmptyText) {
  LogCapture log;
  EXPECT_EQ(exec({"/nonexistent/ostrel-tool", "x"}, 1s), "");
  // An empty argument list and an empty command text give empty output as well, instead of an
  // exception.
  EXPECT_EQ(exec(std::vector<std::string>{}, 1s), "");
  EXPECT_EQ(exec(""), "");
  EXPECT_NE(log.text().find("Executing command \"/nonexistent/ostrel-tool x\" failed with: "),
            std::string::npos)
      << log.text();
}

TEST(Ping, HostTextThatIsNoAddressOrNameIsRefused) {
  LogCapture log;
  // A host that starts with "-" could be taken for an option of ping. The other entries hold
  // characters outside a host name or have labels that are empty or start or end with a hyphen.
  const char* refused[] = {"-f",       "1.2.3.4; true", "$(reboot)",     "a b",  "host\nname", "-", "--help",
                           "bad_name", "a..b",          "-lead.example", "x.-y", "1.2.3.4 -f"};
  for (const char* host : refused) {
    EXPECT_FALSE(utility::detail::is_valid_ping_host(host)) << host;
    EXPECT_FALSE(ping(host, 200ms)) << host;
  }
  EXPECT_EQ(log.text().find("Executing command"), std::string::npos) << "a refused host reached the command";
  EXPECT_NE(log.text().find("Refusing to ping \"1.2.3.4; true\""), std::string::npos) << log.text();
  // The newline in "host\nname" is logged as "?", so the host text cannot split the log entry into
  // two lines.
  EXPECT_NE(log.text().find("Refusing to ping \"host?name\""), std::string::npos) << "one line per refusal";
  EXPECT_FALSE(ping("", 200ms));
  // A refused host has the same result as an unanswered one: the largest duration, not zero.
  EXPECT_EQ(get_ping_latency("-f"), std::chrono::microseconds::max());
  for (const char* host : {"127.0.0.1", "192.168.1.1", "localhost", "radio-1.local", "R2"})
    EXPECT_TRUE(utility::detail::is_valid_ping_host(host)) << host;
  // One label of 64 letters, one more than the 63 that DNS allows.
  EXPECT_FALSE(utility::detail::is_valid_ping_host(std::string(64, 'a')));
}

TEST(Ping, LoopbackAnswers) {
  OSTREL_REQUIRE_NETNS();
  EXPECT_TRUE(ping("127.0.0.1", 2000ms));
  const auto latency = get_ping_latency("127.0.0.1");
  // Also rules out the failure value, which is the largest duration.
  EXPECT_LT(latency, 1s);
}

// A subnet with nobody at .99: the echo request goes unanswered.
struct SilentSubnet {
  NetnsFixture net;
  std::string radio = net.add_namespace("radio");
  SilentSubnet() { net.add_veth({"", "gnd0", "192.168.50.10/24"}, {radio, "eth0", "192.168.50.1/24"}); }
};

TEST(Ping, UnansweredHostFailsWithinItsTimeOut) {
  OSTREL_REQUIRE_NETNS();
  SilentSubnet subnet;
  // An answer from .1 proves that link and addresses work, so the failure of .99 below comes from
  // the missing host.
  EXPECT_TRUE(ping("192.168.50.1", 2000ms));
  const auto start = Clock::now();
  EXPECT_FALSE(ping("192.168.50.99", 400ms));
  const auto elapsed = Clock::now() - start;
  // The call has to wait for about its whole time-out; a quicker failure would mean that the
  // request was never given its time.
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 1500ms);
}

TEST(Ping, ConcurrentPingsTakeTurns) {
  OSTREL_REQUIRE_NETNS();
  SilentSubnet subnet;
  const auto start = Clock::now();
  // launch::async forces a real thread for each ping. With a deferred launch they would run one
  // after the other inside get(), and the test would pass even without any locking in ping.
  auto first = std::async(std::launch::async, [] { return ping("192.168.50.98", 400ms); });
  auto second = std::async(std::launch::async, [] { return ping("192.168.50.99", 400ms); });
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  // Two 400 ms time-outs in turn take about 800 ms, side by side only about 400 ms; 750 ms
  // separates the two outcomes.
  EXPECT_GE(Clock::now() - start, 750ms);
}

TEST(Ping, UnansweredLargePingGivesTheLargestValueWithinItsBound) {
  OSTREL_REQUIRE_NETNS();
  SilentSubnet subnet;
  const auto start = Clock::now();
  EXPECT_EQ(get_ping_latency("192.168.50.99"), std::chrono::microseconds::max());
  EXPECT_LT(Clock::now() - start, 6s);
}

TEST(Ping, OutputReading) {
  using utility::detail::ping_output_min_latency;
  using utility::detail::ping_output_received;
  const std::string answered =
      "PING 127.0.0.1 (127.0.0.1) 20000(20028) bytes of data.\n"
      "20008 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=3.27 ms\n\n"
      "--- 127.0.0.1 ping statistics ---\n"
      "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
      "rtt min/avg/max/mdev = 3.000/3.270/3.270/0.000 ms\n";
  const std::string unanswered =
      "--- 10.0.0.9 ping statistics ---\n1 packets transmitted, 0 received, +1 errors, 100% packet loss\n";
  EXPECT_TRUE(ping_output_received(answered));
  EXPECT_FALSE(ping_output_received(unanswered));
  // "11 received" contains "1 received", so a plain substring search would wrongly count it as an
  // answer.
  EXPECT_FALSE(ping_output_received("11 received\n"));

  const auto max = std::chrono::microseconds::max();
  // The first number after the equals sign is the minimum in milliseconds, converted to whole
  // microseconds: 3.000 gives 3000, and 12.3456 is cut to 12345. Text without a complete, readable
  // figure gives the largest value, so it can never pass for a fast reply.
  const std::pair<std::string, std::chrono::microseconds> cases[] = {
      {answered, 3000us},
      {"rtt min/avg/max/mdev = 0.045/0.051/0.060/0.007 ms\n", 45us},  // exact, no float rounding
      {"rtt min/avg/max/mdev = 12.3456/13/14/1 ms", 12345us},
      {"rtt min/avg/max/mdev = 1.000/1/1/0 ms\nrtt min/avg/max/mdev = 2.500/3/3/0 ms\n",
       2500us},  // last wins
      {unanswered, max},
      {"", max},
      {"rtt min/avg/max/mdev = abc/1/1/0 ms\n", max},
      {"rtt min/avg/max/mdev = 5", max},
      {std::string(600, ' ') + "rtt min/avg/max/mdev = 1.000/1/1/0 ms\n", max},  // over-long line skipped
  };
  for (const auto& [output, expected] : cases)
    EXPECT_EQ(ping_output_min_latency(output).count(), expected.count()) << output.substr(0, 80);
}
