// A host that uses spdlog itself, with the library's Client in the same process: whatever the
// Client does (its construction, "loglevel" at init, the host's register_logger, stop), the
// host's own logging stays as the host set it, and the library's lines reach the registered
// function in the format that the order of registering and constructing gives.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "ostrel_client.h"
#include "support/host_log_scope.h"
#include "support/host_spdlog.h"
#include "support/test_env.h"
#include "utility/logging.h"

namespace {

class LibraryLines {
 public:
  void register_it() {
    utility::logging::register_logger(
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        },
        [] {});
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ClientLogging, HostSpdlogStaysAsTheHostSetIt) {
  OSTREL_REQUIRE_NETNS();
  const std::string time = R"(\[\d\d:\d\d:\d\d)";
  const std::string where = R"(\] \[  error\] \[[ \w.]{25}:\d+ *\] Error adding driver Nope: .*)";
  struct Order {
    bool register_first;
    std::string nope_line;  // a regular expression
    bool line_ends;         // every library line ends in "\r\n"
  };
  const Order orders[] = {
      {true, time + R"(\.\d\d\d)" + where + "\r\n", true},
      {false, time + R"(:\d\d\d)" + where, false},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.register_first ? "registered before the Client" : "registered after the Client");
    char pattern[] = "/tmp/ostrel-client-logging-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    ostrel_test::HostLogScope scope;
    ostrel_test::HostSpdlog host;
    LibraryLines library;
    ostrel_test::HostSpdlog::log_both("before");
    if (order.register_first) library.register_it();
    {
      ostrel::Client client;
      if (!order.register_first) library.register_it();
      ostrel_test::HostSpdlog::log_both("constructed");
      ASSERT_TRUE(
          client.init(R"({"machine_name":"gcs","loglevel":"error","configuration_file":")" + dir +
                      R"(/pairing-ostrel.json","drivers":[{"type":"Generic","name":"lo-link","ip":"lo"},)"
                      R"({"type":"Nope"}]})"));
      ostrel_test::HostSpdlog::log_both("running");
      client.stop();
      ostrel_test::HostSpdlog::log_both("stopped");
    }
    ostrel_test::HostSpdlog::log_both("after");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);

    using ostrel_test::HostSpdlog;
    EXPECT_EQ(host.text(), HostSpdlog::both("before") + HostSpdlog::both("constructed") +
                               HostSpdlog::both("running") + HostSpdlog::both("stopped") +
                               HostSpdlog::both("after"));
    EXPECT_TRUE(host.intact());
    const auto lines = library.lines();
    int nope = 0;
    for (const auto& line : lines) {
      if (std::regex_match(line, std::regex(order.nope_line))) ++nope;
      // "loglevel": "error" holds for the library's own lines.
      EXPECT_EQ(line.find("] [   info] ["), std::string::npos) << line;
      const bool ends = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
      EXPECT_EQ(ends, order.line_ends) << line;
    }
    EXPECT_EQ(nope, 1) << ::testing::PrintToString(lines);
  }
}

}  // namespace
