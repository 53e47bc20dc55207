#pragma once

// Waits, with a deadline, for a condition that no event announces (a thread that was joined
// leaving /proc, a count settling). Header-only.

#include <chrono>
#include <thread>

namespace ostrel_test {

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ostrel_test
