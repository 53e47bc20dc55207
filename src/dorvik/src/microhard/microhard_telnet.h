#pragma once

// The plain-text telnet console of a Microhard radio: no option negotiation, one line per
// command, answers gathered until an expected or a failure text shows up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <string>

namespace microhard {

class TelnetSession {
 public:
  enum class ConnectResult { connected, no_socket, bad_address, failed, stopped };
  enum class ReadResult {
    matched,    // an expected text arrived
    refused,    // a failure text arrived first
    timed_out,  // neither within the time-out
    oversized,  // the answer reached its cap without either: a failed exchange, like a time-out
    closed,     // no connection, the peer closed it or a hard error
    stopped,    // the stop flag cut the read short
  };

  // Largest answer gathered by one read.
  static constexpr std::size_t kMaxAnswerBytes = 16 * 1024;

  TelnetSession() = default;
  ~TelnetSession();
  TelnetSession(const TelnetSession&) = delete;
  TelnetSession& operator=(const TelnetSession&) = delete;

  // Opens a TCP connection to an IPv4 address; waits at most timeout, less when stop is set.
  ConnectResult connect(const std::string& ip, uint16_t port, std::chrono::milliseconds timeout,
                        const std::atomic<bool>& stop);
  bool is_open() const { return fd_ >= 0; }
  void close();

  // The text and "\n" in one send; a failure shows in the next read.
  void send_line(const std::string& text);

  // Gathers received text (NUL bytes dropped) into answer until it holds one of expected
  // (tested first) or one of failures.
  ReadResult read_until(const std::list<std::string>& expected, const std::list<std::string>& failures,
                        std::string& answer, std::chrono::milliseconds timeout,
                        const std::atomic<bool>& stop);

  // Drops whatever has arrived and is still unread (late answers of an earlier command).
  void discard_input();

 private:
  int fd_ = -1;
  bool peer_closed_ = false;
};

}  // namespace microhard
