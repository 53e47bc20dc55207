#include "json_conv.h"

#include <json/reader.h>
#include <json/writer.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <sstream>
#include <system_error>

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

// Making a writer (its settings are themselves a JSON document) costs more than writing a small
// message; each thread keeps one of each kind. A writer holds no state between writes.
Json::StreamWriter& compact_writer() {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = make_writer(false);
  return *writer;
}

Json::StreamWriter& pretty_writer() {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = make_writer(true);
  return *writer;
}

bool holds_real(const Json::Value& value) {
  if (value.type() == Json::realValue) return true;
  if (!value.isArray() && !value.isObject()) return false;
  for (const auto& child : value)
    if (holds_real(child)) return true;
  return false;
}

// The shortest of the writer's own forms (15, 16 or 17 significant digits, trailing zeros
// dropped) that reads back as the same double, so 72.2 stays 72.2 and not 72.200000000000003.
// Any decimal of up to 15 digits survives the trip through a double, so a number the radio sent
// with fewer digits comes back as it was sent.
std::string real_text(double number) {
  if (!std::isfinite(number)) return Json::valueToString(number);
  for (unsigned digits = 15; digits < 17; ++digits) {
    const std::string text = Json::valueToString(number, digits, Json::PrecisionType::significantDigits);
    double back = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), back);
    if (read.ec == std::errc() && read.ptr == text.data() + text.size() && back == number) return text;
  }
  return Json::valueToString(number, 17, Json::PrecisionType::significantDigits);
}

// The compact form, written as the compact writer does (no blanks, members in the document's
// order), with every real in its shortest form; strings, names and the other scalars come from
// the writer itself, so their bytes are its own.
void write_compact(const Json::Value& value, std::ostream& out) {
  switch (value.type()) {
    case Json::realValue:
      out << real_text(value.asDouble());
      return;
    case Json::arrayValue: {
      out << '[';
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i > 0) out << ',';
        write_compact(value[i], out);
      }
      out << ']';
      return;
    }
    case Json::objectValue: {
      out << '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out << ',';
        first = false;
        compact_writer().write(Json::Value(it.name()), &out);
        out << ':';
        write_compact(*it, out);
      }
      out << '}';
      return;
    }
    default:
      compact_writer().write(value, &out);
  }
}

}  // namespace

std::string to_string(const Json::Value& value, bool pretty) {
  std::ostringstream out;
  // A document without reals is the writer's own text, byte for byte.
  if (!pretty && holds_real(value))
    write_compact(value, out);
  else
    (pretty ? pretty_writer() : compact_writer()).write(value, &out);
  return out.str();
}

}  // namespace json

bool parse_json_text(const std::string& text, Json::Value& out, std::string& errors) {
  // Making a reader (its settings are themselves a JSON document) costs more than reading a
  // small message; each thread keeps one, and every parse starts it afresh.
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // The library's default, stated: what a store writes is checked against it.
    builder["stackLimit"] = static_cast<Json::UInt>(kJsonNestingLimit);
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
