#include "utility/log_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "utility/log.h"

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
