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

TEST(LogText, SoundNamesAreShortValidUtf8WithoutControlCharacters) {
  std::string two_byte;
  while (two_byte.size() < 128) two_byte += "\xC3\xA9";  // é
  std::string four_byte;
  while (four_byte.size() < 128) four_byte += "\xF0\x9F\x98\x80";  // U+1F600
  struct Case {
    const char* what;
    std::string name;
    bool sound;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"1 byte", "v", true},
      {"128 bytes", std::string(128, 'v'), true},
      {"129 bytes", std::string(129, 'v'), false},
      {"60 KB", std::string(60 * 1024, 'v'), false},
      {"plain text with blanks and punctuation", "Vehicle 7 (north) - #2/3", true},
      {"NUL", std::string("veh\0x", 5), false},
      {"BEL", "veh\x07", false},
      {"newline", "veh\nx", false},
      {"CR", "veh\rx", false},
      {"tab", "veh\tx", false},
      {"ESC", "veh\x1B[31m", false},
      {"unit separator, the last C0", "veh\x1F", false},
      {"DEL", "veh\x7F", false},
      {"C1: U+0080", "veh\xC2\x80", false},
      {"C1: NEL", "veh\xC2\x85", false},
      {"C1: U+009F", "veh\xC2\x9F", false},
      {"U+00A0, just after C1, inside the name",
       "veh\xC2\xA0"
       "1",
       true},
      // Format characters: the name would look like another, or turn a log line around.
      {"zero-width space U+200B", "veh1\xE2\x80\x8B", false},
      {"right-to-left mark U+200F", "ve\xE2\x80\x8Fh1", false},
      {"left-to-right embedding U+202A", "\xE2\x80\xAAveh1", false},
      {"right-to-left override U+202E",
       "veh\xE2\x80\xAE"
       "1",
       false},
      {"word joiner U+2060",
       "veh\xE2\x81\xA0"
       "1",
       false},
      {"invisible plus U+2064",
       "veh\xE2\x81\xA4"
       "1",
       false},
      {"left-to-right isolate U+2066",
       "veh\xE2\x81\xA6"
       "1",
       false},
      {"pop directional isolate U+2069",
       "veh\xE2\x81\xA9"
       "1",
       false},
      {"byte order mark U+FEFF", "\xEF\xBB\xBFveh1", false},
      {"U+2065, between the isolates and the joiners, unassigned",
       "veh\xE2\x81\xA5"
       "1",
       true},
      {"U+2010 hyphen, just after the marks",
       "veh\xE2\x80\x90"
       "1",
       true},
      {"line separator U+2028",
       "veh\xE2\x80\xA8"
       "1",
       false},
      {"paragraph separator U+2029",
       "veh\xE2\x80\xA9"
       "1",
       false},
      // White space: blank names, and names that differ from another by white space at an end.
      {"one blank", " ", false},
      {"three blanks", "   ", false},
      {"leading blank", " veh1", false},
      {"trailing blank", "veh1 ", false},
      {"trailing no-break space", "veh1\xC2\xA0", false},
      {"leading ideographic space U+3000", "\xE3\x80\x80veh1", false},
      {"trailing em space U+2003", "veh1\xE2\x80\x83", false},
      {"only thin spaces U+2009", "\xE2\x80\x89\xE2\x80\x89", false},
      {"blanks inside", "veh  1", true},
      {"invalid byte", "veh\xFF", false},
      {"lone continuation byte", "veh\x80", false},
      {"overlong '/'", "veh\xC0\xAF", false},
      {"overlong, three bytes", "veh\xE0\x80\xAF", false},
      {"surrogate", "veh\xED\xA0\x80", false},
      {"past U+10FFFF", "veh\xF4\x90\x80\x80", false},
      {"sequence cut at the end", "veh\xE2\x82", false},
      {"sequence broken by ASCII", "veh\xE2\x82x", false},
      {"128 bytes of two-byte characters", two_byte, true},
      {"128 bytes of four-byte characters", four_byte, true},
      {"129 bytes ending in a two-byte character", std::string(127, 'v') + "\xC3\xA9", false},
      {"128 bytes whose last character is cut", std::string(127, 'v') + "\xC3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sound_name(c.name), c.sound) << c.what;
  EXPECT_TRUE(is_sound_name(std::string(129, 'v'), 129));
}
