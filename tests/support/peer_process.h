#pragma once

// A simulated peer (vehicle, radio) run as a child process for a test. The peer prints
// "ready" on its standard output (flushed; Python peers: print("ready", flush=True)) once it
// listens; the test waits for that line with a deadline and may read its later lines. The
// peer's standard error goes to the test's, so its messages show in the test log. The peer is
// stopped (SIGTERM, then SIGKILL) when the object is destroyed, and killed by the system if the
// test process dies first, so it is never left running. Start peers from the test's own thread
// (the kill-on-death is tied to the thread that started them).
//
//   ostrel_test::PeerProcess peer({OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/vehicle_sim.py", "--port",
//   "29360"}); ASSERT_TRUE(peer.wait_ready(std::chrono::seconds(10))) << peer.describe();

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrel_test {

class PeerProcess {
 public:
  // Starts argv (argv[0] searched on PATH), inside the named namespace (see netns.h) when netns
  // is not empty (through `ip netns exec`). Throws std::runtime_error when it cannot start.
  explicit PeerProcess(std::vector<std::string> argv, const std::string& netns = "");
  ~PeerProcess();  // stop()
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits for a line "ready" (a line starting with it counts); false at the deadline or when
  // the peer's output ended first. Earlier lines are dropped.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The next line of the peer's standard output (without "\n"); empty at the deadline or at
  // the end of its output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // The same with a deadline, for a test that reads several lines within one.
  std::optional<std::string> read_line_by(std::chrono::steady_clock::time_point deadline);

  // Reads lines until one contains text and returns it; empty at the deadline or the end.
  std::optional<std::string> wait_for_line(const std::string& text, std::chrono::milliseconds timeout);

  // SIGTERM to the peer's process group, up to grace for it to end, then SIGKILL; reaps it.
  // Returns its exit code (128 + signal when a signal ended it). Later calls return the same.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

  bool running();  // not yet ended
  pid_t pid() const { return pid_; }
  std::string describe() const;  // the command line, for failure messages

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;  // read but not yet returned
  bool eof_ = false;
  std::optional<int> exit_code_;
};

}  // namespace ostrel_test
