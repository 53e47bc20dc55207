#include "json_conv.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <sstream>

#include "utility/json_util.h"
#include "utility/log.h"

namespace {

// Failed-parse lines show the input, but never its secrets and never more than a few KB.
constexpr std::size_t kMaxLoggedInput = 4096;

// The reader quotes a malformed number in its message ("'123e' is not a number."); a number
// that the masking took out of the input (a secret's value) is taken out of the message too.
std::string masked_reader_errors(std::string errors, const std::string& masked_input) {
  static const std::string kNotANumber = "' is not a number.";
  std::size_t from = 0;
  for (;;) {
    const auto close = errors.find(kNotANumber, from);
    if (close == std::string::npos) break;
    const auto open = errors.rfind('\'', close == 0 ? 0 : close - 1);
    if (open == std::string::npos || open >= close) break;
    const std::string token = errors.substr(open + 1, close - open - 1);
    if (masked_input.find(token) == std::string::npos) {
      errors.replace(open + 1, token.size(), "********");
      from = open + 1 + 8 + kNotANumber.size();
    } else {
      from = close + kNotANumber.size();
    }
  }
  return cut_for_log(errors, kMaxLoggedInput);
}

bool read_json(const std::string& text, Json::Value& root) {
  std::string errors;
  const bool ok = parse_json_text(text, root, errors);
  if (!ok) {
    const auto masked_input = mask_secrets_in_text(text, kMaxLoggedInput);
    LOG_ERROR("Failed to parse json: {}\n{}", masked_reader_errors(errors, masked_input), masked_input);
  }
  return ok;
}

}  // namespace

namespace json {

std::optional<Json::Value> parse(const std::string& text) {
  Json::Value root;
  if (!read_json(text, root)) return std::nullopt;
  return root;
}

namespace {

std::unique_ptr<Json::StreamWriter> make_writer(bool pretty) {
  Json::StreamWriterBuilder builder;
  if (!pretty) {
    builder["commentStyle"] = "None";
    builder["indentation"] = "";
  }
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

}  // namespace

std::string to_string(const Json::Value& value, bool pretty) {
  // Making a writer (its settings are themselves a JSON document) costs more than writing a
  // small message; each thread keeps one of each kind. A writer holds no state between writes.
  thread_local const std::unique_ptr<Json::StreamWriter> compact_writer = make_writer(false);
  thread_local const std::unique_ptr<Json::StreamWriter> pretty_writer = make_writer(true);
  std::ostringstream out;
  (pretty ? pretty_writer : compact_writer)->write(value, &out);
  return out.str();
}

}  // namespace json

bool parse_json_text(const std::string& text, Json::Value& out, std::string& errors) {
  // Making a reader (its settings are themselves a JSON document) costs more than reading a
  // small message; each thread keeps one, and every parse starts it afresh.
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  errors.clear();
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception& e) {
    errors = e.what();
    return false;
  }
}

bool string_to_json(const std::string& text, Json::Value& out) {
  Json::Value root;
  if (!read_json(text, root)) return false;
  out = std::move(root);
  return true;
}
