#include "json_conv.h"

#include <json/reader.h>
#include <json/writer.h>

#include <sstream>

#include "utility/json_util.h"
#include "utility/log.h"

namespace {

// Failed-parse lines show the input, but never its secrets and never more than a few KB.
constexpr std::size_t kMaxLoggedInput = 4096;

bool read_json(const std::string& text, Json::Value& root) {
  std::istringstream stream(text);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::string errors;
  bool ok = false;
  try {
    ok = Json::parseFromStream(builder, stream, &root, &errors);
  } catch (const std::exception& e) {
    errors = e.what();
    ok = false;
  }
  if (!ok) LOG_ERROR("Failed to parse json: {}\n{}", errors, mask_secrets_in_text(text, kMaxLoggedInput));
  return ok;
}

}  // namespace

namespace json {

std::optional<Json::Value> parse(const std::string& text) {
  Json::Value root;
  if (!read_json(text, root)) return std::nullopt;
  return root;
}

std::string to_string(const Json::Value& value, bool pretty) {
  Json::StreamWriterBuilder builder;
  if (!pretty) {
    builder["commentStyle"] = "None";
    builder["indentation"] = "";
  }
  return Json::writeString(builder, value);
}

}  // namespace json

bool string_to_json(const std::string& text, Json::Value& out) {
  Json::Value root;
  if (!read_json(text, root)) return false;
  out = std::move(root);
  return true;
}
