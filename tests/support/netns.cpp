/*
 * Builds network namespaces and veth pairs by running the ip command, and records what it made so
 * that the destructor can remove it. Commands that must succeed go through ip(), which throws on a
 * non-zero exit code; clean-up calls run_command directly and ignores the result, so that one
 * failed removal does not stop the others. Names carry the process id and a counter shared by
 * namespaces and veth pairs, which keeps parallel test processes apart and lets a later fixture
 * recognise leftovers.
 */
#include "support/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "support/command.h"
#include "support/test_env.h"

namespace ostrel_test {
namespace {

const char* const kNetnsDir = "/var/run/netns";
const std::string kPrefix = "ostrel-";

std::vector<std::string> ip_argv(const std::string& netns, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  if (!netns.empty()) {
    argv.push_back("-n");
    argv.push_back(netns);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Namespaces named after a test process that no longer runs (it crashed before cleaning up).
void remove_stale_namespaces() {
  DIR* dir = ::opendir(kNetnsDir);
  // No directory means that there are no named namespaces to clear.
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    // strtol stops at the dash after the number, so "ostrel-4242-0-radio" gives 4242. A name
    // without a number gives 0 and is skipped, since kill() with 0 would address the caller's own
    // process group.
    const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
    // Signal 0 only tests whether the process exists. ESRCH is required because EPERM also makes
    // kill() fail, though the process is alive. Names are collected here and deleted after the
    // directory is closed, so it does not change while it is read.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) run_command({"ip", "netns", "del", name});
}

bool has_broadcast(const std::string& address) {
  const auto slash = address.find('/');
  if (slash == std::string::npos) return false;
  return std::strtol(address.c_str() + slash + 1, nullptr, 10) <= 30;
}

}  // namespace

NetnsFixture::NetnsFixture() {
  if (!is_root()) throw std::runtime_error("NetnsFixture needs root");
  remove_stale_namespaces();
}

NetnsFixture::~NetnsFixture() {
  // Links go first, while the namespaces they are recorded in can still be named.
  for (const auto& [netns, name] : links_) run_command(ip_argv(netns, {"link", "del", "dev", name}));
  for (const auto& name : namespaces_) run_command({"ip", "netns", "del", name});
}

void NetnsFixture::ip(const std::string& netns, const std::vector<std::string>& args) {
  const auto argv = ip_argv(netns, args);
  const auto result = run_command(argv);
  if (result.exit_code != 0)
    throw std::runtime_error("'" + join_command(argv) + "' failed: " + result.err + result.out);
}

std::string NetnsFixture::add_namespace(const std::string& label) {
  const std::string name =
      kPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + "-" + label;
  ip("", {"netns", "add", name});
  // Recorded before lo is brought up, so the namespace is still deleted if that next step throws.
  namespaces_.push_back(name);
  ip(name, {"link", "set", "dev", "lo", "up"});
  return name;
}

void NetnsFixture::add_veth(const VethEnd& a, const VethEnd& b) {
  for (const auto* end : {&a, &b}) {
    if (end->netns.empty() && !in_private_netns)
      throw std::runtime_error("a veth end in the test's own namespace needs its private namespace");
    // Linux keeps interface names in 16 bytes including the terminating zero.
    if (end->name.empty() || end->name.size() > 15)
      throw std::runtime_error("bad interface name: " + end->name);
  }
  // Made under temporary names, so that equal names in different namespaces never meet here.
  const std::string stem = "ov" + std::to_string(::getpid()) + "x" + std::to_string(counter_++);
  const std::string temp_a = stem + "a";
  const std::string temp_b = stem + "b";
  ip("", {"link", "add", "dev", temp_a, "type", "veth", "peer", "name", temp_b});
  // Where end a is now: deleting it deletes the pair at once (a deleted namespace lets go
  // of its interfaces only later).
  links_.emplace_back("", temp_a);
  // This reference stays valid because links_ does not grow before the function ends. Each half is
  // updated only after its ip command succeeded, so the record names the place where the end
  // really is.
  auto& where_a = links_.back();
  try {
    if (!a.netns.empty()) ip("", {"link", "set", "dev", temp_a, "netns", a.netns});
    where_a.first = a.netns;
    ip(a.netns, {"link", "set", "dev", temp_a, "name", a.name});
    where_a.second = a.name;
    if (!b.netns.empty()) ip("", {"link", "set", "dev", temp_b, "netns", b.netns});
    ip(b.netns, {"link", "set", "dev", temp_b, "name", b.name});
    for (const auto* end : {&a, &b}) {
      if (!end->address.empty()) add_address(end->netns, end->name, end->address);
      set_up(end->netns, end->name, end->up);
    }
  } catch (...) {
    // A half-made pair must not stay behind.
    run_command(ip_argv(where_a.first, {"link", "del", "dev", where_a.second}));
    links_.pop_back();
    throw;
  }
  // Runs once the pair is complete and recorded, so a failure here leaves it to the destructor. An
  // end that is down is passed over, as a route needs a device that is up.
  for (const auto* end : {&a, &b}) {
    if (end->up && !end->address.empty() &&
        std::find(routed_.begin(), routed_.end(), end->netns) == routed_.end())
      add_default_route(end->netns, end->name);
  }
}

void NetnsFixture::set_up(const std::string& netns, const std::string& name, bool up) {
  ip(netns, {"link", "set", "dev", name, up ? "up" : "down"});
}

void NetnsFixture::add_address(const std::string& netns, const std::string& name,
                               const std::string& address) {
  std::vector<std::string> args{"addr", "add", address};
  if (has_broadcast(address)) {
    args.push_back("brd");
    args.push_back("+");
  }
  args.push_back("dev");
  args.push_back(name);
  ip(netns, args);
}

void NetnsFixture::add_default_route(const std::string& netns, const std::string& device) {
  ip(netns, {"route", "replace", "default", "dev", device});
  routed_.push_back(netns);
}

void NetnsFixture::run_in_thread(const std::string& netns, const std::function<void()>& fn) {
  int fd = -1;
  if (!netns.empty()) {
    const std::string path = std::string(kNetnsDir) + "/" + netns;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  std::exception_ptr error;
  // The namespace is entered by a thread of its own: it dies with the thread, the caller's
  // thread stays where it is.
  std::thread helper([&] {
    try {
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) != 0)
        throw std::runtime_error(std::string("setns failed: ") + std::strerror(errno));
      fn();
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is carried over to
      // the caller and read only after join().
      error = std::current_exception();
    }
  });
  helper.join();
  if (fd >= 0) ::close(fd);
  if (error) std::rethrow_exception(error);
}

}  // namespace ostrel_test
