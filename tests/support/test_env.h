#pragma once

#include <gtest/gtest.h>

namespace ostrel_test {

// True when main() moved this process into a network namespace of its own.
extern bool in_private_netns;
bool is_root();

}  // namespace ostrel_test

// Tests that change interfaces or bind fixed ports need root and a private namespace.
#define OSTREL_REQUIRE_NETNS()                                                           \
  do {                                                                                   \
    if (!::ostrel_test::in_private_netns)                                                \
      GTEST_SKIP() << "needs root and a private network namespace (run the tests as root)"; \
  } while (false)
