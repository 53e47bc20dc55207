#include "utility/log_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/log_capture.h"
#include "utility/log.h"
#include "utility/log_limiter.h"
#include "utility/logging.h"

using utility::logging::LogLimiter;

TEST(LogText, EscapesControlCharactersAndInvalidUtf8Only) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text {\"a\": 1} \\ back", "plain text {\"a\": 1} \\ back"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // valid UTF-8
      {"\xFF\xFE", "\\xFF\\xFE"},
      {"\xC0\xAF", "\\xC0\\xAF"},                       // overlong form of '/'
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},              // overlong, three bytes
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},              // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},     // past U+10FFFF
      {"cut \xE2\x82", "cut \\xE2\\x82"},               // sequence cut short at the end
      {"\xE2\x82x", "\\xE2\\x82x"},                     // sequence broken by ASCII
      {"\x80 lone continuation", "\\x80 lone continuation"},
      {"a\xC2\x85" "b\xC2\x9B" "c", "a\\xC2\\x85b\\xC2\\x9Bc"},  // C1 controls: NEL, CSI
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9c"},  // line, paragraph separators
      {"\xC2\xA0 \xE2\x80\xA7", "\xC2\xA0 \xE2\x80\xA7"},  // their neighbours stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.text), c.shown) << c.shown;
}

TEST(LogText, CutMarksTheLengthOfWhatWasCut) {
  EXPECT_EQ(cut_for_log("abcdef", 6), "abcdef");
  EXPECT_EQ(cut_for_log("abcdefg", 6), "abcdef...(7 bytes)");
}

// Outside text inside a message cannot forge a second line or hand the reader invalid UTF-8.
TEST(LogText, EveryLogLineIsOneLine) {
  ostrel_test::SpdlogCapture log("%v");
  const std::string forged = "garbage\n[99:99:99.999] [  error] [ FORGED ]\r\xFF";
  LOG_WARN("Couldn't parse message: {}", forged);
  LOG_ERROR(forged);  // a message without arguments is text, not a format
  LOG_INFO("braces {{}} stay {}", "formatted");
  EXPECT_EQ(log.text(),
            "Couldn't parse message: garbage\\n[99:99:99.999] [  error] [ FORGED ]\\r\\xFF\n"
            "garbage\\n[99:99:99.999] [  error] [ FORGED ]\\r\\xFF\n"
            "braces {} stay formatted\n");
}

TEST(LogLimiter, FewLinesPerSecondPerSourceWithTheCountOfTheRest) {
  auto now = LogLimiter::Clock::time_point{} + std::chrono::hours(1);
  LogLimiter limiter(3, 16, [&] { return now; });
  std::uint64_t left_out = 99;
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) {
    if (limiter.admit("10.0.0.9", left_out)) ++admitted;
    EXPECT_EQ(left_out, 0u);
  }
  EXPECT_EQ(admitted, 3);
  // Another source has a window of its own.
  EXPECT_TRUE(limiter.admit("10.0.0.10", left_out));
  // Within the same second nothing more; a second later the next line carries the count.
  now += std::chrono::milliseconds(999);
  EXPECT_FALSE(limiter.admit("10.0.0.9", left_out));
  now += std::chrono::milliseconds(1);
  ASSERT_TRUE(limiter.admit("10.0.0.9", left_out));
  EXPECT_EQ(left_out, 998u);
  ASSERT_TRUE(limiter.admit("10.0.0.9", left_out));
  EXPECT_EQ(left_out, 0u);
}

TEST(LogLimiter, ManySourcesStayBounded) {
  auto now = LogLimiter::Clock::time_point{} + std::chrono::hours(1);
  // An overall budget that does not bind here (the default one bounds such a flood).
  LogLimiter limiter(1, 8, [&] { return now; }, std::make_shared<utility::logging::LogBudget>(100000));
  std::uint64_t left_out = 0;
  // A flood of new sources in one second: each is let through once, none is refused for the
  // others' sake, and the remembered set stays bounded (it would otherwise grow per source).
  for (int i = 0; i < 10000; ++i) EXPECT_TRUE(limiter.admit("src" + std::to_string(i), left_out)) << i;
  EXPECT_FALSE(limiter.admit("src9999", left_out));
  EXPECT_TRUE(limiter.admit("src0", left_out)) << "src0 is still remembered: the set grew with every source";
}

TEST(LogLimiter, AdmittedLineIsPrecededByTheCountOfTheRest) {
  ostrel_test::SpdlogCapture log("%v");
  auto now = LogLimiter::Clock::time_point{} + std::chrono::hours(1);
  LogLimiter limiter(1, 16, [&] { return now; });
  EXPECT_TRUE(limiter.admit_line("10.0.0.9", spdlog::level::warn, "bad datagrams"));
  EXPECT_FALSE(limiter.admit_line("10.0.0.9", spdlog::level::warn, "bad datagrams"));
  EXPECT_FALSE(limiter.admit_line("10.0.0.9", spdlog::level::warn, "bad datagrams"));
  EXPECT_EQ(log.text(), "");
  now += std::chrono::seconds(1);
  EXPECT_TRUE(limiter.admit_line("10.0.0.9", spdlog::level::warn, "bad datagrams"));
  EXPECT_EQ(log.text(), "... and 2 more bad datagrams from 10.0.0.9 in the last second\n");
  // A line the logger would not write is not counted against the source.
  utility::logging::set_log_level(utility::logging::LogLevel::ERROR);
  now += std::chrono::seconds(1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.admit_line("10.0.0.9", spdlog::level::warn, "bad datagrams"));
  utility::logging::set_log_level(utility::logging::LogLevel::TRACE);
  EXPECT_TRUE(limiter.admit_line("10.0.0.9", spdlog::level::warn, "bad datagrams"));
  EXPECT_EQ(log.count("more"), 1);
  // A source heard again long after its flood: the count says when.
  log.clear();
  EXPECT_FALSE(limiter.admit_line("10.0.0.9", spdlog::level::warn, "bad datagrams"));
  now += std::chrono::hours(1);
  EXPECT_TRUE(limiter.admit_line("10.0.0.9", spdlog::level::warn, "bad datagrams"));
  EXPECT_EQ(log.text(), "... and 1 more bad datagrams from 10.0.0.9 in one second, 3600 s ago\n");
}
