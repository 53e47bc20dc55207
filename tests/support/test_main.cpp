// Test entry point. As root, each test process moves into a network namespace of its own
// before any thread starts, so tests that bind fixed ports (29350, 2000, ...) can run in
// parallel and never touch the machine's real interfaces.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/test_env.h"

namespace {

bool bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

namespace ostrel_test {

bool in_private_netns = false;

bool is_root() { return ::geteuid() == 0; }

}  // namespace ostrel_test

int main(int argc, char** argv) {
  // Listing tests (ctest's discovery) needs no namespace.
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  if (!listing && ostrel_test::is_root() && std::getenv("OSTREL_TEST_SHARED_NETNS") == nullptr) {
    if (::unshare(CLONE_NEWNET) == 0 && bring_loopback_up()) {
      ostrel_test::in_private_netns = true;
    } else {
      std::fprintf(stderr, "warning: could not enter a private network namespace: %s\n",
                   std::strerror(errno));
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
