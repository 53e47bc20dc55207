#pragma once

// JSON text of a test read into a value. Header-only: it needs the library's JSON reader, which
// ostrel_test_support does not link.

#include <gtest/gtest.h>

#include <string>

#include "json_conv.h"

namespace ostrel_test {

// The value text holds; null when it does not parse (for text from a peer or a driver, whose
// checks look at the value).
inline Json::Value parse(const std::string& text) { return json::parse(text).value_or(Json::Value()); }

// The value of text the test wrote itself, which must parse: a failed expectation otherwise.
inline Json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json::Value());
}

}  // namespace ostrel_test
