/*
 * Talks to a radio's text console over one non-blocking TCP socket, on the caller's thread. A
 * session starts with connect; after that send_line sends a command and read_until gathers its
 * answer, while discard_input clears late text before the next command. Both waiting calls sleep
 * in short slices and look at the caller's stop flag between them. The descriptor and the
 * closed-by-peer mark are shared by the methods without a lock, so one thread at a time may use a
 * session.
 */
#include "microhard/microhard_telnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "utility/log.h"

namespace microhard {

namespace {

// Longest single wait, so a stop is seen promptly.
constexpr std::chrono::milliseconds kSlice{10};

// An empty list matches nothing, so a caller without failure texts can pass one; an empty needle
// would match at once.
bool contains_any(const std::string& text, const std::list<std::string>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::string& n) { return text.find(n) != std::string::npos; });
}

}  // namespace

TelnetSession::~TelnetSession() { close(); }

void TelnetSession::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A new connection must not inherit this mark, or its first read would return closed without
  // looking at the socket.
  peer_closed_ = false;
}

TelnetSession::ConnectResult TelnetSession::connect(const std::string& ip, uint16_t port,
                                                    std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>& stop) {
  // An earlier connection ends here even if the new attempt fails. The new descriptor stays local
  // until the connection stands, so is_open is false on each failure path.
  close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ConnectResult::no_socket;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Takes dotted IPv4 text only; a host name is not looked up and gives bad_address.
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    return ConnectResult::bad_address;
  }

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return ConnectResult::failed;
  }

  // The connection stands once the socket turns writable without a pending error.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stop.load()) {
      ::close(fd);
      return ConnectResult::stopped;
    }
    // The cast cuts towards zero, so with 0.6 ms left the count is 0 and the attempt has failed.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return ConnectResult::failed;
    }
    pollfd entry{fd, POLLOUT, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (ready < 0 && errno != EINTR) {
      ::close(fd);
      return ConnectResult::failed;
    }
    if (ready > 0) break;
  }
  // A refused connection wakes poll as well; only SO_ERROR tells it from an established one.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    ::close(fd);
    return ConnectResult::failed;
  }
  fd_ = fd;
  return ConnectResult::connected;
}

void TelnetSession::send_line(const std::string& text) {
  if (fd_ < 0) return;
  std::string line = text + "\n";
  // MSG_NOSIGNAL: a radio that closed its end must not end the host process with SIGPIPE.
  (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
}

TelnetSession::ReadResult TelnetSession::read_until(const std::list<std::string>& expected,
                                                    const std::list<std::string>& failures,
                                                    std::string& answer, std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>& stop) {
  const auto start = std::chrono::steady_clock::now();
  answer.clear();
  if (fd_ < 0 || peer_closed_) return ReadResult::closed;
  if (stop.load()) return ReadResult::stopped;

  char buffer[1023];
  for (;;) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed > timeout) {
      LOG_WARN("Read timeout");
      return ReadResult::timed_out;
    }
    pollfd entry{fd_, POLLIN, 0};
    // The extra millisecond avoids a busy loop at the limit: with a timeout of 5000 and 5000
    // elapsed, the test above still passes and the wait would otherwise be 0.
    auto wait = std::min<std::chrono::milliseconds>(kSlice, timeout - elapsed + std::chrono::milliseconds(1));
    int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return ReadResult::closed;
    if (ready > 0) {
      ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
      if (received == 0) {
        peer_closed_ = true;
        return ReadResult::closed;
      }
      if (received < 0) {
        // These three errors mean no data yet, despite the wake-up; the loop simply waits again.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          peer_closed_ = true;
          return ReadResult::closed;
        }
      } else {
        // NUL bytes carry nothing on this console; dropping them keeps the rest of the data.
        for (ssize_t i = 0; i < received; ++i)
          if (buffer[i] != '\0') answer.push_back(buffer[i]);
        // The whole answer is searched after each receive, so a text split over two of them is
        // still found.
        if (contains_any(answer, expected)) return ReadResult::matched;
        if (contains_any(answer, failures)) return ReadResult::refused;
        // Tested after the searches, so a long answer that holds a wanted text still counts. One
        // receive can carry the answer past the cap, to 16384 + 1023 = 17407 bytes at most.
        if (answer.size() > kMaxAnswerBytes) {
          LOG_WARN("Answer over {} bytes", kMaxAnswerBytes);
          return ReadResult::oversized;
        }
      }
    }
    if (stop.load()) return ReadResult::stopped;
  }
}

void TelnetSession::discard_input() {
  if (fd_ < 0 || peer_closed_) return;
  // With 64 rounds of 1024 bytes, one call drops at most 64 KiB.
  char buffer[1024];
  // Bounded: a radio that floods the console cannot keep the worker here.
  for (int i = 0; i < 64; ++i) {
    ssize_t received = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (received == 0) {
      peer_closed_ = true;
      return;
    }
    if (received < 0) return;
  }
}

}  // namespace microhard
