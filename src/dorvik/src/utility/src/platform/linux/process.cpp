#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "utility/platform.h"

extern char** environ;

namespace utility::platform {
namespace {

using Clock = std::chrono::steady_clock;

// After a kill, how long the pipes may take to report their end (a grandchild may hold them).
constexpr std::chrono::milliseconds kDrainAfterKill{1000};
// Output beyond this per stream is read and dropped, so a chatty child cannot exhaust memory.
constexpr std::size_t kMaxStreamBytes = 1 << 20;

std::string error_text(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<std::string> make_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto name_end = text.find('=');
    bool replaced = false;
    for (const auto& add : extra) {
      const auto add_end = add.find('=');
      if (add_end != std::string::npos && add.compare(0, add_end, text, 0, name_end) == 0 &&
          add_end == name_end) {
        replaced = true;
        break;
      }
    }
    if (!replaced) result.push_back(text);
  }
  for (const auto& add : extra) result.push_back(add);
  return result;
}

std::vector<char*> c_array(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Reads what is there; false at the end of the stream or on an error (error set).
bool read_some(int fd, std::string& into, std::string& error) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = into.size() < kMaxStreamBytes ? kMaxStreamBytes - into.size() : 0;
      into.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (error.empty()) error = error_text("read", errno);
    return false;
  }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_environment,
                          std::chrono::milliseconds timeout) {
  ProcessOutput output;
  if (argv.empty() || argv[0].empty()) {
    output.error = "no command";
    return output;
  }
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec, so that a child started at the same time by another thread does not keep
  // our pipes open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    output.error = error_text("pipe", errno);
    return output;
  }
  Fd out_read, out_write, err_read, err_write;
  out_read.fd = out_pipe[0];
  out_write.fd = out_pipe[1];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    output.error = error_text("pipe", errno);
    return output;
  }
  err_read.fd = err_pipe[0];
  err_write.fd = err_pipe[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
    sigaddset(&default_signals, signal_number);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  // Its own process group, so that a kill at the time-out also ends whatever it started.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args(argv);
  auto environment = make_environment(extra_environment);
  auto c_args = c_array(args);
  auto c_environment = c_array(environment);
  pid_t pid = -1;
  const int spawn_result =
      ::posix_spawnp(&pid, c_args[0], &actions, &attributes, c_args.data(), c_environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_result != 0) {
    output.error = error_text("start", spawn_result);
    return output;
  }
  output.started = true;
  out_write.reset();
  err_write.reset();
  ::fcntl(out_read.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.fd, F_SETFL, O_NONBLOCK);

  Fd pidfd;
  pidfd.fd = open_pidfd(pid);
  bool exited = false;
  bool killed = false;
  auto deadline = Clock::now() + timeout;

  auto kill_child = [&]() {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
    deadline = Clock::now() + kDrainAfterKill;
  };

  // Read both pipes to their end while watching the child and the deadline.
  while (out_read.fd >= 0 || err_read.fd >= 0 || (!exited && pidfd.fd >= 0)) {
    const auto now = Clock::now();
    if (now >= deadline) {
      if (killed) break;
      output.timed_out = true;
      kill_child();
      continue;
    }
    pollfd fds[3];
    int count = 0;
    int out_index = -1, err_index = -1, pid_index = -1;
    if (out_read.fd >= 0) {
      out_index = count;
      fds[count++] = pollfd{out_read.fd, POLLIN, 0};
    }
    if (err_read.fd >= 0) {
      err_index = count;
      fds[count++] = pollfd{err_read.fd, POLLIN, 0};
    }
    if (!exited && pidfd.fd >= 0) {
      pid_index = count;
      fds[count++] = pollfd{pidfd.fd, POLLIN, 0};
    }
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      output.error = error_text("poll", errno);
      if (!killed) kill_child();
      break;
    }
    if (out_index >= 0 && fds[out_index].revents != 0 && !read_some(out_read.fd, output.out, output.error))
      out_read.reset();
    if (err_index >= 0 && fds[err_index].revents != 0 && !read_some(err_read.fd, output.err, output.error))
      err_read.reset();
    if (pid_index >= 0 && fds[pid_index].revents != 0) {
      // The child has ended; what it wrote is still in the pipes, so keep reading, but a
      // grandchild holding them open must not hold us beyond the deadline.
      exited = true;
    }
  }

  if (pidfd.fd < 0 && !killed) {
    // No process descriptor: wait for the exit without blocking past the deadline.
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) return output;
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    output.timed_out = true;
    kill_child();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (output.error.empty()) output.error = error_text("wait", errno);
      break;
    }
  }
  return output;
}

}  // namespace utility::platform
