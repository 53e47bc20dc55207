#pragma once

// Creates drivers by type name and hands out each type's settings and defaults templates.
// The set of types is fixed when the library is built (one registry table in driver_factory.cpp).
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection_driver.h"
#include "utility/export.h"

namespace dorvik {

class OSTREL_API DriverFactory {
 public:
  struct Entry {
    std::function<std::unique_ptr<ConnectionDriver>()> create;
    std::function<std::string()> static_settings;
    std::string default_settings;
  };

  DriverFactory() = default;
  DriverFactory(const DriverFactory&) = default;
  DriverFactory(DriverFactory&&) = default;
  // Stateless: assignment changes nothing.
  DriverFactory& operator=(const DriverFactory&) { return *this; }
  DriverFactory& operator=(DriverFactory&&) noexcept { return *this; }

  // A new driver of that type, not yet initialised. std::out_of_range ("Unknown driver type
  // \"name\"") for a name that is not registered (names are case-sensitive).
  std::unique_ptr<ConnectionDriver> create(const std::string& type);

  // The type's defaults template, comments included; std::out_of_range for an unknown type.
  static std::string get_default_settings(const std::string& type);
  // The type's settings template; std::out_of_range for an unknown type.
  static std::string get_static_settings(const std::string& type);
  // Every registered type name, in the registry's iteration order.
  static std::vector<std::string> supported_types();
  // "[" + every defaults template joined by "," + "]"; "[]" when nothing is registered.
  static std::string get_all_default_settings();

 private:
  // Built on first use; never changed afterwards.
  static const std::unordered_map<std::string, Entry>& registry();
  // The type's entry; std::out_of_range naming the type when it is not registered.
  static const Entry& entry(const std::string& type);
};

}  // namespace dorvik
