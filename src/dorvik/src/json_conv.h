#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "utility/export.h"

namespace json {

// Parses JSON text; comments and trailing commas are accepted. Empty when the text is not JSON.
OSTREL_API std::optional<Json::Value> parse(const std::string& text);

// Writes a document; compact (one line, no comments) unless pretty.
OSTREL_API std::string to_string(const Json::Value& value, bool pretty);

}  // namespace json
