/*
 * Runs the broadcast socket against radios that live in network namespaces of their own, each
 * joined to the host by a separate veth link. The fixture builds the links, a plain UDP socket
 * inside each namespace plays the radio, and the tests compare what crosses between them. A link
 * has to be up before the socket under test sends, so add_radio returns only after waiting for the
 * local address to show up.
 */
#include "utility/net/l2_broadcast_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/netns.h"
#include "support/test_env.h"
#include "utility/utility.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kLocalPort = 20197;
constexpr uint16_t kRadioPort = 20097;

// A radio's socket, made inside its namespace with plain system calls (independent of the
// library's sockets).
class RadioSocket {
 public:
  explicit RadioSocket(int fd) : fd_(fd) {}
  ~RadioSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it a second time.
  RadioSocket(const RadioSocket&) = delete;
  RadioSocket& operator=(const RadioSocket&) = delete;

  // Returns a bare descriptor so that it can run inside the radio's namespace while the owning
  // object is built outside. A socket stays in the namespace where it was created, whichever
  // thread uses it later.
  static int open(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    // Zeroing leaves the address at INADDR_ANY, which lets the socket take broadcasts as well as
    // unicast datagrams.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  struct Heard {
    std::string data;
    net::Endpoint source;
  };

  std::optional<Heard> receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error; both end as an empty result, which the tests also
    // use to show that nothing arrived.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    return Heard{std::string(buffer, static_cast<std::size_t>(n)), net::Endpoint{text, ntohs(from.sin_port)}};
  }

  void send_to(const std::string& address, uint16_t port, const std::string& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(data.size()));
  }

  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

net::Datagram request(const std::string& text) {
  return net::Datagram{
      {}, net::broadcast_endpoint(kRadioPort), std::vector<uint8_t>(text.begin(), text.end())};
}

std::string text_of(const net::Datagram& datagram) {
  return std::string(datagram.data.begin(), datagram.data.end());
}

// A new veth only counts once it is running; wait for it with a deadline.
bool wait_for_local_address(const std::string& ip) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The list is read afresh on each pass, since the address may appear at any moment before the
    // deadline.
    for (const auto& entry : get_network_interfaces())
      if (entry.ip == ip) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class L2BroadcastSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test reaches the still empty net_.
    if (!ostrel_test::in_private_netns) GTEST_SKIP() << "needs root and a private network namespace";
    net_.emplace();
  }

  // A radio namespace on a link of its own to this host; returns the radio's socket.
  std::unique_ptr<RadioSocket> add_radio(const std::string& label, const std::string& local_name,
                                         const std::string& local_cidr, const std::string& radio_cidr) {
    auto ns = net_->add_namespace(label);
    net_->add_veth({"", local_name, local_cidr}, {ns, "eth0", radio_cidr});
    auto socket =
        std::make_unique<RadioSocket>(net_->run_in(ns, [] { return RadioSocket::open(kRadioPort); }));
    EXPECT_TRUE(socket->valid());
    EXPECT_TRUE(wait_for_local_address(local_cidr.substr(0, local_cidr.find('/'))));
    return socket;
  }

  std::optional<ostrel_test::NetnsFixture> net_;
};

TEST_F(L2BroadcastSocketTest, OneDatagramPerSubnetFromThatSubnetsAddress) {
  auto radio_a = add_radio("a", "gnd0", "192.168.1.10/24", "192.168.1.1/24");
  auto radio_b = add_radio("b", "gnd1", "10.20.0.10/24", "10.20.0.1/24");
  // A second address in the first subnet shares its broadcast address: no second datagram.
  net_->add_address("", "gnd0", "192.168.1.11/24");
  ASSERT_TRUE(wait_for_local_address("192.168.1.11"));

  net::L2BroadcastSocket socket(kLocalPort);
  ASSERT_TRUE(socket.send(request("hello")));

  struct Expect {
    RadioSocket* radio;
    std::string source;
  };
  for (const auto& e : {Expect{radio_a.get(), "192.168.1.10"}, Expect{radio_b.get(), "10.20.0.10"}}) {
    SCOPED_TRACE(e.source);
    auto heard = e.radio->receive(2000ms);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->data, "hello");
    EXPECT_EQ(heard->source, (net::Endpoint{e.source, kLocalPort}));
    // The first receive took the expected datagram, so anything within the next 200 ms is a
    // duplicate.
    EXPECT_FALSE(e.radio->receive(200ms)) << "more than one datagram on one subnet";
  }
}

TEST_F(L2BroadcastSocketTest, UnicastAndBroadcastRepliesBothReachReceive) {
  auto radio_a = add_radio("a", "gnd0", "192.168.1.10/24", "192.168.1.1/24");
  auto radio_b = add_radio("b", "gnd1", "10.20.0.10/24", "10.20.0.1/24");
  net::L2BroadcastSocket socket(kLocalPort);
  ASSERT_TRUE(socket.send(request("hello")));

  auto heard_a = radio_a->receive(2000ms);
  auto heard_b = radio_b->receive(2000ms);
  ASSERT_TRUE(heard_a && heard_b);
  radio_a->send_to(heard_a->source.address, heard_a->source.port, "unicast reply");
  // The limited broadcast address works here because open() set SO_BROADCAST; without it the
  // kernel refuses the send.
  radio_b->send_to("255.255.255.255", kLocalPort, "broadcast reply");

  std::vector<std::pair<std::string, std::string>> replies;
  for (int i = 0; i < 2; ++i) {
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. The size offered is capacity, and text_of later expects data cut to the received
    // length.
    net::Datagram reply{{}, {}, std::vector<uint8_t>(65507)};
    if (socket.receive(reply, 2s)) replies.emplace_back(reply.source.address, text_of(reply));
  }
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::pair<std::string, std::string>>{{"10.20.0.1", "broadcast reply"},
                                                                       {"192.168.1.1", "unicast reply"}}));
}

TEST_F(L2BroadcastSocketTest, InterfaceAddedBetweenTwoSendsIsUsed) {
  auto radio_a = add_radio("a", "gnd0", "192.168.1.10/24", "192.168.1.1/24");
  net::L2BroadcastSocket socket(kLocalPort);
  ASSERT_TRUE(socket.send(request("first")));
  // Taking "first" off radio_a's queue here makes "second" the next datagram it reads below.
  ASSERT_TRUE(radio_a->receive(2000ms));
  // A reply queued before the rebuild is not lost with it.
  radio_a->send_to("192.168.1.10", kLocalPort, "early reply");

  auto radio_b = add_radio("b", "gnd1", "10.20.0.10/24", "10.20.0.1/24");
  EXPECT_TRUE(socket.interfaces_changed());
  ASSERT_TRUE(socket.send(request("second")));
  // The send has picked up the new interface, so the change is no longer pending.
  EXPECT_FALSE(socket.interfaces_changed());
  EXPECT_EQ(socket.local_endpoint(), net::any_endpoint(kLocalPort));
  for (auto* radio : {radio_a.get(), radio_b.get()}) {
    auto heard = radio->receive(2000ms);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->data, "second");
  }
  net::Datagram reply{{}, {}, std::vector<uint8_t>(65507)};
  ASSERT_TRUE(socket.receive(reply, 2s));
  EXPECT_EQ(text_of(reply), "early reply");
}

TEST_F(L2BroadcastSocketTest, LoopbackOnlySendsNothingAndCloseEndsSending) {
  net::L2BroadcastSocket socket(kLocalPort);
  EXPECT_FALSE(socket.interfaces_changed());
  // Having no interface to send on counts as success; false is expected only after close.
  EXPECT_TRUE(socket.send(request("nobody")));
  EXPECT_TRUE(socket.close());
  // Closing twice is allowed and reports success both times.
  EXPECT_TRUE(socket.close());
  EXPECT_FALSE(socket.send(request("closed")));
  net::Datagram reply{{}, {}, std::vector<uint8_t>(100)};
  EXPECT_FALSE(socket.receive(reply, 10ms));
  EXPECT_THROW(socket.local_endpoint(), net::socket_error);
}

TEST_F(L2BroadcastSocketTest, BindUsesOnlyThePort) {
  net::L2BroadcastSocket socket(kLocalPort);
  socket.bind({"10.0.0.5", 20198});
  EXPECT_EQ(socket.local_endpoint(), net::any_endpoint(20198));
  // The old port was released with the old receiving socket.
  EXPECT_NO_THROW(net::UDPSocket{net::any_endpoint(kLocalPort)});
}

}  // namespace
