/*
 * Starts a program with its input from /dev/null and collects its two outputs through pipes until
 * both close or the deadline passes. Reading both in one poll loop keeps the program from blocking
 * on a full pipe. Its end is then awaited against the same deadline, and a program that overruns
 * is killed and reaped.
 */
#include "support/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ostrel_test {

std::string join_command(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult result;
  if (argv.empty()) return result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copies made by dup2
  // below do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* into[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd polled[2];
    int count = 0;
    int index[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        index[count] = i;
        polled[count++] = pollfd{fds[i], POLLIN, 0};
      }
    // The cast above cuts off part of a millisecond; adding one avoids waking just before the
    // deadline.
    const int ready = ::poll(polled, count, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < count; ++k) {
      // A hang-up sets revents too, so the read below runs and sees the end of the output.
      if (polled[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(polled[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[index[k]]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[index[k]]);
        fds[index[k]] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  int status = 0;
  if (!result.timed_out) {
    // Output ended; the tool normally ends with it, but never wait past the deadline.
    pid_t done = 0;
    // WNOHANG returns 0 while the program still runs, for example after closing its outputs early.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      ::usleep(2000);
    }
    if (!result.timed_out) {
      if (done == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
      return result;
    }
  }
  // Reached after a time-out: collects the killed process so no zombie remains, and leaves
  // exit_code at -1.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace ostrel_test
