// What libostrel-core-ground.so exports is its interface to hosts: exactly the allowed names,
// nothing of the library's inside. A new exported class or function extends kAllowedPrefixes.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "support/command.h"

namespace {

const std::string kLibrary = std::string(OSTREL_TEST_BINARY_DIR) + "/libostrel-core-ground.so";

// Exported names start with one of these (after the prefixes in kSpecialPrefixes).
const std::vector<std::string> kAllowedPrefixes = {
    "json::parse(",
    "json::to_string[abi:cxx11](",
    "utility::logging::register_logger(",
    "utility::logging::set_log_level(",
    "ostrel::Client::",
    "ostrel::Client",  // typeinfo and vtable
    "ConnectionDriver::",
    "ConnectionDriver",
    "ConnectionStatus::",
    "ConnectionStatus",
    "dorvik::DriverFactory::",
    "dorvik::DriverFactory",
    "dorvik::DriverManager::",
    "dorvik::DriverManager",
};

// Names that must be exported.
const std::vector<std::string> kRequired = {
    "json::parse(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)",
    "json::to_string[abi:cxx11](Json::Value const&, bool)",
    "utility::logging::register_logger(std::function<void (std::__cxx11::basic_string<char, "
    "std::char_traits<char>, "
    "std::allocator<char> > const&)> const&, std::function<void ()> const&)",
    "utility::logging::set_log_level(std::__cxx11::basic_string<char, std::char_traits<char>, "
    "std::allocator<char> > "
    "const&)",
    "utility::logging::set_log_level(utility::logging::LogLevel const&)",
};

// The library's inside: never part of any exported name, not even as a template argument. Nor
// spdlog or fmt: a host that uses them itself must get its own, never the library's.
const std::vector<std::string> kForbidden = {
    "OstrelMaster",    "Ostrel::",          "Ostrel*",          "net::",          "usm::",
    "utility::detail", "utility::platform", "NetworkInterface", "string_to_json", "mask_secrets",
    "LogFunctionSink", "core_keys",         "spdlog",           "fmt::",          "logging::detail",
};

// Added by the tool chain to every shared library.
const std::vector<std::string> kLinkerSymbols = {"_init", "_fini", "_edata", "_end", "__bss_start"};

const std::vector<std::string> kSpecialPrefixes = {"typeinfo name for ",    "typeinfo for ",
                                                   "vtable for ",           "VTT for ",
                                                   "non-virtual thunk to ", "virtual thunk to "};

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string entity(std::string name) {
  for (const auto& prefix : kSpecialPrefixes)
    if (starts_with(name, prefix)) return name.substr(prefix.size());
  return name;
}

// The demangled names of the library's defined dynamic symbols.
std::vector<std::string> exported_symbols() {
  const auto result = ostrel_test::run_command({"nm", "-D", "--defined-only", kLibrary});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> names;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "<address> <type> <name>"; the name is the rest of the line.
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    const auto at = name.find('@');  // version suffix
    if (at != std::string::npos) name.erase(at);
    names.push_back(demangle(name));
  }
  return names;
}

}  // namespace

TEST(Exports, OnlyTheAllowedInterface) {
  const auto names = exported_symbols();
  ASSERT_FALSE(names.empty()) << "no symbols read from " << kLibrary;
  for (const auto& name : names) {
    if (std::find(kLinkerSymbols.begin(), kLinkerSymbols.end(), name) != kLinkerSymbols.end()) continue;
    const auto own = entity(name);
    const bool allowed =
        std::any_of(kAllowedPrefixes.begin(), kAllowedPrefixes.end(), [&](const std::string& prefix) {
          // A bare class name (typeinfo, vtable) must be the whole name, not the start of a longer one.
          const bool bare = prefix.back() != ':' && prefix.back() != '(';
          return bare ? own == prefix : starts_with(own, prefix);
        });
    EXPECT_TRUE(allowed) << "exported but not allowed: " << name;
    for (const auto& word : kForbidden)
      EXPECT_EQ(name.find(word), std::string::npos) << "internal name exported: " << name;
  }
}

TEST(Exports, RequiredInterfaceIsThere) {
  const auto names = exported_symbols();
  for (const auto& required : kRequired)
    EXPECT_NE(std::find(names.begin(), names.end(), required), names.end()) << "not exported: " << required;
}
