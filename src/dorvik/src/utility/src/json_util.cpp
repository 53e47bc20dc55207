#include "utility/json_util.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "json_conv.h"

namespace {
constexpr const char* kMask = "********";
constexpr std::array<std::string_view, 4> kSecretWords{"encryption", "key", "password", "token"};
}  // namespace

bool is_secret_member_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto word : kSecretWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::size_t json_nesting_depth(const Json::Value& value, std::size_t stop_after) {
  if (!(value.isArray() || value.isObject()) || value.empty() || stop_after <= 1) return 1;
  std::size_t deepest = 0;
  for (const auto& inner : value) {
    deepest = std::max(deepest, json_nesting_depth(inner, stop_after - 1));
    if (deepest + 1 >= stop_after) break;
  }
  return deepest + 1;
}

namespace {
// Every scalar inside a secret's value is masked; arrays stay arrays, objects keep their names.
void mask_all(Json::Value& value) {
  if (value.isArray() || value.isObject()) {
    for (auto& inner : value) mask_all(inner);
    return;
  }
  value = kMask;
}
}  // namespace

void mask_secrets(Json::Value& value) {
  if (value.isArray()) {
    for (auto& element : value) mask_secrets(element);
    return;
  }
  if (!value.isObject()) return;
  for (const auto& name : value.getMemberNames()) {
    Json::Value& member = value[name];
    if (is_secret_member_name(name))
      mask_all(member);
    else if (member.isObject() || member.isArray())
      mask_secrets(member);
  }
}

std::string to_masked_string(const Json::Value& value, bool pretty) {
  Json::Value copy = value;
  mask_secrets(copy);
  return json::to_string(copy, pretty);
}

namespace {

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_word_char(char c) {
  return !is_blank(c) && c != ',' && c != ':' && c != '{' && c != '}' && c != '[' && c != ']' && c != '"' &&
         c != '\'' && c != '/';
}

bool starts_comment(std::string_view text, std::size_t i) {
  return i + 1 < text.size() && text[i] == '/' && (text[i + 1] == '/' || text[i + 1] == '*');
}

// Index past blanks and comments from i.
std::size_t skip_filler(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  for (;;) {
    while (i < n && is_blank(text[i])) ++i;
    if (!starts_comment(text, i)) return i;
    if (text[i + 1] == '/') {
      const auto end = text.find('\n', i);
      i = end == std::string_view::npos ? n : end;
    } else {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    }
  }
}

// Index past a quoted text (double or single quotes) starting at i; the end when unterminated.
std::size_t string_end(std::string_view text, std::size_t i) {
  const char quote = text[i];
  std::size_t j = i + 1;
  while (j < text.size() && text[j] != quote) j += (text[j] == '\\') ? 2 : 1;
  return std::min(j + 1, text.size());
}

// Whether text[i] is a quote that no later quote of its kind closes.
bool is_unterminated_quote(std::string_view text, std::size_t i) {
  if (text[i] != '"' && text[i] != '\'') return false;
  std::size_t j = i + 1;
  while (j < text.size() && text[j] != text[i]) j += (text[j] == '\\') ? 2 : 1;
  return j >= text.size();
}

std::size_t word_end(std::string_view text, std::size_t i) {
  std::size_t j = i;
  while (j < text.size() && is_word_char(text[j])) ++j;
  return std::max(j, i + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The member name a key token stands for: quotes removed, escapes of ASCII characters decoded
// (so that "pass\u0077ord" is seen as what it is).
std::string key_name(std::string_view token) {
  if (!token.empty() && (token.front() == '"' || token.front() == '\'')) {
    token.remove_prefix(1);
    if (!token.empty() && (token.back() == '"' || token.back() == '\'')) token.remove_suffix(1);
  }
  std::string name;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '\\' || i + 1 >= token.size()) {
      name.push_back(token[i]);
      continue;
    }
    const char escaped = token[++i];
    if (escaped == 'u') {
      int code = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 4 && ok; ++k) {
        const int digit = i + k < token.size() ? hex_value(token[i + k]) : -1;
        ok = digit >= 0;
        code = code * 16 + digit;
      }
      if (ok && code < 0x80) {
        name.push_back(static_cast<char>(code));
        i += 4;
        continue;
      }
    }
    name.push_back(escaped);
  }
  return name;
}

}  // namespace

std::string mask_secrets_in_text(std::string_view text, std::size_t max_bytes) {
  // A small scanner, lenient because the text is usually not valid JSON: quoted texts (either
  // quote) and bare words are tokens; the value after a token naming a secret is replaced by the
  // mask, whatever stands between them (colon or not, blanks, comments). A container that is a
  // secret's value keeps its brackets and member names; every other token inside it is masked.
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 32);
  bool truncated = false;
  auto append = [&](std::string_view piece) {
    const std::size_t room = out.size() < max_bytes ? max_bytes - out.size() : 0;
    if (piece.size() > room) truncated = true;
    out.append(piece.substr(0, room));
  };
  auto token_end = [&](std::size_t j) {
    return (text[j] == '"' || text[j] == '\'') ? string_end(text, j) : word_end(text, j);
  };
  // One entry per open container: whether it is (inside) a secret's value. Unbalanced text just
  // leaves entries behind or pops nothing.
  std::vector<bool> secret_containers;
  bool next_container_secret = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n && !truncated) {
    const char c = text[i];
    const bool in_secret = !secret_containers.empty() && secret_containers.back();
    if (c == '{' || c == '[') {
      secret_containers.push_back(in_secret || next_container_secret);
      next_container_secret = false;
      append(text.substr(i, 1));
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      if (!secret_containers.empty()) secret_containers.pop_back();
      next_container_secret = false;
      append(text.substr(i, 1));
      ++i;
      continue;
    }
    if (!(c == '"' || c == '\'' || is_word_char(c))) {
      std::size_t end = i + 1;
      if (starts_comment(text, i)) end = skip_filler(text, i);
      append(text.substr(i, end - i));
      i = end;
      continue;
    }
    next_container_secret = false;
    if (!in_secret && ((c == '\'' && i > 0 && is_word_char(text[i - 1])) || is_unterminated_quote(text, i))) {
      // An apostrophe inside a word ("can't") or a quote nothing closes opens no text: a secret
      // named after it is still seen.
      append(text.substr(i, 1));
      ++i;
      continue;
    }
    const std::size_t end = token_end(i);
    const std::string_view token = text.substr(i, end - i);
    const std::size_t after = skip_filler(text, end);
    const bool is_name = after < n && text[after] == ':';
    if (in_secret && !is_name) {
      append("\"********\"");
      i = end;
      continue;
    }
    append(token);
    i = end;
    if (in_secret || !is_secret_member_name(key_name(token))) continue;
    std::size_t j = after;
    if (is_name) j = skip_filler(text, j + 1);
    if (j < n && (text[j] == '{' || text[j] == '[')) {
      next_container_secret = true;
      append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (j >= n || !(text[j] == '"' || text[j] == '\'' || is_word_char(text[j]))) continue;
    append(text.substr(i, j - i));
    append("\"********\"");
    i = token_end(j);
  }
  if (truncated || i < n) out.append("...(" + std::to_string(n) + " bytes)");
  return out;
}
