#include "json_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "support/host_log_scope.h"
#include "support/json_text.h"
#include "utility/json_util.h"
#include "utility/logging.h"

namespace {

// The library's log lines, collected for the failed-parse checks.
class LogCapture {
 public:
  // The registered callback keeps this, so the capture has to stay at one address for as long as
  // it is registered.
  LogCapture() {
    utility::logging::register_logger(
        [this](const std::string& line) {
          // Pairs with the lock in take(): a line logged from another thread cannot be appended
          // while the vector is being swapped out.
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        },
        [] {});
  }
  // Hands over the lines gathered since the previous call and leaves the list empty, so a loop
  // that calls it once per input counts that input's lines alone.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Last: taken before the registration, undone before the lines go.
  ostrel_test::HostLogScope scope_;
};

using ostrel_test::parsed;

}  // namespace

// The reader is more lenient than strict JSON: comments, a comma before a closing bracket, a
// leading byte order mark and text after the value all pass. The compact output shows what was
// kept, so {"a": 1, "a": 2} has to come back with one member.
TEST(JsonParse, AcceptsWhatTheReaderAllows) {
  struct Case {
    std::string text;
    std::string compact;  // json::to_string(parse(text), false)
  };
  const Case cases[] = {
      {"{\"a\": 1, // a comment\n \"b\": 2,}", "{\"a\":1,\"b\":2}"},
      {"/* lead */ [1, 2, ]", "[1,2]"},
      {"5", "5"},
      {"\"text\"", "\"text\""},
      {"null", "null"},
      {"{\"a\": 1, \"a\": 2}", "{\"a\":2}"},  // the last duplicate wins
      {"{\"a\": 1} trailing", "{\"a\":1}"},   // text after the value is ignored
      {"\xEF\xBB\xBF{\"a\": true}", "{\"a\":true}"},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(json::to_string(*value, false), c.compact) << c.text;
    Json::Value out;
    EXPECT_TRUE(string_to_json(c.text, out)) << c.text;
    EXPECT_EQ(out, *value);
  }
}

// Failure is an empty result or false, not an exception, even for 5000 opening brackets that nest
// very deep and never close.
TEST(JsonParse, InvalidTextGivesEmptyAndOneErrorLine) {
  LogCapture log;
  const std::string invalid[] = {"", "{\"a\": 1", "[1, 2", "{\"a\" 1}", "nul", std::string(5000, '[')};
  for (const auto& text : invalid) {
    EXPECT_FALSE(json::parse(text).has_value()) << text.substr(0, 40);
    Json::Value out = 7;
    EXPECT_FALSE(string_to_json(text, out)) << text.substr(0, 40);
    const auto lines = log.take();
    // Two lines because the text was parsed twice, once by each entry point. The assertion stops
    // the test here, as lines[0] is read next.
    ASSERT_EQ(lines.size(), 2u) << text.substr(0, 40);
    // One line each: the reader's message first, then the input after an escaped line break.
    const auto& line = lines[0];
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const auto head = line.find("Failed to parse json: ");
    ASSERT_NE(head, std::string::npos) << line;
    // Leaves out the 5000 brackets: the tail check needs the whole input in the line, and long
    // input may be cut.
    if (text.size() < 100) {
      // A backslash and the letter n, not a real line break. For the input nul the tail is five
      // characters long.
      const std::string tail = "\\n" + text;
      // 22 is the length of "Failed to parse json: ". With nul the line must be longer than head +
      // 27, so at least one character of reader message stands between prefix and tail.
      ASSERT_GT(line.size(), head + 22 + tail.size()) << "no reader message: " << line;
      EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    }
  }
}

// The nesting bound that stores check what they write against is the one the reader applies.
TEST(JsonParse, NestingDepthCountsAsTheReaderLimitsIt) {
  EXPECT_EQ(json_nesting_depth(*json::parse("5")), 1u);
  EXPECT_EQ(json_nesting_depth(*json::parse("[]")), 1u);
  EXPECT_EQ(json_nesting_depth(*json::parse(R"({"a": [1]})")), 3u);
  EXPECT_EQ(json_nesting_depth(*json::parse(R"({"a": [], "b": {"c": {"d": null}}, "e": 1})")), 4u);
  const auto nested = [](std::size_t containers, const std::string& inner) {
    return std::string(containers, '[') + inner + std::string(containers, ']');
  };
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const Case cases[] = {
      {nested(kJsonNestingLimit, ""), kJsonNestingLimit},
      {nested(kJsonNestingLimit - 1, "1"), kJsonNestingLimit},
      {"{\"a\":" + nested(kJsonNestingLimit - 2, "\"x\"") + "}", kJsonNestingLimit},
      {nested(kJsonNestingLimit + 1, ""), kJsonNestingLimit + 1},
      {nested(kJsonNestingLimit, "1"), kJsonNestingLimit + 1},
      {"{\"a\":" + nested(kJsonNestingLimit - 1, "\"x\"") + "}", kJsonNestingLimit + 1},
  };
  for (const auto& c : cases) {
    Json::Value value;
    std::string errors;
    const bool read = parse_json_text(c.text, value, errors);
    EXPECT_EQ(read, c.depth <= kJsonNestingLimit) << c.depth << ": " << errors;
    if (!read) continue;
    EXPECT_EQ(json_nesting_depth(value), c.depth);
    // Counting stops past the bound asked about, and still tells that it was passed.
    EXPECT_EQ(json_nesting_depth(value, 17), 17u);
    EXPECT_EQ(json_nesting_depth(value, 2000), c.depth);
  }
}

// The null value turns into an object at the first named access, and its member "a" into an array
// at the first append. "b" is set first but written second, because members are kept sorted by
// name.
TEST(JsonWrite, CompactAndPretty) {
  Json::Value value;
  value["b"] = 1;
  value["a"].append(1);
  value["a"].append("x");
  EXPECT_EQ(json::to_string(value, false), "{\"a\":[1,\"x\"],\"b\":1}");
  EXPECT_EQ(json::to_string(value, true), "{\n\t\"a\" : \n\t[\n\t\t1,\n\t\t\"x\"\n\t],\n\t\"b\" : 1\n}");
  EXPECT_EQ(json::to_string(Json::Value(), false), "null");
}

// Reals come out as the shortest text that reads back as the same number; everything else, and
// a document without reals, as the JSON library writes it.
TEST(JsonWrite, RealsAsTheShortestTextThatReadsBack) {
  const struct {
    double number;
    const char* text;
  } cases[] = {
      {72.2, "72.2"},
      {0.1, "0.1"},
      {-60.5, "-60.5"},
      {65.0, "65.0"},  // still written as a real
      {-0.0, "-0.0"},
      {1e20, "1e+20"},
      {1.0 / 3.0, "0.3333333333333333"},    // 16 digits
      {0.1 + 0.2, "0.30000000000000004"},  // 17 digits
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "1e+9999"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(Json::Value(c.number), false), c.text) << c.text;
    // Infinity and NaN are checked as written text only: NaN is not equal even to itself, and its
    // text reads back as null.
    if (!std::isfinite(c.number)) continue;
    const auto back = json::parse(c.text);
    ASSERT_TRUE(back) << c.text;
    // Minus zero equals plus zero in this comparison, so its sign is covered by the text check
    // above alone.
    EXPECT_EQ(back->asDouble(), c.number) << c.text;
  }

  // Inside a document: names and strings escaped as before, members in order, no blanks.
  Json::Value document;
  document["tx_mhz"] = 72.2;
  document["values"].append(1);
  document["values"].append(2.5);
  document["values"].append(Json::Value(Json::objectValue));
  document["values"].append(Json::Value(Json::arrayValue));
  // Index 2 is the empty object appended after 1 and 2.5, so this real sits two containers deep.
  document["values"][2]["SNR"] = -35.25;
  // The explicit length 3 keeps the NUL and the b; without it the string would end after the a.
  document["name \"\xC3\xA9\n"] = std::string("a\0b", 3);
  document["empty"] = Json::Value(Json::objectValue);
  EXPECT_EQ(json::to_string(document, false),
            R"({"empty":{},"name \"\u00e9\n":"a\u0000b","tx_mhz":72.2,"values":[1,2.5,{"SNR":-35.25},[]]})");
  EXPECT_EQ(*json::parse(json::to_string(document, false)), document);
  // Pretty text is the library's own.
  EXPECT_EQ(json::to_string(Json::Value(0.1), true), "0.10000000000000001");
}

TEST(JsonMasking, SecretMembersAnywhereContainersNever) {
  struct Case {
    std::string input;
    std::string masked;
  };
  const Case cases[] = {
      {R"({"aes_encryption": true, "encryption_key": "k1", "password": "p1", "name": "n"})",
       R"({"aes_encryption":"********","encryption_key":"********","name":"n","password":"********"})"},
      {R"({"token": "t1", "request_token": 5, "tokens": null})",
       R"({"request_token":"********","token":"********","tokens":"********"})"},
      // A peer picks the case of the names it sends.
      {R"({"monkey": 1, "keyboard": "x", "Password": "p", "KEY": "k", "Token": "t", "Encryption_Key": "e"})",
       R"({"Encryption_Key":"********","KEY":"********","Password":"********","Token":"********","keyboard":"********","monkey":"********"})"},
      {R"({"PassWord": {"Inner": "i"}, "name": "Key"})", R"({"PassWord":{"Inner":"********"},"name":"Key"})"},
      // Everything inside a secret's value is masked; the container keeps its shape.
      {R"({"key": {"name": "n", "password": "p"}, "keys": ["a", "b"]})",
       R"({"key":{"name":"********","password":"********"},"keys":["********","********"]})"},
      {R"({"encryption_key": ["k1"], "security_key": {"value": "s", "more": [1, {"x": null}]}, "n": [1]})",
       R"({"encryption_key":["********"],"n":[1],"security_key":{"more":["********",{"x":"********"}],"value":"********"}})"},
      {R"([{"a": [{"password": "p", "x": 1}]}, "password", 3])",
       R"([{"a":[{"password":"********","x":1}]},"password",3])"},
      {R"({"key": {}, "password": []})", R"({"key":{},"password":[]})"},
      {R"("password")", R"("password")"},
  };
  for (const auto& c : cases) {
    const Json::Value original = parsed(c.input);
    Json::Value in_place = original;
    mask_secrets(in_place);
    EXPECT_EQ(json::to_string(in_place, false), c.masked) << c.input;
    EXPECT_EQ(to_masked_string(original, false), c.masked) << c.input;
  }
  // The caller's document keeps its secrets.
  Json::Value settings = parsed(R"({"password": "p1", "inner": {"key": "k1"}})");
  const Json::Value before = settings;
  (void)to_masked_string(settings, false);
  EXPECT_EQ(settings, before);
}

// A failed parse shows its input, but never a secret in it, and never more than a few KB.
TEST(JsonMasking, NoSecretValueInAnyFailedParseLine) {
  LogCapture log;
  const std::string secret = "s3cr3tvalue";
  const std::string number_secret = "918273645";
  const std::string inputs[] = {
      "{\"password\": \"" + secret + "\"",
      "{\"password\": \"" + secret,
      "{\"token\": \"" + secret + "\" \"x\": 1}",
      "{\"name\": \"n\", \"encryption_key\": " + secret + "}",
      "[{\"a\": {\"api_key\": \"" + secret + "\"}}, ",
      "{\"password\": \"ab\\\"" + secret + "\", ",
      "{\"password\"\n :\n \"" + secret + "\",]",
      "{\"password\" /* c */ : \"" + secret + "\",]",
      "{\"password\": /* c */ \"" + secret + "\",]",
      "{\"password\" \"" + secret + "\"}",
      "{'password': '" + secret + "'}",
      "{password: \"" + secret + "\"}",
      "{\"pass\\u0077ord\": \"" + secret + "\",]",
      "{\"encryption_key\": [\"" + secret + "\"], ",
      "{\"security_key\": {\"value\": [" + number_secret + ", \"" + secret + "\"]} x",
      "{\"key\": " + number_secret + "e}",
      "{\"key\": " + number_secret + ".5e}",
      "{\"password\": \"" + std::string(10000, 'x') + secret + "\"",
      "{\"name\": \"" + std::string(100000, 'n') + "\", \"password\": \"" + secret + "\"",
  };
  for (const auto& text : inputs) {
    EXPECT_FALSE(json::parse(text).has_value());
    const auto lines = log.take();
    ASSERT_FALSE(lines.empty()) << text.substr(0, 60);
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line.substr(0, 300);
      EXPECT_EQ(line.find(number_secret), std::string::npos) << line.substr(0, 300);
      EXPECT_LT(line.size(), 8192u) << text.substr(0, 60);
    }
  }
  // Secret names in any case are masked; other values stay readable for diagnosis.
  EXPECT_FALSE(json::parse("{\"PASSWORD\": \"" + secret + "\", \"Encryption_Key\": \"" + secret +
                           "\", \"name\": \"shown\"")
                   .has_value());
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"shown\""), std::string::npos) << lines[0];
}

// Here the text itself is edited, so blanks, comments and broken syntax survive around the masks.
// Each value under a secret name is replaced by a double-quoted mask, even if it was bare,
// single-quoted or unclosed. In the 12-byte row the cut falls after "ab, and the suffix gives the
// full 22 bytes.
TEST(JsonMasking, TextMaskingKeepsEverythingElse) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string masked;
  };
  const Case cases[] = {
      {R"({"password": "p", "name": "n", "n2": 5})", 4096,
       R"({"password": "********", "name": "n", "n2": 5})"},
      {R"({"key": {"x": 1, "token": 7}, "keys": ["a"]})", 4096,
       R"({"key": {"x": "********", "token": "********"}, "keys": ["********"]})"},
      {R"({"security_key": {"value": "s", "more": [1, {"x": null}]}, "name": ["n", 2]})", 4096,
       R"({"security_key": {"value": "********", "more": ["********", {"x": "********"}]}, "name": ["n", 2]})"},
      {R"({"encryption_key" /* c */ : ['k1', k2 "k3"], "n": 1})", 4096,
       R"({"encryption_key" /* c */ : ["********", "********" "********"], "n": 1})"},
      {R"({"keys": [["a"], "b"], "after": "shown"})", 4096,
       R"({"keys": [["********"], "********"], "after": "shown"})"},
      {R"({"keys": ["a", "unclosed)", 4096, R"({"keys": ["********", "********")"},
      {R"(["password", "x"])", 4096, R"(["password", "x"])"},  // a value named like a secret is no key
      {R"({"a": "monkey", "b": 1})", 4096, R"({"a": "monkey", "b": 1})"},
      {R"({"password": "p" // note
})",
       4096, R"({"password": "********" // note
})"},
      // Apostrophes of words, and a quote nothing closes, hide no secret after them.
      {R"(error: can't parse {"password": "s3cret"})", 4096, R"(error: can't parse {"password": "********"})"},
      {R"(don't, can't: {"password": "s3cret"})", 4096, R"(don't, can't: {"password": "********"})"},
      {R"(at ' {"token": 5})", 4096, R"(at ' {"token": "********"})"},
      {R"({'password': 'p'})", 4096, R"({'password': "********"})"},
      {"{\"name\": \"abcdefghij\"}", 12, "{\"name\": \"ab...(22 bytes)"},
      {"", 16, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets_in_text(c.text, c.max_bytes), c.masked) << c.text;
}
