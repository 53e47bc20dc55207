#pragma once

// The example host (examples/ostrel-host) run end to end by a test: its path, a directory for its
// configuration and pairing file, the process, and the events it prints (one JSON object a line).
// Header-only: host_event() needs the library's JSON reader, which ostrel_test_support does not
// link.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace ostrel_test

// End-to-end tests of the host skip when it is not built.
#define OSTREL_REQUIRE_HOST()                                          \
  do {                                                                 \
    if (::access(::ostrel_test::host_binary().c_str(), X_OK) != 0)     \
      GTEST_SKIP() << ::ostrel_test::host_binary() << " is not built"; \
  } while (false)
