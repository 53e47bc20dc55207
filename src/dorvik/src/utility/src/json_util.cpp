#include "utility/json_util.h"

#include <array>
#include <cctype>

#include "json_conv.h"

namespace {
constexpr const char* kMask = "********";
constexpr std::array<std::string_view, 4> kSecretWords{"encryption", "key", "password", "token"};
}  // namespace

bool is_secret_member_name(std::string_view name) {
  for (auto word : kSecretWords)
    if (name.find(word) != std::string_view::npos) return true;
  return false;
}

void mask_secrets(Json::Value& value) {
  if (value.isArray()) {
    for (auto& element : value) mask_secrets(element);
    return;
  }
  if (!value.isObject()) return;
  for (const auto& name : value.getMemberNames()) {
    Json::Value& member = value[name];
    if (member.isObject() || member.isArray())
      mask_secrets(member);
    else if (is_secret_member_name(name))
      member = kMask;
  }
}

std::string to_masked_string(const Json::Value& value, bool pretty) {
  Json::Value copy = value;
  mask_secrets(copy);
  return json::to_string(copy, pretty);
}

std::string cut_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(text.substr(0, max_bytes)) + "...(" + std::to_string(text.size()) + " bytes)";
}

std::string mask_secrets_in_text(std::string_view text, std::size_t max_bytes) {
  // A small scanner: strings are copied as they are, except that a scalar following a
  // secret-named key ("key": value) is replaced by the mask.
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 16);
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto read_string = [&](std::size_t start) {  // returns index past the closing quote
    std::size_t j = start + 1;
    while (j < n && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
    return std::min(j + 1, n);
  };
  while (i < n && out.size() < max_bytes) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = read_string(i);
    std::string_view literal = text.substr(i, end - i);
    out.append(literal);
    i = end;
    std::size_t j = i;
    while (j < n && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j >= n || text[j] != ':' || !is_secret_member_name(literal)) continue;
    ++j;
    while (j < n && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j < n && (text[j] == '{' || text[j] == '[')) continue;  // containers are scanned, not replaced
    out.append(text.substr(i, j - i));
    std::size_t value_end = j;
    if (j < n && text[j] == '"') {
      value_end = read_string(j);
    } else {
      while (value_end < n && text[value_end] != ',' && text[value_end] != '}' && text[value_end] != ']' &&
             !std::isspace(static_cast<unsigned char>(text[value_end])))
        ++value_end;
    }
    out.append("\"").append(kMask).append("\"");
    i = value_end;
  }
  if (i < n) out.append("...(" + std::to_string(n) + " bytes)");
  return out;
}
