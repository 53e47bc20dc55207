#pragma once

// Bytes as tests compare and show them: a file's whole content, its non-empty lines, and hex for a
// failure message.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel_test {

// The whole content of path; empty when it cannot be read (a missing file compares as empty).
inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The non-empty lines of text (captured log lines, a peer's output).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

inline std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

}  // namespace ostrel_test
