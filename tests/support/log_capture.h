#pragma once

// Captures what the library logs through its own logger while it lives, for checks on what was
// (or must never be) logged. Header-only: ostrel_test_support does not link the library (nor its
// spdlog); the tests that include this do.

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>

#include "utility/log.h"

namespace ostrel_test {

// Formatted lines of every thread, readable while drivers are still writing: text() copies under
// the mutex the sink takes for each line.
class StringSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// Replaces the library's logger with one (trace level) writing into a StringSink; the previous
// logger is back when this ends. An empty pattern keeps spdlog's full default line. spdlog's own
// default logger is not touched.
class SpdlogCapture {
 public:
  explicit SpdlogCapture(const std::string& pattern = {}) : sink_(std::make_shared<StringSink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    if (!pattern.empty()) logger->set_pattern(pattern);
    previous_ = utility::logging::detail::exchange_logger(std::move(logger));
  }
  ~SpdlogCapture() { utility::logging::detail::exchange_logger(previous_); }
  SpdlogCapture(const SpdlogCapture&) = delete;
  SpdlogCapture& operator=(const SpdlogCapture&) = delete;

  std::string text() const { return sink_->text(); }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  // How often part appears (not overlapping).
  int count(const std::string& part) const {
    const std::string all = text();
    int found = 0;
    for (std::size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size()))
      ++found;
    return found;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<StringSink> sink_;
};

}  // namespace ostrel_test
