#pragma once

// Bytes as tests compare and show them: a file's whole content, and hex for a failure message.

#include <fstream>
#include <sstream>
#include <string>

namespace ostrel_test {

// The whole content of path; empty when it cannot be read (a missing file compares as empty).
inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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
