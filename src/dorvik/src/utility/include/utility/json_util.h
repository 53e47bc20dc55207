#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "utility/log_text.h"

// Parses text into out; false (and an error line) when it is not JSON.
bool string_to_json(const std::string& text, Json::Value& out);

// Parses text into out with comments dropped and logs nothing; false with the reader's message
// in errors when it is not JSON (also when it nests deeper than kJsonNestingLimit).
bool parse_json_text(const std::string& text, Json::Value& out, std::string& errors);

// The deepest nesting the readers accept, counted as json_nesting_depth counts it.
inline constexpr std::size_t kJsonNestingLimit = 1000;

// How deeply the value nests: 1 for a number, text or empty container, one more per container
// around the deepest of them ({"a": [1]} is 3). Counting stops past stop_after, so a caller that
// only asks whether a bound is kept does not walk further than that.
std::size_t json_nesting_depth(const Json::Value& value, std::size_t stop_after = kJsonNestingLimit + 1);

// Text of a copy of the document with every secret member's value shown as "********".
std::string to_masked_string(const Json::Value& value, bool pretty);

// Replaces, in place, the values of members whose name contains "encryption", "key", "password"
// or "token", in any mix of cases ("Password", "ENCRYPTION_KEY"): a peer chooses the names it
// sends. Containers are never replaced; their members are tested instead.
void mask_secrets(Json::Value& value);

// True when a member of that name holds a secret (the words above, in any case).
bool is_secret_member_name(std::string_view name);

// Best-effort masking of text that may not be valid JSON (a failed parse, a raw answer):
// every scalar after a secret-named key is replaced, then the result is cut to max_bytes.
std::string mask_secrets_in_text(std::string_view text, std::size_t max_bytes);
