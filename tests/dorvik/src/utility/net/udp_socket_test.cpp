/*
 * Exercises UDP sockets over real loopback traffic: timed receives, datagram limits, error texts,
 * closing, moving and port sharing. Most tests bind to port 0 and read the kernel's choice through
 * local_endpoint(), so they do not collide with other programs. A datagram object serves both
 * ways: to() fills in destination and data for sending, while buffer() supplies the room a receive
 * may fill. Timeouts and refusals are expected as false, whereas failed binds are expected as
 * exceptions.
 */
#include "utility/net/udp_socket.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

net::Datagram to(const net::Endpoint& destination, std::vector<uint8_t> data) {
  return net::Datagram{{}, destination, std::move(data)};
}

// The vector's size is the room offered to receive(). The default 65507 is the largest UDP payload
// over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
net::Datagram buffer(std::size_t size = 65507) { return net::Datagram{{}, {}, std::vector<uint8_t>(size)}; }

net::Endpoint loopback(uint16_t port) { return net::Endpoint{"127.0.0.1", port}; }

TEST(UdpSocket, ReceiveTimesOutAndTheNextReceiveStillWorks) {
  net::UDPSocket receiver(loopback(0));
  net::UDPSocket sender(loopback(0));
  auto incoming = buffer();
  auto start = Clock::now();
  EXPECT_FALSE(receiver.receive(incoming, 2s));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 2s);
  // The lower bound catches a receive that gives up early; the upper one leaves 500 ms for
  // scheduling delays.
  EXPECT_LT(waited, 2500ms);

  ASSERT_TRUE(sender.send(to(receiver.local_endpoint(), {1, 2, 3})));
  // Reuses the buffer of the timed-out call, so a timeout must leave it fit for another receive;
  // on success data shrinks to the three bytes that came.
  ASSERT_TRUE(receiver.receive(incoming, 2s));
  EXPECT_EQ(incoming.data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(incoming.source, sender.local_endpoint());
  EXPECT_EQ(incoming.destination, receiver.local_endpoint());
}

// Discovery receives in 10 ms slices: a datagram that lands as a slice ends must not be lost.
TEST(UdpSocket, ShortReceivesLoseNoDatagram) {
  net::UDPSocket receiver(loopback(0));
  const auto destination = receiver.local_endpoint();
  std::thread sender_thread([destination] {
    net::UDPSocket sender(loopback(0));
    for (uint8_t i = 0; i < 50; ++i) {
      sender.send(to(destination, {i}));
      // The pause grows from 7000 to 7147 microseconds, so arrivals drift against the 10 ms slices
      // and some land close to a slice's end. All 50 sends take roughly 354 ms.
      std::this_thread::sleep_for(std::chrono::microseconds(7000 + 3 * i));
    }
  });
  std::vector<uint8_t> seen;
  // At most 200 slices of 10 ms, about 2 s, so lost datagrams end in a failed count rather than an
  // endless loop.
  for (int i = 0; i < 200 && seen.size() < 50; ++i) {
    auto incoming = buffer();
    if (receiver.receive(incoming, 10ms) && incoming.data.size() == 1) seen.push_back(incoming.data[0]);
  }
  // Whatever the slices missed is still queued; drain it.
  for (auto incoming = buffer(); seen.size() < 50 && receiver.receive(incoming, 500ms); incoming = buffer())
    seen.push_back(incoming.data.at(0));
  sender_thread.join();
  ASSERT_EQ(seen.size(), 50u);
  // Each payload is its own send index, so this also proves that nothing was reordered or
  // delivered twice.
  for (uint8_t i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(UdpSocket, OversizeDatagramIsRefusedAndTheNextArrives) {
  net::UDPSocket receiver(loopback(0));
  net::UDPSocket sender(loopback(0));
  ASSERT_TRUE(sender.send(to(receiver.local_endpoint(), std::vector<uint8_t>(11, 7))));
  ASSERT_TRUE(sender.send(to(receiver.local_endpoint(), std::vector<uint8_t>(10, 8))));
  auto incoming = buffer(10);
  // The 11-byte datagram does not fit the 10 bytes of room. It has to be reported as false and
  // also taken off the queue, or the next receive would meet it again.
  EXPECT_FALSE(receiver.receive(incoming, 1s));
  incoming = buffer(10);
  ASSERT_TRUE(receiver.receive(incoming, 1s));
  EXPECT_EQ(incoming.data, std::vector<uint8_t>(10, 8));
}

TEST(UdpSocket, SendResults) {
  net::UDPSocket receiver(loopback(0));
  net::UDPSocket sender(loopback(0));
  EXPECT_FALSE(sender.send(to({"not-an-address", 80}, {1})));
  EXPECT_FALSE(sender.send(to({"", 80}, {1})));
  // An empty datagram is a datagram.
  ASSERT_TRUE(sender.send(to(receiver.local_endpoint(), {})));
  auto incoming = buffer();
  ASSERT_TRUE(receiver.receive(incoming, 1s));
  EXPECT_TRUE(incoming.data.empty());
}

TEST(UdpSocket, ErrorTexts) {
  // One failing action and the start of the message it must produce. A prefix that ends in a blank
  // means that further error text has to follow it.
  struct Case {
    const char* name;
    std::function<void()> action;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"bind to a text that is not an address",
       [] {
         net::BroadcastSocket socket;
         socket.bind({"1.2.3", 4000});
       },
       "Couldn't bind socket to \"1.2.3:4000\" with: "},
      {"bind after close",
       [] {
         net::UDPSocket socket(loopback(0));
         socket.close();
         socket.bind(net::any_endpoint(0));
       },
       "Failed to set reuse_address option"},
      {"broadcast bind after close",
       [] {
         net::BroadcastSocket socket;
         socket.close();
         socket.bind(net::any_endpoint(0));
       },
       "Failed to get reuse_address option"},
      {"local endpoint after close",
       [] {
         net::UDPSocket socket(loopback(0));
         socket.close();
         socket.local_endpoint();
       },
       "Couldn't get local address: "},
      {"broadcast bind to a port in use without reuse",
       [] {
         net::UDPSocket holder(loopback(0));
         net::BroadcastSocket socket;
         socket.bind(holder.local_endpoint());
       },
       "Couldn't bind socket to \"127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.action();
      // Reached only if the action did not throw. An exception of another type is not caught below
      // and fails the test through the framework.
      ADD_FAILURE() << "no exception";
    } catch (const net::socket_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.expected_prefix, 0), 0u) << e.what();
      if (c.expected_prefix.back() == ' ') {
        EXPECT_GT(std::string(e.what()).size(), c.expected_prefix.size())
            << "the error's own text is missing";
      }
    }
  }
}

TEST(UdpSocket, ClosedSocketAnswersFalse) {
  net::UDPSocket socket(loopback(0));
  net::UDPSocket peer(loopback(0));
  EXPECT_TRUE(socket.close());
  // Closing twice is allowed and reports success both times.
  EXPECT_TRUE(socket.close());
  EXPECT_FALSE(socket.send(to(peer.local_endpoint(), {1})));
  auto incoming = buffer();
  EXPECT_FALSE(socket.receive(incoming, 10ms));
}

TEST(UdpSocket, MovedFromSocketIsClosed) {
  net::UDPSocket original(loopback(0));
  const auto bound = original.local_endpoint();
  net::UDPSocket moved(std::move(original));
  EXPECT_EQ(moved.local_endpoint(), bound);
  // The moved-from object must act like a closed one: asking for its address throws, sending gives
  // false, and closing still succeeds.
  EXPECT_THROW(original.local_endpoint(), net::socket_error);
  EXPECT_FALSE(original.send(to(bound, {1})));
  EXPECT_TRUE(original.close());
  // Assigning over a socket closes the one it held, freeing its port.
  net::UDPSocket other(loopback(0));
  const auto freed = other.local_endpoint();
  other = std::move(moved);
  EXPECT_EQ(other.local_endpoint(), bound);
  // Binding a new socket to the old endpoint works only if the move assignment really released
  // that port.
  EXPECT_NO_THROW(net::UDPSocket{freed});
}

TEST(UdpSocket, ConstructorErrorsAreSystemErrors) {
  net::UDPSocket first(loopback(0));
  // Constructor failures are checked as boost::system::system_error, while the bind() failures in
  // ErrorTexts are caught as net::socket_error.
  EXPECT_THROW(net::UDPSocket{first.local_endpoint()}, boost::system::system_error);
  EXPECT_THROW(net::UDPSocket(net::Endpoint{"1.2.3", 0}), boost::system::system_error);
}

TEST(BroadcastSocket, TwoSocketsShareAPort) {
  OSTREL_REQUIRE_NETNS();
  net::BroadcastSocket a;
  net::BroadcastSocket b;
  a.bind(net::any_endpoint(20197));
  b.bind(net::any_endpoint(20197));
  EXPECT_EQ(a.local_endpoint(), net::any_endpoint(20197));
  EXPECT_EQ(b.local_endpoint(), net::any_endpoint(20197));
  // A datagram to the shared port reaches one of them.
  net::UDPSocket sender(loopback(0));
  ASSERT_TRUE(sender.send(to(loopback(20197), {1})));
  auto incoming = buffer();
  // The kernel decides which socket gets the datagram. b is asked only after a has waited 200 ms
  // in vain.
  EXPECT_TRUE(a.receive(incoming, 200ms) || b.receive(incoming, 200ms));
  // Without reuse-address the port is taken.
  EXPECT_THROW(net::UDPSocket{net::any_endpoint(20197)}, boost::system::system_error);
}

TEST(Endpoint, Text) {
  EXPECT_EQ(net::to_string({"192.168.0.1", 80}), "192.168.0.1:80");
  // An IPv6 address is printed without brackets, so the last colon is the one before the port.
  EXPECT_EQ(fmt::format("{}", net::Endpoint{"::1", 5}), "::1:5");
  EXPECT_EQ(net::broadcast_endpoint(7), (net::Endpoint{"255.255.255.255", 7}));
  EXPECT_EQ(net::any_endpoint(7), (net::Endpoint{"0.0.0.0", 7}));
}

}  // namespace
