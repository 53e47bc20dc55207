/*
 * Looks up a driver type by name and hands out a new driver or its settings templates. A fixed
 * table pairs each type's templates with a creator function. On first use, registry() turns the
 * table into a map keyed by type name, and the public lookups go through entry(), which throws for
 * an unknown name. Nothing changes the map after it is built.
 */
#include "driver_factory.h"

#include <stdexcept>

#include "driver_creators.h"
#include "driver_templates.h"
#include "generic/generic_driver.h"

namespace dorvik {

namespace {

using Creator = std::unique_ptr<ConnectionDriver> (*)();

// Gives each class a plain function that fits the Creator pointer type.
template <typename T>
std::unique_ptr<ConnectionDriver> create_driver() {
  return ConnectionDriverBase<T>::create();
}

struct Registration {
  // A reference, so the templates must outlive the static table.
  const driver_templates::DriverTemplates& templates;
  Creator create;
};

// The registry table: one line per driver type. The creators of the types whose classes live in
// folders of their own are defined beside those classes (driver_creators.h).
const std::vector<Registration>& registrations() {
  static const std::vector<Registration> table{
      {driver_templates::doodle_labs(), &creators::doodle_labs},
      {driver_templates::generic(), &create_driver<ConnectionDriverGeneric>},
      {driver_templates::herelink(), &create_driver<ConnectionDriverHerelink>},
      {driver_templates::siyi(), &creators::siyi},
      {driver_templates::microhard(), &creators::microhard},
      {driver_templates::silvus(), &creators::silvus},
      {driver_templates::usb_c(), &create_driver<ConnectionDriverUSBC>},
      {driver_templates::wifi(), &create_driver<ConnectionDriverWifi>},
      {driver_templates::ps_mpu5(), &creators::ps_mpu5},
      {driver_templates::trellisware(), &creators::trellisware},
  };
  return table;
}

}  // namespace

// The returned reference stays valid because the map is static and never changed.
const DriverFactory::Entry& DriverFactory::entry(const std::string& type) {
  const auto& entries = registry();
  const auto found = entries.find(type);
  if (found == entries.end()) throw std::out_of_range("Unknown driver type \"" + type + "\"");
  return found->second;
}

const std::unordered_map<std::string, DriverFactory::Entry>& DriverFactory::registry() {
  // The language runs this once, even when several threads make the first call.
  static const std::unordered_map<std::string, Entry> entries = [] {
    std::unordered_map<std::string, Entry> built;
    for (const Registration& registration : registrations()) {
      const driver_templates::DriverTemplates* templates = &registration.templates;
      Entry entry;
      entry.create = registration.create;
      // Captures the pointer by value, so the template is read at each call, while
      // default_settings is copied now.
      entry.static_settings = [templates] { return templates->settings_template; };
      entry.default_settings = templates->defaults_template;
      // emplace keeps the first entry if two share a type name.
      built.emplace(templates->type_name, std::move(entry));
    }
    return built;
  }();
  return entries;
}

std::unique_ptr<ConnectionDriver> DriverFactory::create(const std::string& type) {
  return entry(type).create();
}

std::string DriverFactory::get_default_settings(const std::string& type) {
  return entry(type).default_settings;
}

std::string DriverFactory::get_static_settings(const std::string& type) {
  return entry(type).static_settings();
}

// The order is that of an unordered map, so callers must not rely on it.
std::vector<std::string> DriverFactory::supported_types() {
  std::vector<std::string> types;
  types.reserve(registry().size());
  for (const auto& [type, entry] : registry()) types.push_back(type);
  return types;
}

std::string DriverFactory::get_all_default_settings() {
  std::string joined;
  for (const std::string& type : supported_types()) {
    joined += entry(type).default_settings;
    joined += ",";
  }
  // Drops the last comma: defaults {a} and {b} give [{a},{b}].
  if (!joined.empty()) joined.pop_back();
  return "[" + joined + "]";
}

}  // namespace dorvik
