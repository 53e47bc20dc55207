#include "link_layer_udp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// The count includes the "." and ".." entries and, for /proc/self/fd, the descriptor that opendir
// itself holds. These are the same in each call, so only the difference between two counts means
// something. A directory that cannot be opened counts as 0.
int count_entries(const char* directory) {
  int count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}
// The link layer's receive threads (sanitizers start threads of their own).
int thread_count() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      // A thread can end between readdir and this open; the read then fails and the thread is not
      // counted.
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      // A new thread counts only once it has named itself. The name has 15 characters, the most
      // that Linux keeps for a thread.
      if (std::getline(comm, name) && name == "WorkerLinkLayer") ++count;
    }
    ::closedir(dir);
  }
  return count;
}
int descriptor_count() { return count_entries("/proc/self/fd"); }

using ostrel_test::eventually;

// A plain UDP socket on loopback standing in for a vehicle.
class Peer {
 public:
  // Port 0 lets the kernel choose a free port, which is why the number is read back with
  // getsockname after the bind.
  explicit Peer(uint16_t port = 0, bool bind_loopback = true) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(bind_loopback ? INADDR_LOOPBACK : INADDR_ANY);
    address.sin_port = htons(port);
    // Address reuse is not switched on, so a port in use makes the bind fail; the result is kept
    // for the test to check through bound().
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Bounds receive(), so that a datagram that never comes fails the test instead of hanging it.
    timeval timeout{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Peer() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  std::string source() const { return "127.0.0.1:" + std::to_string(port_); }

  void send(const std::string& bytes, uint16_t to_port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(to_port);
    // A failed assertion returns from this function only; the calling test is marked as failed but
    // goes on. An empty datagram passes, as sendto then returns 0.
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

  // One datagram with its real length, or nothing after two seconds.
  std::optional<std::string> receive() const {
    // The buffer is larger than any UDP payload over IPv4, and MSG_TRUNC makes recv return the
    // datagram's full length, so a message sent too long is not mistaken for a shorter one.
    std::string buffer(70000, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
    // Only an error or the timeout gives no value; an empty datagram has length 0 and comes back
    // as an empty string.
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
};

struct Delivered {
  std::string message;
  std::string source;
  bool operator==(const Delivered& other) const { return message == other.message && source == other.source; }
};

// Used by GoogleTest for failure messages. The text is cut to 40 characters, since some messages
// here are tens of thousands of bytes long.
std::ostream& operator<<(std::ostream& out, const Delivered& d) {
  return out << "{" << d.message.size() << " bytes \"" << d.message.substr(0, 40) << "\" from " << d.source
             << "}";
}

// Collects what the link layer delivers; waits for messages with a deadline.
class Inbox {
 public:
  LinkLayer::MessageCallback callback() {
    // Runs on the receive thread and holds a plain pointer to the inbox, so the inbox has to
    // outlive the link layer it is registered with.
    return [this](const std::string& message, const std::string& source) {
      std::lock_guard<std::mutex> lock(mutex_);
      delivered_.push_back({message, source});
      changed_.notify_all();
    };
  }
  // Waits until a message "end" has arrived; returns everything before it.
  std::vector<Delivered> until_end() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before the first wait, so an "end" that arrived before this call is
    // found too.
    const bool ended = changed_.wait_for(lock, 5s, [&] {
      for (const auto& d : delivered_)
        if (d.message == "end") return true;
      return false;
    });
    // After a timeout the test is marked as failed and what has arrived so far is still returned,
    // which shows how far delivery got.
    EXPECT_TRUE(ended) << "the closing message never arrived";
    std::vector<Delivered> before;
    for (const auto& d : delivered_) {
      if (d.message == "end") break;
      before.push_back(d);
    }
    // Empties the inbox for the next batch. Whatever came after "end" is lost as well, so "end"
    // has to be the last message of a batch.
    delivered_.clear();
    return before;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> delivered_;
};

// One message per line.
struct LogCapture : ostrel_test::SpdlogCapture {
  LogCapture() : SpdlogCapture("%v") {}
};

class LinkLayerUDPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 takes any free port, so the tests do not collide with each other or with a running
    // ground; they read the real number from port().
    link_ = std::make_shared<LinkLayerUDP>(0);
    link_->register_message_callback(inbox_.callback());
    ASSERT_TRUE(link_->init());
    ASSERT_NE(link_->port(), 0);
  }
  // The inbox is declared after the link and would be destroyed before it. Releasing the link here
  // ends the receive thread while the inbox is still there.
  void TearDown() override { link_.reset(); }

  std::shared_ptr<LinkLayerUDP> link_;
  Inbox inbox_;
};

// Appending the literal "\0" would add nothing, because it is read as an empty C string.
std::string nul_terminated(const std::string& text) { return text + std::string(1, '\0'); }

TEST_F(LinkLayerUDPTest, FramesMessagesFromDatagrams) {
  struct Case {
    const char* name;
    std::vector<std::string> datagrams;
    std::vector<std::string> messages;
  };
  // With the limit of 9999 bytes that the case names give, this is 9998 characters: the closing
  // NUL fills the datagram exactly, and one more character makes it too long.
  const std::string longest = std::string(LinkLayerUDP::kMaxDatagramSize - 1, 'x');
  // Texts with an inner NUL are given with their length, or they would end at it. The last byte
  // decides: "ab\0cd\0" is a whole message, "ab", while "ab\0cd" is a piece that adds "ab" to what
  // follows, giving "abef".
  const Case cases[] = {
      {"one message", {nul_terminated("hello")}, {"hello"}},
      {"pieces joined", {"abc", nul_terminated("def")}, {"abcdef"}},
      {"text ends at the first NUL", {std::string("ab\0cd\0", 6)}, {"ab"}},
      {"a piece ends at its first NUL", {std::string("ab\0cd", 5), nul_terminated("ef")}, {"abef"}},
      {"9999 bytes ending in NUL delivered", {nul_terminated(longest)}, {longest}},
      {"10000 bytes dropped", {nul_terminated(longest + "y")}, {}},
      {"10000 bytes dropped, pending piece kept",
       {"abc", nul_terminated(longest + "y"), nul_terminated("def")},
       {"abcdef"}},
      {"empty datagram dropped", {std::string()}, {}},
      {"lone NUL is an empty message", {std::string(1, '\0')}, {""}},
  };
  Peer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& datagram : c.datagrams) peer.send(datagram, link_->port());
    // Also shows that the case left nothing pending: a piece "abc" still held for this peer would
    // turn the closing message into "abcend", and until_end would time out.
    peer.send(nul_terminated("end"), link_->port());
    std::vector<Delivered> expected;
    for (const auto& message : c.messages) expected.push_back({message, peer.source()});
    EXPECT_EQ(inbox_.until_end(), expected);
  }
}

TEST_F(LinkLayerUDPTest, JoinsPiecesPerSender) {
  Peer a;
  Peer b;
  a.send("hel", link_->port());
  b.send("wor", link_->port());
  a.send(nul_terminated("lo"), link_->port());
  b.send(nul_terminated("ld"), link_->port());
  b.send(nul_terminated("end"), link_->port());
  // Pieces are kept by sender address. With one buffer for both peers the first message would be
  // "helworlo".
  const std::vector<Delivered> expected = {{"hello", a.source()}, {"world", b.source()}};
  EXPECT_EQ(inbox_.until_end(), expected);
}

TEST_F(LinkLayerUDPTest, DropsAMessageBeyondThePendingLimitUpToItsEnd) {
  LogCapture log;
  Peer peer;
  const std::string piece(LinkLayerUDP::kMaxDatagramSize, 'p');
  // With pieces of 9999 bytes and a limit of 65536 the loop sends seven, 69993 bytes in all, the
  // first total above the limit. None holds a NUL, so they are all part of one unfinished message.
  for (std::size_t sent = 0; sent <= LinkLayerUDP::kMaxPendingBytes; sent += piece.size())
    peer.send(piece, link_->port());
  peer.send("more", link_->port());                  // still part of the dropped message
  peer.send(nul_terminated("tail"), link_->port());  // its end: dropped too
  peer.send(nul_terminated("next"), link_->port());
  peer.send(nul_terminated("end"), link_->port());
  // Only "next" may arrive. Had the drop ended early, "tail" would be delivered too; had it lasted
  // past the NUL, "next" would be missing.
  const std::vector<Delivered> expected = {{"next", peer.source()}};
  EXPECT_EQ(inbox_.until_end(), expected);
  EXPECT_NE(log.text().find("longer than 65536 bytes: dropped"), std::string::npos) << log.text();
}

// The cap counts the message's text: exactly the cap is one message, one byte more is none.
TEST_F(LinkLayerUDPTest, AJoinedMessageOfExactlyTheCapIsDelivered) {
  const std::size_t piece = LinkLayerUDP::kMaxDatagramSize;
  for (const std::size_t size : {LinkLayerUDP::kMaxPendingBytes, LinkLayerUDP::kMaxPendingBytes + 1}) {
    SCOPED_TRACE(size);
    Peer peer;
    const std::string message(size, 'm');
    std::size_t at = 0;
    // The loop leaves at most piece - 1 bytes, so that the rest and its NUL fit in one datagram.
    // For 65536 bytes it sends six full pieces, 59994 bytes, and leaves 5542.
    for (; size - at > piece - 1; at += piece) peer.send(message.substr(at, piece), link_->port());
    peer.send(nul_terminated(message.substr(at)), link_->port());
    peer.send(nul_terminated("end"), link_->port());
    std::vector<Delivered> expected;
    // The closing NUL does not count towards the cap, so the first size is delivered although its
    // datagrams carry one byte more.
    if (size <= LinkLayerUDP::kMaxPendingBytes) expected.push_back({message, peer.source()});
    EXPECT_EQ(inbox_.until_end(), expected);
  }
}

// A sender that keeps sending what cannot be delivered is logged a few times a second, not per datagram.
TEST_F(LinkLayerUDPTest, UndeliverableDatagramsAreLoggedAFewTimesASecond) {
  LogCapture log;
  Peer peer;
  const std::string oversize(LinkLayerUDP::kMaxDatagramSize + 1, 'o');
  // A hundred datagrams are sent in rounds of ten. All at once they could overflow the socket's
  // receive buffer, and the kernel would discard some of them, perhaps the closing message too.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 10; ++i) peer.send(oversize, link_->port());
    peer.send(nul_terminated("end"), link_->port());  // drained before the next round
    EXPECT_EQ(inbox_.until_end(), std::vector<Delivered>{});
  }
  const int lines = log.count("Dropped a datagram of");
  // At least one line shows that the drops are reported at all; the upper bound leaves room for a
  // slow run and is still far below one line per datagram.
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 15) << log.text().substr(0, 2000);
}

TEST_F(LinkLayerUDPTest, BoundsTheNumberOfPendingSenders) {
  std::vector<std::unique_ptr<Peer>> peers;
  // The loop runs up to and including the limit, so there is one sender too many. The peers are
  // kept in the vector because a closed socket would free its port, and a later peer could then
  // appear as the same sender.
  for (std::size_t i = 0; i <= LinkLayerUDP::kMaxPendingSenders; ++i) {
    peers.push_back(std::make_unique<Peer>());
    peers.back()->send("piece-" + std::to_string(i), link_->port());
  }
  // The first sender's piece made room for the last one; the others are still held.
  peers.front()->send(nul_terminated("/first"), link_->port());
  peers.back()->send(nul_terminated("/last"), link_->port());
  peers.back()->send(nul_terminated("end"), link_->port());
  // The text "piece-0" is gone, so the first sender's end arrives alone as "/first". The last
  // sender's piece was accepted and is joined as usual.
  const std::vector<Delivered> expected = {
      {"/first", peers.front()->source()},
      {"piece-" + std::to_string(LinkLayerUDP::kMaxPendingSenders) + "/last", peers.back()->source()}};
  EXPECT_EQ(inbox_.until_end(), expected);
}

TEST(LinkLayerUDPSourceTest, NamesTheSenderAndRunsOnItsNamedThread) {
  OSTREL_REQUIRE_NETNS();
  // Uses the real ground and vehicle ports instead of free ones, so both must be unused where the
  // test runs.
  LinkLayerUDP link(LinkLayerUDP::kGroundPort);
  std::promise<std::pair<std::string, std::string>> delivered;
  // The thread name has to be read inside the callback, the only place that runs on the receive
  // thread. A promise can be set only once, so the test sends a single message.
  link.register_message_callback([&](const std::string&, const std::string& source) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    delivered.set_value({source, name});
  });
  ASSERT_TRUE(link.init());
  EXPECT_EQ(link.port(), LinkLayerUDP::kGroundPort);
  Peer vehicle(LinkLayerUDP::kVehiclePort);
  ASSERT_TRUE(vehicle.bound());
  vehicle.send(nul_terminated("{}"), LinkLayerUDP::kGroundPort);
  auto future = delivered.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto [source, thread_name] = future.get();
  // The source text carries the sender's port as well as its address, here the vehicle port that
  // the peer is bound to.
  EXPECT_EQ(source, "127.0.0.1:29360");
  EXPECT_EQ(thread_name, "WorkerLinkLayer");
}

TEST_F(LinkLayerUDPTest, SendsTheTextAndOneNul) {
  Peer vehicle;
  const std::string text(100, 'm');
  Json::Value to;
  to["remote_ip"] = "127.0.0.1";
  to["port"] = vehicle.port();
  ASSERT_TRUE(link_->send(text, to));
  EXPECT_EQ(vehicle.receive(), nul_terminated(text));
  // The overload with a plain address and port frames the text the same way. An empty text still
  // goes out as one NUL, which the receiving side reads as an empty message.
  ASSERT_TRUE(link_->send("", "127.0.0.1", vehicle.port()));
  EXPECT_EQ(vehicle.receive(), std::string(1, '\0'));
}

TEST_F(LinkLayerUDPTest, RefusesBadSendParametersWithoutThrowing) {
  Peer vehicle;
  const Json::Value port(vehicle.port());
  // A null argument leaves the member out, so the cases can tell a missing member from one of the
  // wrong type.
  auto make = [](Json::Value ip, Json::Value p) {
    Json::Value v(Json::objectValue);
    if (!ip.isNull()) v["remote_ip"] = ip;
    if (!p.isNull()) v["port"] = p;
    return v;
  };
  struct Case {
    const char* name;
    Json::Value parameters;
    const char* log_line;
  };
  const Case cases[] = {
      {"null", Json::Value(), "Parameters don't contain remote ip."},
      {"array", Json::Value(Json::arrayValue), "Parameters don't contain remote ip."},
      {"text", Json::Value("127.0.0.1"), "Parameters don't contain remote ip."},
      {"port only", make(Json::Value(), port), "Parameters don't contain remote ip."},
      {"address is a number", make(Json::Value(2130706433), port), "Parameters don't contain remote ip."},
      {"address is an object", make(Json::Value(Json::objectValue), port),
       "Parameters don't contain remote ip."},
      {"address only", make("127.0.0.1", Json::Value()), "Parameters don't contain port."},
      {"port is text", make("127.0.0.1", "29360"), "Parameters don't contain port."},
      {"port is negative", make("127.0.0.1", -1), "Parameters don't contain port."},
      {"port too large", make("127.0.0.1", 65536 + vehicle.port()), "Parameters don't contain port."},
      {"port is a fraction", make("127.0.0.1", 1.5), "Parameters don't contain port."},
      {"port is a bool", make("127.0.0.1", true), "Parameters don't contain port."},
      {"no IPv4 address", make("vehicle.local", port), "error in ip address: vehicle.local"},
      {"address out of range", make("256.0.0.1", port), "error in ip address: 256.0.0.1"},
      {"address with a NUL", make(Json::Value(std::string("127.0.0.1\0x", 11)), port), "error in ip address"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged for an earlier case with the same text would satisfy the check.
    log.clear();
    // Starts as true so that a call that throws fails the check below as well.
    bool sent = true;
    EXPECT_NO_THROW(sent = link_->send("{}", c.parameters));
    EXPECT_FALSE(sent);
    EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
  }
  // Nothing went out: the next datagram is the one sent now.
  ASSERT_TRUE(link_->send("after", "127.0.0.1", vehicle.port()));
  EXPECT_EQ(vehicle.receive(), nul_terminated("after"));
}

TEST(LinkLayerUDPLifecycleTest, InitOnATakenPortFailsCleanly) {
  Peer holder(0, false);  // bound to the wildcard address, without address reuse
  ASSERT_TRUE(holder.bound());
  LogCapture log;
  const int threads = thread_count();
  const int descriptors = descriptor_count();
  {
    LinkLayerUDP link(holder.port());
    EXPECT_FALSE(link.init());
    EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
    EXPECT_EQ(descriptor_count(), descriptors);
    EXPECT_FALSE(link.send("x", "127.0.0.1", holder.port()));
  }
  // One error line with the port and the system's reason.
  EXPECT_NE(log.text().find("Error binding socket to port " + std::to_string(holder.port()) +
                            ": Address already in use\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.count("Error"), 1) << log.text();
  EXPECT_EQ(descriptor_count(), descriptors);
}

// A second ground on the same machine must not start and take a share of the vehicles' datagrams.
TEST(LinkLayerUDPLifecycleTest, ASecondLinkLayerOnTheSamePortFailsAtInit) {
  LinkLayerUDP first(0);
  ASSERT_TRUE(first.init());
  LogCapture log;
  // The first link was opened on port 0, so the second has to ask for the number it actually got.
  LinkLayerUDP second(first.port());
  EXPECT_FALSE(second.init());
  EXPECT_NE(log.text().find("Error binding socket"), std::string::npos) << log.text();
}

// A child that another thread is starting holds a copy of every descriptor until its exec; a
// port closed meanwhile is free again a moment later, and a restart must not fail on it.
TEST(LinkLayerUDPLifecycleTest, APortHeldAMomentByAChildIsTakenOnceFree) {
  auto holder = std::make_unique<Peer>(0, false);
  ASSERT_TRUE(holder->bound());
  const uint16_t port = holder->port();
  // Close-on-exec does not help here, because the child never calls exec and keeps its copy of the
  // socket until it exits.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::usleep(100 * 1000);  // holds its copy of the descriptor, then lets go
    ::_exit(0);
  }
  // Closes only the parent's copy. The port stays taken for about 100 ms, so init has to outlast
  // that time instead of giving up on the first failed bind.
  holder.reset();
  LinkLayerUDP link(port);
  EXPECT_TRUE(link.init());
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(LinkLayerUDPLifecycleTest, CloseIsPromptIdempotentAndFinal) {
  const int threads = thread_count();
  const int descriptors = descriptor_count();
  LinkLayerUDP link(0);
  ASSERT_TRUE(link.init());
  EXPECT_FALSE(link.init());                                               // already running
  EXPECT_TRUE(eventually([&] { return thread_count() == threads + 1; }));  // once it has named itself

  const auto start = std::chrono::steady_clock::now();
  link.close();
  // The receive thread may be waiting for a datagram when close is called, and none is coming; it
  // still has to notice the stop within this time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  // A joined thread can stay listed in /proc for a moment, so this count is polled. The descriptor
  // count is not: the socket has to be closed when close() returns.
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
  EXPECT_EQ(descriptor_count(), descriptors);

  link.close();               // nothing more to do
  EXPECT_FALSE(link.init());  // a closed link layer is not started again
  EXPECT_FALSE(link.send("x", "127.0.0.1", 9));
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
}

// Covers both states an owner can leave behind: a link that was never started, which has no thread
// to join, and a running one.
TEST(LinkLayerUDPLifecycleTest, DestructorWithoutCloseJoinsAndCloses) {
  const int threads = thread_count();
  const int descriptors = descriptor_count();
  { LinkLayerUDP never_started(0); }
  {
    LinkLayerUDP link(0);
    ASSERT_TRUE(link.init());
  }
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
  EXPECT_EQ(descriptor_count(), descriptors);
}

TEST(LinkLayerUDPLifecycleTest, CloseAndReleaseFromInsideTheCallbackDoNotJoinItself) {
  Peer peer;
  const int threads = thread_count();
  const int descriptors = descriptor_count();
  std::promise<void> called;
  std::promise<void> released;
  // Close from the callback: only flags the stop; the owner's close then joins.
  {
    auto link = std::make_shared<LinkLayerUDP>(0);
    link->register_message_callback([&](const std::string&, const std::string&) {
      // This runs on the receive thread, which would wait for itself forever if close() joined it
      // here.
      link->close();
      called.set_value();
    });
    ASSERT_TRUE(link->init());
    peer.send(nul_terminated("stop"), link->port());
    ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
    link->close();
  }
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
  // The last owner released from the callback: the thread ends by itself and closes the socket.
  {
    std::mutex owner_mutex;  // hands the owner over to the receive thread
    auto link = std::make_shared<LinkLayerUDP>(0);
    link->register_message_callback([&](const std::string&, const std::string&) {
      std::unique_lock<std::mutex> lock(owner_mutex);
      // Takes over the only reference, so the reset below destroys the link layer on its own
      // receive thread. The mutex is released first and is not held during the destruction.
      auto last_owner = std::move(link);
      lock.unlock();
      last_owner.reset();
      released.set_value();
    });
    uint16_t port = 0;
    {
      // The callback takes the same mutex before it moves the pointer away. The port is copied
      // here because the test must not touch link once the message is sent.
      std::lock_guard<std::mutex> lock(owner_mutex);
      ASSERT_TRUE(link->init());
      port = link->port();
    }
    peer.send(nul_terminated("release"), port);
    ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
  // Unlike after a normal close, the descriptors have to be polled: the thread closes the socket
  // after the callback has already reported back.
  EXPECT_TRUE(eventually([&] { return descriptor_count() == descriptors; }));
}

}  // namespace
