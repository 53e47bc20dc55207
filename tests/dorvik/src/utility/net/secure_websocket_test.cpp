// The TLS websocket client against tests/sim/ws_peer.py (python3-websockets) and a TCP listener
// that never answers the TLS handshake (tests/sim/http_peer.py --mode silent).

#include "utility/net/secure_websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/test_env.h"
#include "tls_test_peers.h"

namespace {

using namespace std::chrono_literals;
using net::SecureWebsocket;
using net::websocket_error;
using net::http::Url;
using ostrel_test::CertDir;
using ostrel_test::Clock;
using ostrel_test::seconds_since;

Url loopback(uint16_t port, const std::string& path = "/") { return Url{"127.0.0.1", port, path}; }

std::string text_of(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

// The text of the websocket_error that `operation` throws, or "(no exception)".
template <class Operation>
std::string error_of(Operation&& operation) {
  try {
    operation();
  } catch (const websocket_error& error) {
    return error.what();
  }
  return "(no exception)";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class SecureWebsocketTest : public ::testing::Test {
 protected:
  CertDir certs_;
};

TEST_F(SecureWebsocketTest, EchoRoundTripWithNumericHostAndServerName) {
  auto peer = ostrel_test::ws_peer("echo", certs_, "selfsigned");  // not verified
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    SecureWebsocket socket(2s, 2s);
    socket.connect(Url{host, peer->port(), "/api/ws"});
    EXPECT_TRUE(socket.is_connected());
    // The resolved address, not the URL's host, is both the server name and "Host".
    EXPECT_TRUE(peer->process().wait_for_line("sni 127.0.0.1", 2s));
    EXPECT_TRUE(peer->process().wait_for_line("host 127.0.0.1", 2s));
    EXPECT_TRUE(peer->process().wait_for_line("path /api/ws", 2s));
    for (const std::string& message :
         {std::string(R"({"method":"get","id":1})"), std::string(70000, 'x'), std::string()}) {
      socket.write(message);
      EXPECT_EQ(text_of(socket.read()), message);
    }
    socket.close();
    EXPECT_FALSE(socket.is_connected());
    EXPECT_TRUE(peer->process().wait_for_line("close-frame 1000", 2s));
  }
}

// A peer's message is taken up to the cap; one byte more fails the read like any failed read.
TEST_F(SecureWebsocketTest, AMessageOverTheCapFailsTheRead) {
  auto peer = ostrel_test::ws_peer("sized", certs_, "selfsigned");
  SecureWebsocket socket(5s, 5s);
  socket.connect(loopback(peer->port()));
  socket.write(std::to_string(SecureWebsocket::kMaxMessageBytes));
  EXPECT_EQ(socket.read().size(), SecureWebsocket::kMaxMessageBytes);
  socket.write(std::to_string(SecureWebsocket::kMaxMessageBytes + 1));
  EXPECT_TRUE(starts_with(error_of([&] { socket.read(); }), "Reading data")) << error_of([&] { socket.read(); });
}

TEST_F(SecureWebsocketTest, NotConnectedBeforeConnectAndAfterClose) {
  {
    SecureWebsocket socket(1s, 1s);
    EXPECT_FALSE(socket.is_connected());
    EXPECT_EQ(error_of([&] { socket.write("x"); }), "Not connected");
    EXPECT_EQ(error_of([&] { socket.read(); }), "Not connected");
    EXPECT_EQ(error_of([&] { socket.close(); }), "Not connected");
  }

  auto peer = ostrel_test::ws_peer("echo", certs_);
  SecureWebsocket socket(2s, 2s);
  socket.connect(loopback(peer->port()));
  socket.close();
  EXPECT_FALSE(socket.is_connected());
  EXPECT_EQ(error_of([&] { socket.write("x"); }), "Not connected");
  EXPECT_EQ(error_of([&] { socket.close(); }), "Not connected");
  // A closed websocket connects again.
  socket.connect(loopback(peer->port()));
  socket.write("again");
  EXPECT_EQ(text_of(socket.read()), "again");
}

TEST_F(SecureWebsocketTest, ConnectFailuresNameTheirStep) {
  OSTREL_REQUIRE_NETNS();  // the name lookup must not leave this machine
  auto mute = ostrel_test::http_peer("silent");
  const struct {
    const char* name;
    Url url;
    std::chrono::nanoseconds budget;
    const char* error;
    double min_seconds, max_seconds;
  } cases[] = {
      {"TLS-mute listener", loopback(mute->port()), 2s, "SSL handshake failed with: ", 1.8, 3.0},
      {"refused", loopback(ostrel_test::unused_port()), 2s, "Connecting to socket failed with: ", 0, 1.0},
      {"unresolvable", Url{"no-such-radio.invalid", 443, "/"}, 2s, "Hostname resolution failed with: ", 0,
       2.0},
      {"budget spent by resolution", loopback(mute->port()), 0ns, "Timeout reached", 0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecureWebsocket socket(c.budget, 2s);
    const auto start = Clock::now();
    const auto error = error_of([&] { socket.connect(c.url); });
    EXPECT_TRUE(starts_with(error, c.error)) << error;
    EXPECT_GE(seconds_since(start), c.min_seconds);
    EXPECT_LT(seconds_since(start), c.max_seconds);
    EXPECT_FALSE(socket.is_connected());
  }
  // Only the TLS-mute case reached the listener: a spent budget connects nothing.
  EXPECT_TRUE(mute->process().wait_for_line("conn 1", 1s));
  EXPECT_FALSE(mute->process().wait_for_line("conn 2", 300ms));
}

TEST_F(SecureWebsocketTest, SilentReadThrowsAfterItsDeadline) {
  auto peer = ostrel_test::ws_peer("silent", certs_);
  SecureWebsocket socket(1s, 10s);
  socket.connect(loopback(peer->port()));
  socket.write("no answer comes");
  const auto start = Clock::now();
  const auto error = error_of([&] { socket.read(); });
  EXPECT_TRUE(starts_with(error, "Reading data failed with: ")) << error;
  EXPECT_GT(seconds_since(start), 0.9);
  EXPECT_LT(seconds_since(start), 2.0);
  // The deadline ended the connection.
  EXPECT_FALSE(socket.is_connected());
  EXPECT_EQ(error_of([&] { socket.write("x"); }), "Not connected");
}

TEST_F(SecureWebsocketTest, CloseAfterThePeerClosedDoesNotThrow) {
  auto peer = ostrel_test::ws_peer("close", certs_);
  for (const bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "peer's close seen by a read" : "peer's close not read yet");
    SecureWebsocket socket(2s, 2s);
    socket.connect(loopback(peer->port()));
    if (read_first) {
      const auto error = error_of([&] { socket.read(); });
      EXPECT_TRUE(starts_with(error, "Reading data failed with: ")) << error;
      EXPECT_FALSE(socket.is_connected());
    }
    EXPECT_NO_THROW(socket.close());
    EXPECT_FALSE(socket.is_connected());
  }
}

// The close handshake has a short deadline of its own (500 ms), far below the 2 s of a read.
TEST_F(SecureWebsocketTest, CloseThePeerIgnoresReturnsWithinItsDeadline) {
  auto peer = ostrel_test::ws_peer("ignore-close", certs_);
  SecureWebsocket socket(2s, 10s);
  socket.connect(loopback(peer->port()));
  socket.write("ping me back");
  EXPECT_EQ(text_of(socket.read()), "ping me back");
  const auto start = Clock::now();
  const auto error = error_of([&] { socket.close(); });
  EXPECT_TRUE(starts_with(error, "Closing websocket failed with: ")) << error;
  EXPECT_GT(seconds_since(start), 0.4);
  EXPECT_LT(seconds_since(start), 0.9);
  EXPECT_TRUE(peer->process().wait_for_line("close-frame 1000", 1s));
  EXPECT_FALSE(socket.is_connected());
  EXPECT_EQ(error_of([&] { socket.close(); }), "Not connected");
}

// Destroying a websocket with nothing left to close is a normal end and logs no error; one whose
// close fails (the peer never answers the close frame) still logs the failure as an error.
TEST_F(SecureWebsocketTest, DestructorLogsAnErrorOnlyWhenTheCloseFails) {
  auto& log = ostrel_test::LogCapture::instance();
  auto echo = ostrel_test::ws_peer("echo", certs_);
  auto closing = ostrel_test::ws_peer("close", certs_);
  auto ignoring = ostrel_test::ws_peer("ignore-close", certs_);
  const auto connect_to = [](uint16_t port) {
    return [port](SecureWebsocket& socket) { socket.connect(loopback(port)); };
  };
  const struct {
    const char* name;
    std::function<void(SecureWebsocket&)> prepare;
    bool error_expected;
  } cases[] = {
      {"never connected", [](SecureWebsocket&) {}, false},
      {"closed before",
       [&](SecureWebsocket& socket) {
         socket.connect(loopback(echo->port()));
         socket.close();
       },
       false},
      {"connect failed",
       [](SecureWebsocket& socket) { error_of([&] { socket.connect(loopback(ostrel_test::unused_port())); }); },
       false},
      {"peer closed first",
       [&](SecureWebsocket& socket) {
         socket.connect(loopback(closing->port()));
         error_of([&] { socket.read(); });
       },
       false},
      {"open, closed by the destructor", connect_to(echo->port()), false},
      {"peer ignores the close frame", connect_to(ignoring->port()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = log.text().size();
    {
      SecureWebsocket socket(2s, 10s);
      c.prepare(socket);
    }
    const std::string lines = log.text().substr(before);
    EXPECT_EQ(lines.find("[  error]") != std::string::npos, c.error_expected) << lines;
    if (c.error_expected) {
      EXPECT_NE(lines.find("Exception in SecureWebsocket::impl destructor: Closing websocket failed with: "),
                std::string::npos)
          << lines;
    }
  }
}

// cancel ends an operation that waits on its peer at once, from another thread, and every later
// one; close still works afterwards (with its close frame when the connection is still intact).
TEST_F(SecureWebsocketTest, CancelEndsTheWaitingOperationAndEveryLaterOne) {
  auto silent = ostrel_test::ws_peer("silent", certs_);
  auto mute = ostrel_test::http_peer("silent");  // accepts TCP, never answers the TLS handshake
  auto echo = ostrel_test::ws_peer("echo", certs_);
  struct Case {
    const char* what;
    std::function<void(SecureWebsocket&)> prepare;
    std::function<void(SecureWebsocket&)> operation;
    std::function<bool()> pending;  // the peer saw what the operation now waits on
    const char* error;
  };
  const std::vector<Case> cases{
      {"read from a silent peer",
       [&](SecureWebsocket& s) {
         s.connect(loopback(silent->port()));
         s.write("x");
       },
       [](SecureWebsocket& s) { s.read(); },
       [&] { return silent->process().wait_for_line("message 1", 2s).has_value(); },
       "Reading data failed with: "},
      {"connect to a TLS-mute listener", [](SecureWebsocket&) {},
       [&](SecureWebsocket& s) { s.connect(loopback(mute->port())); },
       [&] { return mute->process().wait_for_line("conn 1", 2s).has_value(); },
       "SSL handshake failed with: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SecureWebsocket socket(3s, 10s);
    c.prepare(socket);
    std::string error;
    std::thread waiting([&] { error = error_of([&] { c.operation(socket); }); });
    EXPECT_TRUE(c.pending());
    const auto start = Clock::now();
    socket.cancel();
    waiting.join();
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_TRUE(starts_with(error, c.error)) << error;
    // Later operations fail at once, even towards a peer that answers.
    const auto again = Clock::now();
    const auto connect_error = error_of([&] { socket.connect(loopback(echo->port())); });
    EXPECT_TRUE(starts_with(connect_error, "Hostname resolution failed with: ")) << connect_error;
    EXPECT_LT(seconds_since(again), 0.5);
    EXPECT_FALSE(socket.is_connected());
    EXPECT_NO_THROW(socket.close());
  }
  {
    SCOPED_TRACE("idle connection");
    SecureWebsocket socket(3s, 10s);
    socket.connect(loopback(echo->port()));
    socket.write("before");
    EXPECT_EQ(text_of(socket.read()), "before");
    socket.cancel();
    EXPECT_TRUE(starts_with(error_of([&] { socket.write("after"); }), "Writing to websocket failed with: "));
    EXPECT_TRUE(starts_with(error_of([&] { socket.read(); }), "Reading data failed with: "));
    EXPECT_NO_THROW(socket.close());
    EXPECT_TRUE(echo->process().wait_for_line("close-frame 1000", 2s));
  }
}

// Keep-alive pings while a read waits: a peer that answers them keeps the connection until the
// read's own deadline; one that drops them loses it after the idle time-out.
TEST_F(SecureWebsocketTest, KeepAlivePingsDuringARead) {
  const struct {
    const char* mode;
    double min_seconds, max_seconds;
  } cases[] = {{"echo", 2.9, 4.0}, {"drop-pings", 0.9, 2.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto peer = ostrel_test::ws_peer(c.mode, certs_);
    SecureWebsocket socket(3s, 1s);
    socket.connect(loopback(peer->port()));
    const auto start = Clock::now();
    const auto error = error_of([&] { socket.read(); });
    EXPECT_TRUE(starts_with(error, "Reading data failed with: ")) << error;
    EXPECT_GE(seconds_since(start), c.min_seconds);
    EXPECT_LT(seconds_since(start), c.max_seconds);
    EXPECT_TRUE(peer->process().wait_for_line("ping", 1s));
    EXPECT_FALSE(socket.is_connected());
  }
}

// Writes and reads from one thread while another asks for the state and pings go out on idle
// gaps: every step of a connection runs on its strand (ThreadSanitizer watches this one).
TEST_F(SecureWebsocketTest, ConcurrentUseWithPings) {
  auto peer = ostrel_test::ws_peer("echo", certs_);
  // Pings go out after 200 ms without a read; the pauses between exchanges are longer than that
  // and shorter than the 400 ms after which the connection would count as lost.
  SecureWebsocket socket(2s, 400ms);
  socket.connect(loopback(peer->port()));
  std::atomic<bool> done{false};
  std::atomic<int> checks{0};
  std::thread watcher([&] {
    while (!done) {
      if (socket.is_connected()) ++checks;
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < 12; ++i) {
    const std::string message = "message " + std::to_string(i);
    socket.write(message);
    EXPECT_EQ(text_of(socket.read()), message);
    std::this_thread::sleep_for(std::chrono::milliseconds(220 + 20 * (i % 3)));
  }
  done = true;
  watcher.join();
  EXPECT_GT(checks.load(), 0);
  EXPECT_TRUE(peer->process().wait_for_line("ping", 1s));
  socket.close();
}

}  // namespace
