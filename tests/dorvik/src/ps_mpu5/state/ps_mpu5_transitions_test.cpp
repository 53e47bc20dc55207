// Every row of the PsMpu5 connection states' transition table, on a scripted websocket.
#include <gtest/gtest.h>

#include "dorvik/src/ps_mpu5/fake_context.h"
#include "ps_mpu5/ps_mpu5_driver.h"

namespace {

using namespace std::chrono_literals;
using ps_mpu5::ConnectionStates;
using ps_mpu5::Request;
using ps_mpu5::StateId;
using ps_mpu5_test::FakeContext;
using ps_mpu5_test::full_reply;

// Nothing is dialled, since the socket is a fake. The parts of the address only serve to check
// what reaches it.
const net::http::Url kUrl{"10.3.1.254", 443, "/"};

// States with a context, brought into a starting state through the table itself.
struct Machine {
  // Both other starting states are reached through a Connect event: one that succeeds leads to
  // connected, one that fails leads to waiting. With the default delay of an hour the waiting
  // deadline cannot pass during a test.
  explicit Machine(StateId start, std::chrono::nanoseconds waiting_delay = 1h)
      : states(context, waiting_delay) {
    if (start == StateId::disconnected) return;
    if (start == StateId::waiting) context.socket.connect_error = "Connecting to socket failed with: refused";
    connect();
    context.socket.connect_error.clear();
    // The set-up's own attempt is taken out of the count, so a test sees only the connects it
    // causes. The status list needs no reset, because neither path to a starting state reports
    // one.
    context.socket.connects = 0;
    // An ASSERT cannot stand here, as it returns from the function in a way a constructor does not
    // allow.
    EXPECT_EQ(states.current(), start);
  }
  void update() {
    ps_mpu5::event::Update e;
    states.deliver(e);
  }
  void connect() {
    ps_mpu5::event::Connect e{kUrl};
    states.deliver(e);
  }
  void close() {
    ps_mpu5::event::Close e;
    states.deliver(e);
  }
  // The states write their answer into the delivered request. It is returned so that the test can
  // read the error and the settings.
  Request request(std::vector<std::pair<std::string, std::string>> settings = {{"channel", "2477"}}) {
    Request r;
    r.command = ps_mpu5::Command::set;
    r.settings = std::move(settings);
    states.deliver(r);
    return r;
  }
  // Declared before the states, which are constructed from it.
  FakeContext context;
  ConnectionStates states;
};

// Only Connect leads out of this state. Update and Close are ignored, and a request is answered
// with an error text but no status.
TEST(PsMpu5Disconnected, Rows) {
  {
    Machine m(StateId::disconnected);
    m.update();
    m.close();
    EXPECT_EQ(m.states.current(), StateId::disconnected);
    EXPECT_EQ(m.request().error, "Not connected!");
    EXPECT_EQ(m.states.current(), StateId::disconnected);
    EXPECT_TRUE(m.context.statuses.empty());
    EXPECT_EQ(m.context.socket.connects, 0);
  }
  {
    Machine m(StateId::disconnected);
    m.connect();
    EXPECT_EQ(m.states.current(), StateId::connected);
    EXPECT_EQ(m.context.socket.connects, 1);
    EXPECT_EQ(m.context.socket.last_url.host, "10.3.1.254");
    EXPECT_EQ(m.context.socket.last_url.port, 443);
    EXPECT_EQ(m.context.socket.last_url.path, "/");
    EXPECT_TRUE(m.context.statuses.empty());  // 101 follows the first exchange
  }
  {
    Machine m(StateId::disconnected);
    m.context.socket.open = true;  // open already: no new connection
    m.connect();
    EXPECT_EQ(m.states.current(), StateId::connected);
    EXPECT_EQ(m.context.socket.connects, 0);
  }
  {
    Machine m(StateId::disconnected);
    m.context.socket.connect_error = "SSL handshake failed with: stream truncated";
    m.connect();
    EXPECT_EQ(m.states.current(), StateId::waiting);
    // A failed attempt is not reported at once: the status comes when the waiting ends.
    EXPECT_TRUE(m.context.statuses.empty());
  }
}

TEST(PsMpu5Connected, UpdateRows) {
  {
    Machine m(StateId::connected);
    m.context.socket.replies.push_back({full_reply()});
    m.update();
    EXPECT_EQ(m.states.current(), StateId::connected);
    EXPECT_EQ(m.context.statuses, std::vector<int>{CONNECTED});
    EXPECT_EQ(m.context.telemetry.size(), 1u);
  }
  {
    // The exchange succeeds but the radio closed behind it: telemetry, then 100.
    Machine m(StateId::connected);
    m.context.socket.replies.push_back({full_reply(), false, true});
    m.update();
    EXPECT_EQ(m.states.current(), StateId::disconnected);
    EXPECT_EQ(m.context.telemetry.size(), 1u);
    // No CONNECTED comes before this, although the exchange succeeded. The closed socket decides
    // which status is reported.
    EXPECT_EQ(m.context.statuses, std::vector<int>{DISCONNECTED});
  }
  {
    Machine m(StateId::connected);
    m.context.socket.replies.push_back({"", true});
    m.update();
    EXPECT_EQ(m.states.current(), StateId::disconnected);
    // The order matters: the exchange reports its failure first, then entering disconnected adds
    // its own status.
    EXPECT_EQ(m.context.statuses, (std::vector<int>{CONFIGURATION_FAILED, DISCONNECTED}));
    EXPECT_FALSE(m.context.socket.open);  // onEnter closed it
    EXPECT_TRUE(m.context.telemetry.empty());
  }
}

TEST(PsMpu5Connected, ConnectRequestAndCloseRows) {
  {
    Machine m(StateId::connected);
    m.connect();
    EXPECT_EQ(m.states.current(), StateId::connected);
    EXPECT_EQ(m.context.socket.connects, 0);
  }
  {
    Machine m(StateId::connected);
    m.context.socket.responder = [](const std::string&) {
      return std::string(R"({"variables":{"radio1_frequency":{"value":"2477"}}})");
    };
    // Built by hand because the helper above sets no credentials.
    Request r;
    r.command = ps_mpu5::Command::set;
    r.settings = {{"channel", "2477"}};
    r.username = "admin";
    r.password = "Secr3tPw";
    m.states.deliver(r);
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(r.settings, (ps_mpu5::Settings{{"channel", "2477"}}));
    ASSERT_EQ(m.context.socket.written.size(), 1u);
    EXPECT_NE(m.context.socket.written[0].find(R"("command":"set")"), std::string::npos);
    EXPECT_NE(m.context.socket.written[0].find(R"("password":"Secr3tPw")"), std::string::npos);
    EXPECT_NE(m.context.socket.written[0].find(R"("username":"admin")"), std::string::npos);
    // The credentials stay for the next exchanges.
    EXPECT_EQ(m.states.connected().credentials().username, "admin");
  }
  {
    Machine m(StateId::connected);
    // The same failed read ends the session when it happens in an Update. In a request it only
    // gives an error and a status.
    m.context.socket.replies.push_back({"", true});
    EXPECT_EQ(m.request().error, "Sending request failed!");
    EXPECT_EQ(m.states.current(), StateId::connected);  // a failed request keeps the session
    EXPECT_EQ(m.context.statuses, std::vector<int>{CONFIGURATION_FAILED});
  }
  {
    Machine m(StateId::connected);
    // The socket closes without any event, so it is the request that finds out: it gets its error
    // and also moves the machine to disconnected.
    m.context.socket.open = false;
    EXPECT_EQ(m.request().error, "Not connected!");
    EXPECT_EQ(m.states.current(), StateId::disconnected);
    EXPECT_EQ(m.context.statuses, std::vector<int>{DISCONNECTED});
  }
  {
    Machine m(StateId::connected);
    m.close();
    EXPECT_EQ(m.states.current(), StateId::disconnected);
    EXPECT_FALSE(m.context.socket.open);
    EXPECT_EQ(m.context.socket.closes, 2);  // Close, then onEnter (which finds it closed)
    EXPECT_EQ(m.context.statuses, std::vector<int>{DISCONNECTED});
  }
}

TEST(PsMpu5Waiting, RowsBeforeAndAfterTheDeadline) {
  {
    // With an hour still to wait, none of the three events ends the pause or opens a connection.
    Machine m(StateId::waiting);
    m.update();
    m.connect();
    EXPECT_EQ(m.request().error, "Not connected!");
    EXPECT_EQ(m.states.current(), StateId::waiting);
    EXPECT_TRUE(m.context.statuses.empty());
    EXPECT_EQ(m.context.socket.connects, 0);
  }
  // With a delay of zero the deadline has passed when the first event arrives, whichever of the
  // three it is. That event only ends the waiting, and a request still gets its error.
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    Machine m(StateId::waiting, 0ns);
    if (row == 0) m.update();
    if (row == 1) m.connect();
    if (row == 2) {
      EXPECT_EQ(m.request().error, "Not connected!");
    }
    EXPECT_EQ(m.states.current(), StateId::disconnected);
    EXPECT_EQ(m.context.statuses, std::vector<int>{DISCONNECTED});
    EXPECT_EQ(m.context.socket.connects, 0);  // the next Connect event tries again
  }
  {
    // Close does not wait for the deadline, which is still an hour away here.
    Machine m(StateId::waiting);
    m.close();
    EXPECT_EQ(m.states.current(), StateId::disconnected);
    EXPECT_EQ(m.context.statuses, std::vector<int>{DISCONNECTED});
  }
}

TEST(PsMpu5Waiting, PauseStartsAtTheFailedAttempt) {
  Machine m(StateId::disconnected, 200ms);
  m.context.socket.connect_error = "Connecting to socket failed with: refused";
  // Taken before the attempt, so the deadline lies at least 200 ms after it and the lower bound
  // below cannot fail through rounding or delays.
  const auto start = std::chrono::steady_clock::now();
  m.connect();
  ASSERT_EQ(m.states.current(), StateId::waiting);
  // The state changes only when an event is delivered, so the loop keeps sending updates. The 5 s
  // limit ends the loop if the state never changes.
  while (m.states.current() == StateId::waiting && std::chrono::steady_clock::now() - start < 5s) {
    m.update();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(m.states.current(), StateId::disconnected);
}

}  // namespace
