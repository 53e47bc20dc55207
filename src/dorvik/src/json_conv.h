#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "utility/export.h"

namespace json {

// Parses JSON text; comments and trailing commas are accepted. Empty when the text is not JSON.
OSTREL_API std::optional<Json::Value> parse(const std::string& text);

// Writes a document; compact (one line, no comments) unless pretty. In the compact form every
// real is the shortest text that reads back as the same number (72.2, not 72.200000000000003).
OSTREL_API std::string to_string(const Json::Value& value, bool pretty);

}  // namespace json
