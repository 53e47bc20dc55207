#pragma once

// The example host (examples/ostrel-host) run end to end by a test: its path, a directory for its
// configuration and pairing file, the process, and the events it prints (one JSON object a line).
// Header-only: host_event() needs the library's JSON reader, which ostrel_test_support does not
// link.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "json_conv.h"
#include "support/peer_process.h"

namespace ostrel_test {

inline std::string host_binary() { return OSTREL_TEST_BINARY_DIR "/examples/ostrel-host"; }

// A fresh directory /tmp/<prefix>XXXXXX, removed with what it holds at the end; path() is empty
// when it could not be made.
class HostDir {
 public:
  explicit HostDir(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~HostDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  HostDir(const HostDir&) = delete;
  HostDir& operator=(const HostDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The host with the given configuration file. It ends at the end of its input, so its stdin is
// kept open while it runs; with_stderr puts its log lines into the output read here.
class HostProcess : public PeerProcess {
 public:
  explicit HostProcess(const std::string& config, bool with_stderr = false)
      : PeerProcess({"/bin/sh", "-c",
                     with_stderr ? "sleep 120 | exec \"$0\" \"$1\" 2>&1" : "sleep 120 | exec \"$0\" \"$1\"",
                     host_binary(), config}) {}
};

// The event an output line of the host holds; not an object for any other line.
inline Json::Value host_event(const std::string& line) { return json::parse(line).value_or(Json::Value()); }

// Writes <folder>/config.json for the host, with the pairing file in the same folder and the
// given driver list (JSON array text); returns its path.
inline std::string write_host_config(const std::string& folder, const std::string& machine_name,
                                     const std::string& loglevel, const std::string& drivers) {
  const std::string path = folder + "/config.json";
  std::ofstream(path) << R"({"machine_name":")" << machine_name << R"(","configuration_file":")" << folder
                      << R"(/pairing-ostrel.json","loglevel":")" << loglevel << R"(","drivers":)" << drivers
                      << "}";
  return path;
}

// Hands every output line of the host, with the event it holds (not an object for other lines),
// to handle until handle answers true or the time-out passes; true when handle did.
template <typename Handle>
bool read_host_events(PeerProcess& host, std::chrono::milliseconds timeout, Handle&& handle) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = host.read_line(std::chrono::seconds(1));
    if (line && handle(*line, host_event(*line))) return true;
  }
  return false;
}

}  // namespace ostrel_test

// End-to-end tests of the host skip when it is not built.
#define OSTREL_REQUIRE_HOST()                                          \
  do {                                                                 \
    if (::access(::ostrel_test::host_binary().c_str(), X_OK) != 0)     \
      GTEST_SKIP() << ::ostrel_test::host_binary() << " is not built"; \
  } while (false)
