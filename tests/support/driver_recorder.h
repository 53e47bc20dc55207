#pragma once

// Statuses and telemetry a driver reports through its callbacks, each with the time it came, and
// waits for them that end. Header-only: it needs the library's ConnectionDriver, which
// ostrel_test_support does not link.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection_driver.h"

namespace ostrel_test {

class DriverRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  // Statuses only.
  void attach_status(ConnectionDriver& driver) {
    driver.register_status_callback([this](const DriverStatusEnum& s) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(s);
      status_times_.push_back(Clock::now());
      cv_.notify_all();
    });
  }
  // Statuses and telemetry.
  void attach(ConnectionDriver& driver) {
    attach_status(driver);
    driver.register_telemetry_callback([this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex_);
      telemetry_.push_back({Clock::now(), t});
      cv_.notify_all();
    });
  }

  // Waits until status s was reported at least `count` times in all.
  bool wait_status(int s, std::chrono::milliseconds timeout, int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout,
                        [&] { return std::count(statuses_.begin(), statuses_.end(), s) >= count; });
  }
  // Waits until at least `count` telemetry reports came.
  bool wait_telemetry(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return telemetry_.size() >= count; });
  }

  std::vector<int> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  // When status s was reported the n-th time (0-based); the epoch when it was not.
  Clock::time_point time_of(int s, int n = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < statuses_.size(); ++i)
      if (statuses_[i] == s && n-- == 0) return status_times_[i];
    return {};
  }

  std::vector<std::string> telemetry() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& report : telemetry_) texts.push_back(report.second);
    return texts;
  }
  std::vector<std::pair<Clock::time_point, std::string>> timed_telemetry() {
    std::lock_guard<std::mutex> lock(mutex_);
    return telemetry_;
  }
  std::size_t telemetry_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return telemetry_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> statuses_;
  std::vector<Clock::time_point> status_times_;
  std::vector<std::pair<Clock::time_point, std::string>> telemetry_;
};

}  // namespace ostrel_test
