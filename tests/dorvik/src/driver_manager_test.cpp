// The driver manager: ids from 1 never reused, failures that change nothing, taking drivers out,
// and configure_many against its time budget with scripted drivers.
#include "driver_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json_conv.h"

namespace {

using namespace std::chrono_literals;

// A driver whose configure takes a set time and ends with a set result or an exception.
class ScriptedDriver : public ConnectionDriverBase<ScriptedDriver> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;

  // The defaults describe a driver that succeeds at once, so a test sets only the fields it is
  // about and {} is a working script.
  struct Script {
    std::chrono::milliseconds delay{0};
    bool result = true;
    // Wins over result, because configure tests it first.
    bool throws = false;
    std::chrono::seconds reconnect{30};
    bool init_result = true;
  };

  // The counter is borrowed, not owned, and several drivers may share one. A null pointer turns
  // counting off.
  explicit ScriptedDriver(Script script, std::atomic<int>* stops = nullptr) : script(script), stops(stops) {}
  bool is_radio() override { return false; }
  Json::Value pairing_settings() override { return Json::Value(); }
  Json::Value connection_settings() override { return Json::Value(); }
  bool init(const Json::Value& settings) override {
    // The base init runs first and its refusal is final. A scripted refusal therefore comes after
    // the base has accepted the settings.
    return ConnectionDriver::init(settings) && script.init_result;
  }
  void stop() override {
    if (stops != nullptr) ++*stops;
  }
  bool configure(const Json::Value& changes) override {
    // The sleep blocks the calling thread, so several drivers can overlap only if each configure
    // runs on its own thread.
    std::this_thread::sleep_for(script.delay);  // the scripted duration of the radio's work
    // Applied before the scripted exception or false result, so even a failing driver takes its
    // new name. The budget test relies on this when it reads the names back.
    ConnectionDriver::configure(changes);
    if (script.throws) throw std::runtime_error("scripted failure");
    return script.result;
  }
  std::chrono::seconds get_reconnect_timeout() const override { return script.reconnect; }

 private:
  Script script;
  std::atomic<int>* stops;
};
const std::string ScriptedDriver::type_name = "Scripted";
// The smallest templates that parse: an array without entries and, below, an object without
// members.
const std::string ScriptedDriver::settings_template = "[]";
const std::string ScriptedDriver::defaults_template = "{}";

class TestManager : public dorvik::DriverManager {
 public:
  // Hands over a ready-made driver, because "Scripted" is not among the factory's types, and
  // returns the new id. The name "s" differs from the "cfg" sent later, so reading "cfg" proves
  // that configure arrived.
  unsigned add(ScriptedDriver::Script script, std::atomic<int>* stops = nullptr) {
    return add_created_driver(std::make_unique<ScriptedDriver>(script, stops), "Scripted",
                              *json::parse(R"({"name": "s"})"));
  }
};

Json::Value settings_named(const std::string& name) {
  Json::Value settings(Json::objectValue);
  settings["name"] = name;
  settings["ip"] = "tun-nothing";
  return settings;
}

TEST(DriverManager, IdsStartAtOneAndAreNeverReused) {
  dorvik::DriverManager manager;
  EXPECT_EQ(manager.add_driver("Generic", settings_named("a")), 1u);
  EXPECT_EQ(manager.add_driver("Generic", settings_named("b")), 2u);
  // erase returns the number of drivers removed, so repeating it gives 0 and does not throw.
  EXPECT_EQ(manager.erase(1), 1u);
  EXPECT_EQ(manager.erase(1), 0u);
  EXPECT_FALSE(manager.contains(1));
  // Id 1 is free again and only id 2 is held, yet the next id is 3.
  EXPECT_EQ(manager.add_driver("Generic", settings_named("c")), 3u);
  EXPECT_EQ(manager.at(3).name(), "c");
  manager.clear();
  EXPECT_TRUE(manager.ids().empty());
  // Clearing removes the drivers but does not reset the counter, so 4 follows 3.
  EXPECT_EQ(manager.add_driver("Generic", settings_named("d")), 4u);
}

TEST(DriverManager, AFailedAdditionChangesNothingAndConsumesNoId) {
  TestManager manager;
  // The type is refused with the same exception class the factory uses for unknown names, while a
  // refused init gives std::invalid_argument.
  EXPECT_THROW(manager.add_driver("NoSuchType", settings_named("x")), std::out_of_range);
  try {
    manager.add_driver("Generic", *json::parse("[1]"));  // the driver's init refuses it
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Error initializing driver of type: Generic");
  }
  ScriptedDriver::Script refusing;
  refusing.init_result = false;
  // The same refusal must come through the path for ready-made drivers, which shows that this path
  // runs init too.
  EXPECT_THROW(manager.add(refusing), std::invalid_argument);
  EXPECT_TRUE(manager.ids().empty());
  // Three additions have failed by now, and the first success still gets id 1.
  EXPECT_EQ(manager.add_driver("Generic", settings_named("a")), 1u);
}

TEST(DriverManager, UnknownIdsThrowOutOfRange) {
  dorvik::DriverManager manager;
  const Json::Value changes = settings_named("x");
  // at and configure need an existing driver and throw, while contains and erase simply answer for
  // an unknown id.
  EXPECT_THROW(manager.at(7), std::out_of_range);
  EXPECT_THROW(manager.configure(7, changes), std::out_of_range);
  EXPECT_FALSE(manager.contains(7));
  EXPECT_EQ(manager.erase(7), 0u);
}

TEST(DriverManager, ConfigureReachesTheDriver) {
  dorvik::DriverManager manager;
  const unsigned id = manager.add_driver("Generic", settings_named("a"));
  EXPECT_TRUE(manager.configure(id, *json::parse(R"({"name": "renamed"})")));
  EXPECT_EQ(manager.at(id).name(), "renamed");
}

TEST(DriverManager, TakeOutRemovesWithoutDestroying) {
  TestManager manager;
  std::atomic<int> stops{0};
  const unsigned first = manager.add({}, &stops);
  const unsigned second = manager.add({}, &stops);
  manager.stop();
  // Both drivers share the counter, so 2 means each was stopped. They stay in the manager, as the
  // take below shows.
  EXPECT_EQ(stops.load(), 2);

  std::unique_ptr<ConnectionDriver> taken = manager.take(first);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->get_type(), "Scripted");
  EXPECT_FALSE(manager.contains(first));
  // Taking an id that is no longer held gives a null pointer, unlike at, which throws.
  EXPECT_EQ(manager.take(first), nullptr);
  EXPECT_EQ(manager.ids(), std::vector<unsigned>{second});

  std::vector<std::unique_ptr<ConnectionDriver>> all = manager.take_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0], nullptr);
  EXPECT_TRUE(manager.ids().empty());
  // Ids 1 and 2 were used before the manager was emptied, so 3 follows.
  EXPECT_EQ(manager.add({}), 3u);  // the next id is kept
}

TEST(DriverManager, MovingHandsOverDriversAndNextId) {
  TestManager source;
  source.add({});
  source.add({});
  dorvik::DriverManager moved(std::move(source));
  EXPECT_EQ(moved.ids().size(), 2u);
  // The moved-from manager is read on purpose: it must be left empty.
  EXPECT_TRUE(source.ids().empty());

  dorvik::DriverManager target;
  target.add_driver("Generic", settings_named("old"));
  target = std::move(moved);
  EXPECT_EQ(target.ids().size(), 2u);
  // Both managers held an id 1. The Generic driver of the target must give way to the scripted
  // one.
  EXPECT_EQ(target.at(1).get_type(), "Scripted");  // the target's own driver was destroyed
  // The counter comes from the source, which had used 1 and 2. The target's own counter would have
  // given 2.
  EXPECT_EQ(target.add_driver("Generic", settings_named("new")), 3u);
}

TEST(DriverManager, ConfigureManyAgainstItsBudget) {
  using Script = ScriptedDriver::Script;
  auto delay = [](std::chrono::milliseconds ms) {
    Script script;
    script.delay = ms;
    return script;
  };
  auto reconnect = [](std::chrono::seconds s) {
    Script script;
    script.reconnect = s;
    return script;
  };
  Script failing;
  failing.result = false;
  Script throwing;
  throwing.throws = true;

  // at_least and below bound the measured time: the first shows that the call waited for its
  // drivers, the second that it did not run them one after another or hang.
  struct Case {
    const char* what;
    std::vector<Script> drivers;
    std::vector<unsigned> extra_ids;  // ids that no driver holds
    std::chrono::milliseconds budget;
    bool result;
    std::chrono::seconds reconnect;
    std::chrono::milliseconds at_least, below;
  };
  // The result is true when at least one task ended within the budget, even with false or an
  // exception, and an id that is not held counts as ended. With a 100 ms budget, a lone 400 ms
  // task gives false, but adding a 10 ms task gives true; both calls still last 400 ms. Four 200
  // ms tasks in a row would need 800 ms, so the 600 ms limit demands parallel work. The reconnect
  // time is the longest one reported, but at least 30 s: 10, 120 and 45 give 120, and 10 alone
  // gives 30.
  const Case cases[] = {
      {"empty list", {}, {}, 1000ms, false, 30s, 0ms, 100ms},
      {"one task past the budget", {delay(400ms)}, {}, 100ms, false, 30s, 400ms, 2000ms},
      {"fast and slow", {delay(10ms), delay(400ms)}, {}, 100ms, true, 30s, 400ms, 2000ms},
      {"slow first, fast second", {delay(400ms), delay(10ms)}, {}, 100ms, true, 30s, 400ms, 2000ms},
      {"four in parallel",
       {delay(200ms), delay(200ms), delay(200ms), delay(200ms)},
       {},
       1000ms,
       true,
       30s,
       200ms,
       600ms},
      {"false and exception still finish", {failing, throwing}, {}, 1000ms, true, 30s, 0ms, 1000ms},
      {"id not held", {}, {99}, 1000ms, true, 30s, 0ms, 1000ms},
      {"longest reconnect time-out",
       {reconnect(10s), reconnect(120s), reconnect(45s)},
       {},
       1000ms,
       true,
       120s,
       0ms,
       1000ms},
      {"reconnect time-out at least 30 s", {reconnect(10s)}, {99}, 1000ms, true, 30s, 0ms, 1000ms},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.what);
    // A new manager for each case restarts the ids at 1, so id 99 is never held.
    TestManager manager;
    std::vector<std::pair<unsigned, Json::Value>> pairs;
    for (const Script& script : expected.drivers)
      pairs.emplace_back(manager.add(script), settings_named("cfg"));
    for (unsigned id : expected.extra_ids) pairs.emplace_back(id, settings_named("cfg"));

    // Starts at zero, so the expected 30 s can only have been written by configure_many, even for
    // the empty list.
    std::chrono::seconds reconnect_timeout{0};
    // The steady clock does not jump when the system time is adjusted, which would spoil the
    // bounds.
    const auto start = std::chrono::steady_clock::now();
    const bool result = manager.configure_many(pairs, expected.budget, reconnect_timeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result, expected.result);
    EXPECT_EQ(reconnect_timeout, expected.reconnect);
    EXPECT_GE(elapsed, expected.at_least);  // never returns before every call has ended
    EXPECT_LT(elapsed, expected.below);
    for (const auto& [id, document] : pairs)
      if (manager.contains(id)) {
        // Checked for failing and throwing drivers too, since they apply the changes before they
        // fail. Ids that are not held are skipped because at would throw.
        EXPECT_EQ(manager.at(id).name(), "cfg");
      }
  }
}

}  // namespace
