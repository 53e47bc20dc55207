// The library's logging state is process-wide: every test registers its own host logger, and the
// fixture undoes the registration, the level and the pattern afterwards, so the cases also pass
// when the binary runs whole.
#include "utility/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "support/eventually.h"
#include "support/host_log_scope.h"
#include "support/host_spdlog.h"
#include "support/log_capture.h"
#include "utility/log.h"

using utility::logging::LogLevel;

namespace {

// Registers an in-memory host logger, writes through the LOG macros and checks what reaches the
// host: line format, level filter, flushes and calls from several threads. HostLog collects the
// lines, and take() empties it, so each check sees only the lines written since the one before.
// The Logging fixture holds the scope that restores the process-wide state, and log_each_level()
// with delivered_levels() turns the active level into a short string to compare.
struct HostLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<int> flushes{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  // The counter is raised before the mutex is taken, since inside the lock two callers could never
  // be seen together. A second thread arriving while the first is still here gets 1 back from
  // fetch_add, and overlapped then stays true.
  void add(const std::string& line) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    }
    inside.fetch_sub(1);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(lines, {});
  }
  // Both callbacks hold this pointer, so nothing may be logged through them once the struct is
  // gone.
  void register_it() {
    utility::logging::register_logger([this](const std::string& line) { add(line); }, [this] { ++flushes; });
  }
};

// One line at each level, each naming its level.
void log_each_level() {
  // Each text starts with "line " and the level's name, which delivered_levels() relies on.
  LOG_TRACE("line trace");
  LOG_DEBUG("line debug");
  LOG_INFO("line info");
  LOG_WARN("line warning");
  LOG_ERROR("line error");
  LOG_CRITICAL("line critical");
}

// Takes the character after "line ", so "line warning" adds "w". Lines without that text add
// nothing, and the collected lines are consumed.
std::string delivered_levels(HostLog& log) {
  std::string levels;
  for (const auto& line : log.take()) {
    const auto at = line.find("line ");
    if (at != std::string::npos) levels += line.substr(at + 5, 1);
  }
  return levels;  // first letters, e.g. "iwec"
}

// Defined at the end of the file, under a long file name and line 7.
void log_from_long_file_name();

// Stops at the seconds because the two formats part there: format A puts a colon before the
// milliseconds, format B a dot.
const std::string kTime = R"(\d\d:\d\d:\d\d)";

class Logging : public ::testing::Test {
 private:
  ostrel_test::HostLogScope scope;
};

}  // namespace

TEST_F(Logging, HostReceivesFormatAWithoutLineEnd) {
  HostLog log;
  log.register_it();
  const int line = __LINE__ + 1;
  LOG_INFO("hello {}", 42);
  LOG_CRITICAL("bad");
  log_from_long_file_name();
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 3u);
  const std::string number = std::to_string(line);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[)" + kTime + R"(:\d\d\d\] \[   info\] \[ {9}logging_test\.cpp:)" + number +
                           std::string(3 - std::min<size_t>(3, number.size()), ' ') + R"(\] hello 42)")))
      << lines[0];
  EXPECT_NE(lines[1].find("] [critical] ["), std::string::npos) << lines[1];
  // The base name cut to its first 25 characters; line 7 padded to 3 columns.
  EXPECT_NE(lines[2].find("] [abcdefghijklmnopqrstuvwxy:7  ] long"), std::string::npos) << lines[2];
  EXPECT_EQ(log.flushes, 0);  // the library never flushes on its own
  utility::logging::detail::logger()->flush();
  EXPECT_EQ(log.flushes, 1);
}

TEST_F(Logging, DefaultPatternGivesFormatBWithCarriageReturnLineFeed) {
  HostLog log;
  log.register_it();  // registered before the pattern is set, as a host does before the client
  utility::logging::set_default_pattern();
  LOG_WARN("after pattern");
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  // regex_match must consume the whole line, so exactly one CR LF has to end it.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[)" + kTime +
                           R"(\.\d\d\d\] \[warning\] \[ {9}logging_test\.cpp:\d+ *\] after pattern\r\n)")))
      << lines[0];
}

TEST_F(Logging, RegisteredAfterThePatternKeepsFormatA) {
  utility::logging::set_default_pattern();
  HostLog log;
  log.register_it();
  LOG_INFO("late");
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[)" + kTime + R"(:\d\d\d\] \[   info\] .*\] late)")))
      << lines[0];
}

TEST_F(Logging, LevelsByNameAndByNumber) {
  HostLog log;
  log.register_it();
  const std::pair<const char*, const char*> by_name[] = {
      {"trace", "tdiwec"}, {"debug", "diwec"}, {"info", "iwec"}, {"warning", "wec"},
      {"error", "ec"},     {"critical", "c"},  {"off", ""},
  };
  // The string lists the levels that pass, in the order they are logged: at "warning" trace, debug
  // and info are dropped, which leaves "wec".
  for (const auto& [name, expected] : by_name) {
    utility::logging::set_log_level(name);
    log_each_level();
    EXPECT_EQ(delivered_levels(log), expected) << name;
  }
  const std::pair<LogLevel, const char*> by_number[] = {
      {LogLevel::TRACE, "tdiwec"}, {LogLevel::DEBUG, "diwec"}, {LogLevel::INFO, "iwec"},
      {LogLevel::WARNING, "wec"},  {LogLevel::ERROR, "ec"},    {LogLevel::CRITICAL, "c"},
      {LogLevel::OFF, ""},
  };
  for (const auto& [level, expected] : by_number) {
    utility::logging::set_log_level(level);
    log_each_level();
    EXPECT_EQ(delivered_levels(log), expected) << static_cast<int>(level);
  }
}

TEST_F(Logging, InvalidLevelNameLogsAndSetsInfo) {
  HostLog log;
  log.register_it();
  for (const char* name : {"Info", "warn", "", "TRACE"}) {
    // Starting from trace lets the error line through and makes the fall back to info visible:
    // "tdiwec" would mean that the level had not changed.
    utility::logging::set_log_level("trace");
    utility::logging::set_log_level(name);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_NE(lines[0].find("[  error]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("Invalid log level: \"") + name + "\". Using \"info\" instead."),
              std::string::npos)
        << lines[0];
    log_each_level();
    EXPECT_EQ(delivered_levels(log), "iwec") << name;
  }
}

TEST_F(Logging, LevelNumberOutOfRangeThrowsAndChangesNothing) {
  HostLog log;
  log.register_it();
  utility::logging::set_log_level(LogLevel::ERROR);
  for (int value : {7, -1, 9}) {
    try {
      utility::logging::set_log_level(static_cast<LogLevel>(value));
      ADD_FAILURE() << value << " was taken";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid log level: " + std::to_string(value));
    }
  }
  log_each_level();
  EXPECT_EQ(delivered_levels(log), "ec");
}

TEST_F(Logging, SecondRegistrationThrowsAndTheFirstStays) {
  HostLog first;
  first.register_it();
  HostLog second;
  EXPECT_THROW(second.register_it(), spdlog::spdlog_ex);
  LOG_INFO("still first");
  EXPECT_EQ(first.take().size(), 1u);
  EXPECT_TRUE(second.take().empty());
}

TEST_F(Logging, RegistrationReplacesTheConsoleLogger) {
  ostrel_test::SpdlogCapture console("%v");  // stands for the console logger
  HostLog log;
  log.register_it();
  LOG_INFO("to the host");
  EXPECT_EQ(log.take().size(), 1u);
  EXPECT_EQ(console.text(), "");
}

// A host that uses spdlog itself keeps its own logging whatever the library does, in both orders
// of registering and setting the engine's pattern, and the library's lines still reach the
// registered function in the format that order gives.
TEST_F(Logging, HostSpdlogStaysAsTheHostSetIt) {
  struct Order {
    bool register_first;
    std::string library_line;  // a regular expression
  };
  const Order orders[] = {
      {true, R"(\[)" + kTime + R"(\.\d\d\d\] \[  error\] \[ {9}logging_test\.cpp:\d+ *\] library error\r\n)"},
      {false, R"(\[)" + kTime + R"(:\d\d\d\] \[  error\] \[ {9}logging_test\.cpp:\d+ *\] library error)"},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.register_first ? "registered first" : "pattern first");
    ostrel_test::HostLogScope scope;
    ostrel_test::HostSpdlog host;
    HostLog log;
    ostrel_test::HostSpdlog::log_both("before");
    if (order.register_first) log.register_it();
    utility::logging::set_default_pattern();  // as constructing a Client does
    if (!order.register_first) log.register_it();
    utility::logging::set_log_level("error");  // as "loglevel": "error" does
    utility::logging::set_log_level(LogLevel::ERROR);
    LOG_INFO("library info");
    LOG_ERROR("library error");
    ostrel_test::HostSpdlog::log_both("after");
    utility::logging::set_log_level("Info");  // an invalid name: the library's error line
    ostrel_test::HostSpdlog::log_both("last");

    EXPECT_EQ(host.text(), ostrel_test::HostSpdlog::both("before") + ostrel_test::HostSpdlog::both("after") +
                               ostrel_test::HostSpdlog::both("last"));
    EXPECT_TRUE(host.intact());
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(order.library_line))) << lines[0];
    EXPECT_NE(lines[1].find("Invalid log level: \"Info\""), std::string::npos) << lines[1];
  }
}

// Log calls of other threads go on while the host registers and the level and pattern change:
// each call reaches one logger, and after the registration the host's.
TEST_F(Logging, LogCallsDuringRegistrationAndChanges) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  {
    ostrel_test::SpdlogCapture console("%v");
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&stop] {
        while (!stop) LOG_INFO("from a thread");
      });
    HostLog log;
    log.register_it();
    utility::logging::set_default_pattern();
    utility::logging::set_log_level("debug");
    EXPECT_TRUE(ostrel_test::eventually([&] { return !log.take().empty(); }));
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(log.overlapped);
  }
}

TEST_F(Logging, HostFunctionIsNeverCalledConcurrently) {
  HostLog log;
  log.register_it();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) LOG_INFO("from a thread {}", i);
    });
  for (auto& thread : threads) thread.join();
  // 8 threads with 200 lines each: serializing the calls must not lose a line.
  EXPECT_EQ(log.take().size(), 1600u);
  EXPECT_FALSE(log.overlapped);
}

TEST_F(Logging, EmptyHostFunctionDoesNotFailALogCall) {
  utility::logging::register_logger({}, {});
  EXPECT_NO_THROW(LOG_ERROR("nobody listens"));
  EXPECT_NO_THROW(utility::logging::detail::logger()->flush());
}

namespace {
#line 7 "some/dir/abcdefghijklmnopqrstuvwxyz1234.cpp"
void log_from_long_file_name() { LOG_INFO("long"); }
}  // namespace
