// The registry: the ten type names exactly, templates handed out unchanged, unknown names
// refused, and creation of every type whose driver is part of the build.
#include "driver_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "driver_templates.h"
#include "json_conv.h"
#include "support/test_env.h"

namespace {

const std::vector<std::string> kTypes{"DoodleLabs", "Generic", "Herelink",    "Microhard", "PsMpu5",
                                      "Silvus",     "Siyi",    "TrellisWare", "USB-C",     "WIFI"};
const std::vector<std::string> kAddressWatching{"Generic", "Herelink", "USB-C", "WIFI"};

const driver_templates::DriverTemplates& templates_of(const std::string& type) {
  for (const driver_templates::DriverTemplates* templates : driver_templates::all())
    if (templates->type_name == type) return *templates;
  throw std::logic_error("no templates for " + type);
}

TEST(DriverFactory, SupportsExactlyTheTenTypes) {
  std::vector<std::string> types = dorvik::DriverFactory::supported_types();
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, kTypes);
}

TEST(DriverFactory, HandsOutEachTypesTemplatesUnchanged) {
  for (const std::string& type : kTypes) {
    SCOPED_TRACE(type);
    const std::string defaults = dorvik::DriverFactory::get_default_settings(type);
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
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), '[');
  EXPECT_EQ(all.back(), ']');
  const std::optional<Json::Value> parsed = json::parse(all);
  ASSERT_TRUE(parsed && parsed->isArray());
  std::set<std::string> types;
  for (const Json::Value& defaults : *parsed) types.insert(defaults["type"].asString());
  EXPECT_EQ(parsed->size(), 10u);
  EXPECT_EQ(types, std::set<std::string>(kTypes.begin(), kTypes.end()));
}

TEST(DriverFactory, UnknownOrWronglyCasedNamesThrowOutOfRange) {
  dorvik::DriverFactory factory;
  for (const std::string type : {"wifi", "Wifi", "generic", "USB_C", "usb-c", "Doodlelabs", "", "Generic "}) {
    SCOPED_TRACE("[" + type + "]");
    EXPECT_THROW(factory.create(type), std::out_of_range);
    EXPECT_THROW(dorvik::DriverFactory::get_default_settings(type), std::out_of_range);
    EXPECT_THROW(dorvik::DriverFactory::get_static_settings(type), std::out_of_range);
  }
}

TEST(DriverFactory, CreatesEveryBuiltTypeAndRefusesTheOthersClearly) {
  // Radio drivers may bind their fixed ports when constructed.
  OSTREL_REQUIRE_NETNS();
  dorvik::DriverFactory factory;
  for (const std::string& type : kTypes) {
    SCOPED_TRACE(type);
    const bool address_watching =
        std::find(kAddressWatching.begin(), kAddressWatching.end(), type) != kAddressWatching.end();
    std::unique_ptr<ConnectionDriver> driver;
    try {
      driver = factory.create(type);
    } catch (const std::runtime_error& e) {
      // A listed type whose driver is not built yet says so.
      EXPECT_FALSE(address_watching);
      EXPECT_NE(std::string(e.what()).find(type), std::string::npos) << e.what();
      continue;
    }
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->get_type(), type);
    EXPECT_EQ(driver->get_defaults(), *json::parse(templates_of(type).defaults_template));
    EXPECT_EQ(driver->status(), 0);
    if (address_watching) {
      EXPECT_FALSE(driver->is_radio());
    }
  }
}

TEST(DriverFactory, EachCreateGivesANewDriver) {
  dorvik::DriverFactory factory;
  std::unique_ptr<ConnectionDriver> first = factory.create("Generic");
  std::unique_ptr<ConnectionDriver> second = factory.create("Generic");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
}

}  // namespace
