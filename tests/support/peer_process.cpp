/*
 * Runs a command as a child in a process group of its own, reads its standard output through a
 * pipe and reaps it. The constructor sets up the child and keeps the read end; the reading methods
 * all go through read_line_by, which collects chunks in buffer_ and cuts lines from it. running()
 * and stop() share exit_code_: whichever reaps the child stores its status there, since the system
 * hands it out only once.
 */
#include "support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/command.h"

extern char** environ;

namespace ostrel_test {
namespace {

using Clock = std::chrono::steady_clock;

// Does the PATH search itself because execve does not. A name with a slash is taken as it is, and
// an empty entry means the current directory: "/usr/bin::/bin" tries /usr/bin, then ".", then
// /bin. A program not found is returned unchanged, and the child then exits with 127 when execve
// fails.
std::string find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  std::size_t start = 0;
  // The "<=" lets a trailing colon count as one more empty entry.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

// Follows the shell's convention: exit(3) gives 3, and an end by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> argv, const std::string& netns) {
  if (argv.empty()) throw std::runtime_error("PeerProcess: no command");
  if (!netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
  argv_ = std::move(argv);
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  const std::string program = find_on_path(argv_[0]);
  // These pointers lead into the strings of argv_, which must not change before the child has
  // called execve. The list ends with a null pointer, as execve requires.
  std::vector<char*> args;
  for (auto& arg : argv_) args.push_back(arg.data());
  args.push_back(nullptr);
  // Close-on-exec keeps the pipe out of other programs this process starts; a stray write end
  // there would hold back the end of output. The copy made by dup2 in the child does not carry the
  // flag and survives execve.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  // Child and parent both call setpgid, so the group exists whichever of them runs first; stop()
  // signals that group.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Killed with the test process, so a crashed test never leaves its peers behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // shows this.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask and ignored signals survive execve, so without this reset a peer could start
    // with SIGTERM blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) ::signal(signal_number, SIG_DFL);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(pipe_fds[1], 1);
    ::execve(program.c_str(), args.data(), environ);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(pipe_fds[1]);
  pid_ = pid;
  stdout_fd_ = pipe_fds[0];
}

PeerProcess::~PeerProcess() {
  // The peer is stopped before the pipe closes, so output it writes while ending does not raise
  // SIGPIPE.
  stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string PeerProcess::describe() const { return "peer '" + join_command(argv_) + "'"; }

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds timeout) {
  return read_line_by(Clock::now() + timeout);
}

std::optional<std::string> PeerProcess::read_line_by(Clock::time_point deadline) {
  for (;;) {
    // Buffered lines are served first, so a complete line is returned even after the deadline or
    // the end of output.
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (eof_ || stdout_fd_ < 0) return std::nullopt;
    // Worked out anew each round, because a chunk without a newline also wakes poll and must not
    // extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd polled{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&polled, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      eof_ = true;
    }
  }
}

std::optional<std::string> PeerProcess::wait_for_line(const std::string& text,
                                                      std::chrono::milliseconds timeout) {
  // One deadline covers all lines, so a talkative peer cannot prolong the wait. Lines without the
  // text are dropped.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto line = read_line_by(deadline);
    if (!line) return std::nullopt;
    if (line->find(text) != std::string::npos) return line;
  }
}

bool PeerProcess::wait_ready(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto line = read_line_by(deadline);
    if (!line) return false;
    // Compares at most five characters, so "ready 29360" matches and a shorter or empty line
    // simply does not.
    if (line->compare(0, 5, "ready") == 0) return true;
  }
}

bool PeerProcess::running() {
  if (exit_code_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_code_ = decode_status(status);
    return false;
  }
  return true;
}

int PeerProcess::stop(std::chrono::milliseconds grace) {
  if (exit_code_) return *exit_code_;
  // kill() with -1 would signal every process this one may signal.
  if (pid_ <= 0) return -1;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // A process descriptor tells when the peer ends without polling.
  int pidfd = -1;
#ifdef SYS_pidfd_open
  // When the call fails, pidfd is -1 and the loop below sleeps in 10 ms steps instead.
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = decode_status(status);
      break;
    }
    // There is no child left to wait for, so its status is unknown and -1 is stored.
    if (done < 0 && errno != EINTR) {
      exit_code_ = -1;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // Waiting without a limit is fine here, as SIGKILL cannot be caught or ignored.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exit_code_ = decode_status(status);
      break;
    }
    // The result of poll is not needed: waitpid at the top of the loop decides whether the peer
    // has ended.
    if (pidfd >= 0) {
      pollfd polled{pidfd, POLLIN, 0};
      ::poll(&polled, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // Whatever the peer started in its group goes with it.
  ::kill(-pid_, SIGKILL);
  return *exit_code_;
}

}  // namespace ostrel_test
