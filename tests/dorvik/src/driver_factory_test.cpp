// The registry: the ten type names exactly, templates handed out unchanged, unknown names
// refused with their name, and a driver of every listed type created.
#include "driver_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "driver_templates.h"
#include "json_conv.h"
#include "support/test_env.h"

namespace {

// The names stand in ascending byte order because the supported-types test sorts the factory's
// list and compares whole vectors. A new name put in the wrong place here fails that test even
// when the factory is right.
const std::vector<std::string> kTypes{"DoodleLabs", "Generic", "Herelink",    "Microhard", "PsMpu5",
                                      "Silvus",     "Siyi",    "TrellisWare", "USB-C",     "WIFI"};
// These types must answer false to is_radio() and the other six in kTypes must answer true. Siyi
// is not listed, so it must report itself as a radio.
const std::vector<std::string> kAddressWatching{"Generic", "Herelink", "USB-C", "WIFI"};

// Searches the registered templates one by one and returns a reference to the registered object,
// not a copy. A type without templates throws, which gtest reports as a failure of the calling
// test.
const driver_templates::DriverTemplates& templates_of(const std::string& type) {
  for (const driver_templates::DriverTemplates* templates : driver_templates::all())
    if (templates->type_name == type) return *templates;
  throw std::logic_error("no templates for " + type);
}

TEST(DriverFactory, SupportsExactlyTheTenTypes) {
  std::vector<std::string> types = dorvik::DriverFactory::supported_types();
  // The factory may list its types in any order, but a missing or repeated name still makes the
  // vectors differ.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, kTypes);
}

TEST(DriverFactory, HandsOutEachTypesTemplatesUnchanged) {
  for (const std::string& type : kTypes) {
    SCOPED_TRACE(type);
    const std::string defaults = dorvik::DriverFactory::get_default_settings(type);
    // Compares the raw text, so a lost comment or changed spacing fails here although the parsed
    // JSON would be equal.
    EXPECT_EQ(defaults, templates_of(type).defaults_template);
    EXPECT_NE(defaults.find("/*"), std::string::npos);  // comments kept
    const std::optional<Json::Value> parsed = json::parse(defaults);
    ASSERT_TRUE(parsed && parsed->isObject());
    EXPECT_EQ((*parsed)["type"].asString(), type);
    EXPECT_EQ(dorvik::DriverFactory::get_static_settings(type), templates_of(type).settings_template);
  }
}

TEST(DriverFactory, AllDefaultSettingsIsAnArrayOfTheTenDefaults) {
  const std::string all = dorvik::DriverFactory::get_all_default_settings();
  // front() and back() are undefined on an empty string, so the test must stop here.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), '[');
  EXPECT_EQ(all.back(), ']');
  const std::optional<Json::Value> parsed = json::parse(all);
  ASSERT_TRUE(parsed && parsed->isArray());
  std::set<std::string> types;
  for (const Json::Value& defaults : *parsed) types.insert(defaults["type"].asString());
  // The set merges repeats, so it alone would accept eleven entries with one type twice.
  EXPECT_EQ(parsed->size(), 10u);
  EXPECT_EQ(types, std::set<std::string>(kTypes.begin(), kTypes.end()));
}

// The refusal names the type the caller asked for.
void expect_unknown_type(const std::function<void()>& call, const std::string& type) {
  try {
    call();
    // Reached only when the call returns. An exception of another type is not caught here and
    // fails the calling test.
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown driver type \"" + type + "\"");
  }
}

TEST(DriverFactory, UnknownOrWronglyCasedNamesThrowOutOfRange) {
  dorvik::DriverFactory factory;
  // Near misses in case, separator, length and trailing space show that the lookup has to be
  // exact.
  for (const std::string type : {"wifi", "Wifi", "generic", "USB_C", "usb-c", "Doodlelabs", "", "Generic "}) {
    SCOPED_TRACE("[" + type + "]");
    expect_unknown_type([&] { factory.create(type); }, type);
    expect_unknown_type([&] { dorvik::DriverFactory::get_default_settings(type); }, type);
    expect_unknown_type([&] { dorvik::DriverFactory::get_static_settings(type); }, type);
  }
}

TEST(DriverFactory, CreatesADriverOfEveryListedType) {
  // Radio drivers may bind their fixed ports when constructed.
  OSTREL_REQUIRE_NETNS();
  dorvik::DriverFactory factory;
  for (const std::string& type : kTypes) {
    SCOPED_TRACE(type);
    std::unique_ptr<ConnectionDriver> driver;
    ASSERT_NO_THROW(driver = factory.create(type));
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->get_type(), type);
    // No init has been called, so the defaults must still equal the parsed template.
    EXPECT_EQ(driver->get_defaults(), *json::parse(templates_of(type).defaults_template));
    EXPECT_EQ(driver->status(), 0);
    const bool address_watching =
        std::find(kAddressWatching.begin(), kAddressWatching.end(), type) != kAddressWatching.end();
    EXPECT_EQ(driver->is_radio(), !address_watching);
  }
}

TEST(DriverFactory, EachCreateGivesANewDriver) {
  dorvik::DriverFactory factory;
  std::unique_ptr<ConnectionDriver> first = factory.create("Generic");
  std::unique_ptr<ConnectionDriver> second = factory.create("Generic");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both drivers are alive at this point, so different addresses prove different objects and not
  // reused memory.
  EXPECT_NE(first.get(), second.get());
}

}  // namespace
