/*
 * Adapts spdlog's sink interface to two callbacks: base_sink locks its mutex, then sink_it_ or
 * flush_ calls the function stored at construction.
 */
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <string>

// Hands each formatted line to the host's function. base_sink's mutex serialises the calls.
template <typename Mutex>
class LogFunctionSink : public spdlog::sinks::base_sink<Mutex> {
 public:
  // Both must be callable; calling an empty std::function throws std::bad_function_call.
  LogFunctionSink(std::function<void(const std::string&)> log_function, std::function<void()> flush_function)
      : log_function_(std::move(log_function)), flush_function_(std::move(flush_function)) {}
  ~LogFunctionSink() override = default;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    // formatter_ belongs to a dependent base, so the unqualified name would not compile.
    spdlog::sinks::base_sink<Mutex>::formatter_->format(msg, formatted);
    // The buffer has no terminating null, hence the explicit size.
    log_function_(std::string(formatted.data(), formatted.size()));
  }
  void flush_() override { flush_function_(); }

 private:
  std::function<void(const std::string&)> log_function_;
  std::function<void()> flush_function_;
};
