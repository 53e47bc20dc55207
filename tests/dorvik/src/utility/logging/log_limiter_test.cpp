// The overall bound of the log limiters: many sources together write at most the budget's lines
// a second, one count line a second tells what was left out, and limiters that share a budget
// share the bound.
#include "utility/log_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/log_capture.h"
#include "utility/log.h"

namespace {

using utility::logging::LogBudget;
using utility::logging::LogLimiter;
using namespace std::chrono_literals;

using ostrel_test::lines_of;

// Writes the line a caller writes when the limiter lets it through, as the master and the link
// layer do; the limiter's own count lines go to the same log.
bool refusal(LogLimiter& limiter, const std::string& source, const char* what = "refused datagrams") {
  if (!limiter.admit_line(source, spdlog::level::warn, what)) return false;
  LOG_WARN("Couldn't parse message: garbage from {}", source);
  return true;
}

// 4096 forged source addresses, each sending garbage once a second, spread over the second,
// for 10 s: per second of the clock at most the budget's 50 lines, count lines included.
TEST(LogBudget, ManySourcesTogetherWriteAtMostTheBudgetEachSecond) {
  ostrel_test::SpdlogCapture log("%v");
  auto now = LogLimiter::Clock::time_point{} + 1h;
  const auto start = now;
  LogLimiter limiter(5, 1024, [&] { return now; });
  constexpr int kSources = 4096;
  std::map<long, std::size_t> lines_per_second;
  std::size_t written = 0;
  for (int second = 0; second < 10; ++second) {
    for (int i = 0; i < kSources; ++i) {
      now = start + std::chrono::seconds(second) + std::chrono::microseconds(1000000LL * i / kSources);
      refusal(limiter, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    const std::size_t total = lines_of(log.text()).size();
    lines_per_second[second] = total - written;
    written = total;
  }
  for (const auto& [second, lines] : lines_per_second) EXPECT_LE(lines, 50u) << "second " << second;
  EXPECT_GE(written, 9u * 50u) << "the budget is used, not withheld";
  // From the second second on, each second starts with the count of the one before it: the
  // first second left out all but 50, the later ones all but 49 and their count line.
  std::vector<std::string> counts;
  for (const auto& line : lines_of(log.text()))
    if (line.find("more lines left out") != std::string::npos) counts.push_back(line);
  ASSERT_EQ(counts.size(), 9u);
  for (std::size_t i = 0; i < counts.size(); ++i)
    EXPECT_EQ(counts[i], "... and " + std::to_string(i == 0 ? 4046 : 4047) +
                             " more lines left out in the last second: over 50 lines a second from all sources");
}

// The master's refusals and its link layer's lines about pieces draw on one budget: together
// they stay within it, and what either left out is told in the one count line.
TEST(LogBudget, LimitersThatShareABudgetShareTheBound) {
  ostrel_test::SpdlogCapture log("%v");
  auto now = LogLimiter::Clock::time_point{} + 1h;
  LogLimiter master(5, 1024, [&] { return now; });
  LogLimiter link(5, 1024, [&] { return now; }, master.overall_budget());
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string source = "10.2.0." + std::to_string(i % 250);
    if (refusal(i % 2 == 0 ? master : link, source, i % 2 == 0 ? "refused datagrams" : "dropped messages"))
      ++admitted;
    now += 100us;
  }
  EXPECT_EQ(admitted, 50);
  now += 1s;
  EXPECT_TRUE(refusal(link, "10.2.0.1", "dropped messages"));
  const auto lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 52u) << log.text();
  EXPECT_EQ(lines[50], "... and 950 more lines left out in the last second: over 50 lines a second from all sources");
  // A limiter of its own has a budget of its own.
  LogLimiter other(5, 1024, [&] { return now; });
  EXPECT_NE(other.overall_budget(), master.overall_budget());
}

// A source's own count line is a line of the budget too, and what the budget leaves out of a
// source is not charged to it: it is let through in the next second.
TEST(LogBudget, ASourceCountLineIsChargedAndABudgetRefusalIsNotTheSources) {
  ostrel_test::SpdlogCapture log("%v");
  auto now = LogLimiter::Clock::time_point{} + 1h;
  LogLimiter limiter(1, 1024, [&] { return now; }, std::make_shared<LogBudget>(3));
  EXPECT_TRUE(refusal(limiter, "10.3.0.1"));
  EXPECT_FALSE(refusal(limiter, "10.3.0.1"));  // the source's share: counted for its next line
  EXPECT_TRUE(refusal(limiter, "10.3.0.2"));
  EXPECT_TRUE(refusal(limiter, "10.3.0.3"));
  EXPECT_FALSE(refusal(limiter, "10.3.0.4"));  // the budget's: 3 lines in this second
  now += 1s;
  // The budget's count (1 line) and 10.3.0.1's line with its own count (2 lines) fill the second.
  EXPECT_TRUE(refusal(limiter, "10.3.0.1"));
  EXPECT_FALSE(refusal(limiter, "10.3.0.4"));
  now += 1s;
  EXPECT_TRUE(refusal(limiter, "10.3.0.4")) << "10.3.0.4 was charged for what the budget left out";
  EXPECT_EQ(log.text(),
            "Couldn't parse message: garbage from 10.3.0.1\n"
            "Couldn't parse message: garbage from 10.3.0.2\n"
            "Couldn't parse message: garbage from 10.3.0.3\n"
            "... and 1 more lines left out in the last second: over 3 lines a second from all sources\n"
            "... and 1 more refused datagrams from 10.3.0.1 in the last second\n"
            "Couldn't parse message: garbage from 10.3.0.1\n"
            "... and 1 more lines left out in the last second: over 3 lines a second from all sources\n"
            "Couldn't parse message: garbage from 10.3.0.4\n");
}

}  // namespace
