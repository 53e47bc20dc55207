/*
 * Exercises radio discovery end to end over loopback UDP: a request goes to a scripted listener,
 * its answers are decoded into candidates, and a selector pings them and picks one. Ping times
 * come from a table instead of the network, and the table also records which hosts were asked and
 * in what order. Tests that open sockets create the fake radios before calling discover(), so the
 * listener is already bound when the request leaves. The last three tests drive the message
 * provider and the selector directly, without sockets.
 */
#include "discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "support/udp.h"

namespace {

using namespace std::chrono_literals;
using datalink::discovery::Candidate;

// Both the listener and the request's destination use this port, so only one FakeRadios can be
// alive at a time; the case loop below relies on each one closing its socket before the next
// binds.
constexpr uint16_t kRadioPort = 11111;

using ostrel_test::bind_udp;

// Radios on loopback addresses. One listener takes the request at 127.0.0.1:11111; then each
// radio answers from its own address, in order, with the address text it claims for itself.
class FakeRadios {
 public:
  struct Radio {
    std::string from;     // the address it sends from (127.0.0.x)
    std::string claimed;  // what its answer names as its address
  };

  explicit FakeRadios(std::vector<Radio> radios) : radios_(std::move(radios)) {
    // Binding happens before the thread starts and before the constructor returns, so a request
    // sent right afterwards waits in the socket buffer even if serve() has not yet reached its
    // poll.
    listener_ = bind_udp("127.0.0.1", kRadioPort);
    if (listener_ < 0) throw std::runtime_error("listener");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRadios() {
    // The thread still uses listener_, so it has to end before the descriptor is closed. With no
    // request this join lasts until the poll in serve() times out.
    thread_.join();
    ::close(listener_);
  }

  // Joining first makes request_ complete and readable without a lock. The result is empty if no
  // request came.
  std::string request() {
    thread_.join();
    // Leaves a joinable thread behind for the destructor, or for a second call; join() on a thread
    // already joined would throw.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serve() {
    pollfd ready{listener_, POLLIN, 0};
    // The limit of 3 s keeps a test whose request never arrives from hanging in a join.
    if (::poll(&ready, 1, 3000) != 1) return;
    char buffer[1500];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ssize_t n = ::recvfrom(listener_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    request_.assign(buffer, static_cast<std::size_t>(n));
    for (const auto& radio : radios_) {
      // Port 0 lets the kernel pick the port; what matters is the source address, which the
      // decoder sees as the sender. Sending from a single loop keeps the answers in list order,
      // which the tie and cap tests depend on.
      int fd = bind_udp(radio.from, 0);
      ::sendto(fd, radio.claimed.data(), radio.claimed.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      ::close(fd);
    }
  }

  std::vector<Radio> radios_;
  int listener_ = -1;
  std::string request_;
  std::thread thread_;
};

// Answers starting with "radio:" name the radio's address after the colon; "boom" throws.
class TextDecoder : public datalink::discovery::MsgDecoder {
 public:
  std::optional<Candidate> decode(const net::Datagram& reply) override {
    std::string text(reply.data.begin(), reply.data.end());
    if (text == "boom") throw std::runtime_error("decoder fault");
    // rfind with position 0 matches only at the start of the text. The 6 below is the length of
    // "radio:", so "radio:" alone yields a candidate with an empty address, left for the selector
    // to drop.
    if (text.rfind("radio:", 0) != 0) return std::nullopt;
    Candidate candidate{text.substr(6), reply.source.port, Json::Value()};
    // Keeps the real sender apart from the claimed address, so a test can tell which of several
    // answers with the same claim was kept.
    candidate.info["from"] = reply.source.address;
    return candidate;
  }
};

// Latencies by address in place of the ping command (the kernel here cannot delay loopback).
struct FakeLatency {
  std::map<std::string, std::chrono::microseconds> latency;
  std::vector<std::string> pinged;
  std::chrono::microseconds operator()(const std::string& host) {
    // Recorded before the lookup, so hosts without an entry, which count as unanswered, still show
    // up in the list.
    pinged.push_back(host);
    auto found = latency.find(host);
    return found == latency.end() ? std::chrono::microseconds::max() : found->second;
  }
};

constexpr auto kNoAnswer = std::chrono::microseconds::max();

// The selector's callback holds a reference to latency, so that object must outlive the
// discoverer; in return the test sees every recorded ping in its own copy.
std::unique_ptr<datalink::discovery::MsgSendingDiscoverer> make_discoverer(FakeLatency& latency,
                                                                           std::chrono::nanoseconds max_ping,
                                                                           std::chrono::nanoseconds window) {
  auto socket = std::make_unique<net::UDPSocket>(net::Endpoint{"127.0.0.1", 0});
  net::Datagram request{{}, {"127.0.0.1", kRadioPort}, {'h', 'e', 'l', 'l', 'o'}};
  return std::make_unique<datalink::discovery::MsgSendingDiscoverer>(
      std::move(socket), std::make_unique<datalink::discovery::SimpleMsgProvider>(request),
      std::make_unique<TextDecoder>(),
      std::make_unique<datalink::discovery::LowestPingSelector>(
          max_ping, [&latency](const std::string& host) { return latency(host); }),
      window);
}

TEST(Discovery, SelectsTheLowestPingWithinTheMaximum) {
  OSTREL_REQUIRE_NETNS();
  struct Answer {
    std::string claimed;
    std::chrono::microseconds latency;
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // in answer order, from 127.0.0.2, .3, ...
    std::string expected;         // "" = no radio
    // The exact hosts pinged, in order; an address dropped beforehand must not appear here.
    std::vector<std::string> pinged;
  };
  // With a maximum of 40 ms, 40999us counts as 40 and passes, while 41 ms does not. 12900us and
  // 12100us both count as 12, so the earlier answer wins although the later one is faster.
  const std::vector<Case> cases = {
      {"lowest wins", {{"127.0.0.2", 12ms}, {"127.0.0.3", 3ms}}, "127.0.0.3", {"127.0.0.2", "127.0.0.3"}},
      {"tie goes to the first",
       {{"127.0.0.2", 5ms}, {"127.0.0.3", 5ms}},
       "127.0.0.2",
       {"127.0.0.2", "127.0.0.3"}},
      {"exactly the maximum", {{"127.0.0.2", 40ms}}, "127.0.0.2", {"127.0.0.2"}},
      // Latencies count in whole milliseconds, as the ping tool reports them.
      {"a fraction over the maximum is the maximum", {{"127.0.0.2", 40999us}}, "127.0.0.2", {"127.0.0.2"}},
      {"the same whole milliseconds: the first",
       {{"127.0.0.2", 12900us}, {"127.0.0.3", 12100us}},
       "127.0.0.2",
       {"127.0.0.2", "127.0.0.3"}},
      {"over the maximum", {{"127.0.0.2", 41ms}, {"127.0.0.3", 50ms}}, "", {"127.0.0.2", "127.0.0.3"}},
      {"ping unanswered", {{"127.0.0.2", kNoAnswer}}, "", {"127.0.0.2"}},
      {"all pings unanswered",
       {{"127.0.0.2", kNoAnswer}, {"127.0.0.3", kNoAnswer}},
       "",
       {"127.0.0.2", "127.0.0.3"}},
      {"unanswered never beats answered",
       {{"127.0.0.2", kNoAnswer}, {"127.0.0.3", 30ms}},
       "127.0.0.3",
       {"127.0.0.2", "127.0.0.3"}},
      {"non-IPv4 and repeated addresses are dropped before pinging",
       {{"1.2.3", 1ms},
        {"radio.local", 1ms},
        {"127.0.0.4;reboot", 1ms},
        {"-c 9 127.0.0.4", 1ms},
        {"::1", 1ms},
        {"127.0.0.02", 1ms},
        {"", 1ms},
        {"127.0.0.3", 20ms},
        {"127.0.0.3", 20ms},
        {"127.0.0.5", 10ms}},
       "127.0.0.5",
       {"127.0.0.3", "127.0.0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLatency latency;
    std::vector<FakeRadios::Radio> radios;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      radios.push_back({"127.0.0." + std::to_string(2 + i), "radio:" + c.answers[i].claimed});
      // emplace keeps the first latency when a claim is repeated.
      latency.latency.emplace(c.answers[i].claimed, c.answers[i].latency);
    }
    auto discoverer = make_discoverer(latency, 40ms, 300ms);
    FakeRadios fake(radios);
    auto found = discoverer->discover();
    EXPECT_EQ(fake.request(), "hello");
    EXPECT_EQ(found ? found->address : "", c.expected);
    if (found) {
      // The candidate is the answer that named it (the first one when repeated).
      std::size_t answer = 0;
      while (c.answers[answer].claimed != c.expected) ++answer;
      EXPECT_EQ(found->info["from"].asString(), "127.0.0." + std::to_string(2 + answer));
    }
    EXPECT_EQ(latency.pinged, c.pinged);
  }
}

TEST(Discovery, NoAnswerGivesNothingAfterTheWindowWithoutPinging) {
  OSTREL_REQUIRE_NETNS();
  FakeLatency latency;
  auto discoverer = make_discoverer(latency, 40ms, 1s);
  FakeRadios fake({});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(discoverer->discover());
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the whole window is waited out; the upper one allows 300 ms of
  // overhead.
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 1300ms);
  EXPECT_TRUE(latency.pinged.empty());
  EXPECT_EQ(fake.request(), "hello");
}

// An owner that stops is not held for the window, and nothing found so far is pinged.
TEST(Discovery, StoppingEndsTheWindowWithNothing) {
  OSTREL_REQUIRE_NETNS();
  FakeLatency latency;
  // An acceptable ping time, so that the empty result can only come from the stop.
  latency.latency["127.0.0.2"] = 1ms;
  std::atomic<bool> stopping{false};
  auto socket = std::make_unique<net::UDPSocket>(net::Endpoint{"127.0.0.1", 0});
  net::Datagram request{{}, {"127.0.0.1", kRadioPort}, {'h', 'e', 'l', 'l', 'o'}};
  datalink::discovery::MsgSendingDiscoverer discoverer(
      std::move(socket), std::make_unique<datalink::discovery::SimpleMsgProvider>(request),
      std::make_unique<TextDecoder>(),
      std::make_unique<datalink::discovery::LowestPingSelector>(
          40ms, [&latency](const std::string& host) { return latency(host); }),
      10s, [&stopping] { return stopping.load(); });
  FakeRadios fake(std::vector<FakeRadios::Radio>{{"127.0.0.2", "radio:127.0.0.2"}});
  std::thread stopper([&] {
    // Gives the radio's answer time to arrive, so a candidate is already held when the stop comes.
    std::this_thread::sleep_for(200ms);
    stopping = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(discoverer.discover());
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the checks, since destroying a joinable thread would terminate the process.
  stopper.join();
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(latency.pinged.empty());
  EXPECT_EQ(fake.request(), "hello");
}

TEST(Discovery, CandidatesAreCapped) {
  OSTREL_REQUIRE_NETNS();
  FakeLatency latency;
  std::vector<FakeRadios::Radio> radios;
  // The 40 claims are all different, so none is dropped as a repeat. None has a latency either, so
  // every ping goes unanswered and nothing is selected, yet the pings show which candidates were
  // kept: the first 32, .0 to .31.
  for (int i = 0; i < 40; ++i) radios.push_back({"127.0.0.2", "radio:127.0.1." + std::to_string(i)});
  auto discoverer = make_discoverer(latency, 40ms, 500ms);
  FakeRadios fake(radios);
  EXPECT_FALSE(discoverer->discover());
  // Fatal on a mismatch, because front() and back() below need a list that is not empty.
  ASSERT_EQ(latency.pinged.size(), datalink::discovery::kMaxCandidates);
  EXPECT_EQ(latency.pinged.front(), "127.0.1.0");
  EXPECT_EQ(latency.pinged.back(), "127.0.1.31");
}

TEST(Discovery, UnrecognisedAndFaultyAnswersAreSkipped) {
  OSTREL_REQUIRE_NETNS();
  FakeLatency latency;
  latency.latency["127.0.0.3"] = 2ms;
  auto discoverer = make_discoverer(latency, 40ms, 300ms);
  // The usable answer comes last, so it is found only if neither the undecodable text nor the
  // decoder's exception ends the collection.
  FakeRadios fake({{"127.0.0.2", "noise"}, {"127.0.0.2", "boom"}, {"127.0.0.3", "radio:127.0.0.3"}});
  auto found = discoverer->discover();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, "127.0.0.3");
}

TEST(Discovery, DestinationOptionReaimsTheRequest) {
  net::Datagram request{{}, {"255.255.255.255", 20097}, {1, 2}};
  datalink::discovery::SimpleMsgProvider provider(request);

  struct OtherOption : datalink::discovery::Option {};
  // An option of an unrelated type leaves the destination as it was.
  provider.set_option(OtherOption{});
  EXPECT_EQ(provider.message().destination, (net::Endpoint{"255.255.255.255", 20097}));

  provider.set_option(datalink::discovery::MsgProvider::destination_address{"192.168.1.20", 20098});
  auto message = provider.message();
  EXPECT_EQ(message.destination, (net::Endpoint{"192.168.1.20", 20098}));
  // Only the destination is replaced; the payload stays the same.
  EXPECT_EQ(message.data, (std::vector<uint8_t>{1, 2}));
}

TEST(Discovery, SelectorWithoutCandidatesDoesNotPing) {
  FakeLatency latency;
  datalink::discovery::LowestPingSelector selector(40ms,
                                                   [&latency](const std::string& h) { return latency(h); });
  EXPECT_FALSE(selector.select({}));
  // A list whose only entry is not an IPv4 address ends like an empty one, with no ping.
  EXPECT_FALSE(selector.select({Candidate{"not an address", 1, {}}}));
  EXPECT_TRUE(latency.pinged.empty());
}

// A stop while the candidates are pinged one after another ends the selection at the next one.
TEST(Discovery, StoppingEndsTheSelectionBeforeTheNextPing) {
  std::atomic<bool> stopping{false};
  std::vector<std::string> pinged;
  datalink::discovery::LowestPingSelector selector(40ms, [&](const std::string& host) {
    pinged.push_back(host);
    // The stop is raised from inside the first ping, so it is seen before the second. The first
    // host answered in 1 ms, well within the maximum, but is not returned either: a stopped
    // selection gives nothing.
    stopping = true;
    return std::chrono::microseconds(1000);
  });
  const auto found = selector.select({Candidate{"127.0.1.1", 1, {}}, Candidate{"127.0.1.2", 1, {}}},
                                     [&stopping] { return stopping.load(); });
  EXPECT_FALSE(found);
  EXPECT_EQ(pinged, std::vector<std::string>{"127.0.1.1"});
}

}  // namespace
