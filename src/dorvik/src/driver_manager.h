#pragma once

// Owns the live drivers of one engine and names each by a numeric id (from 1, never reused).
// It has no lock of its own: its owner serialises access (shared to use drivers, exclusive to
// add, erase, take or clear them).
#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection_driver.h"
#include "driver_factory.h"
#include "utility/export.h"

namespace dorvik {

class OSTREL_API DriverManager {
 public:
  DriverManager();
  DriverManager(DriverManager&& other) noexcept;
  DriverManager& operator=(DriverManager&& other) noexcept;
  DriverManager(const DriverManager&) = delete;
  DriverManager& operator=(const DriverManager&) = delete;
  ~DriverManager();

  // Creates and initialises a driver and stores it; returns its id. std::out_of_range for an
  // unknown type, std::invalid_argument when init fails; on any failure nothing changes.
  unsigned add_driver(const std::string& type, const Json::Value& settings);

  // std::out_of_range ("No driver with id 7") for an id that is not held.
  ConnectionDriver& at(const unsigned& id) const;
  bool contains(const unsigned& id) const;
  bool configure(const unsigned& id, const Json::Value& settings) const;

  // Configures the drivers concurrently; true when at least one call ended within the budget.
  // Returns only after every call it started has ended. reconnect_timeout becomes the longest
  // get_reconnect_timeout of the drivers named, at least 30 s.
  bool configure_many(const std::vector<std::pair<unsigned, Json::Value>>& settings,
                      const std::chrono::milliseconds& timeout,
                      std::chrono::seconds& reconnect_timeout) const;

  // Removes and destroys the driver; the number removed (0 or 1).
  std::size_t erase(const unsigned& id);
  std::vector<unsigned> ids() const;
  void stop() const;
  // Destroys every driver (their destructors join their threads); the next id is kept.
  void clear();

  // Take-out: remove drivers without destroying them, so the owner can destroy them after it
  // released its own lock (a driver's destructor joins a worker that may be inside a status
  // callback waiting for that lock). A driver still reports its last status (100) through its
  // callback while it is destroyed: register empty callbacks first when the listener is gone.
  // take gives an empty pointer for an id that is not held.
  std::unique_ptr<ConnectionDriver> take(const unsigned& id);
  std::vector<std::unique_ptr<ConnectionDriver>> take_all();

 protected:
  // add_driver after the factory: initialises and stores an already created driver. A seam for
  // tests that need drivers of their own making.
  unsigned add_created_driver(std::unique_ptr<ConnectionDriver> driver, const std::string& type,
                              const Json::Value& settings);

 private:
  uint32_t next_id;
  DriverFactory factory;
  std::unordered_map<unsigned, std::unique_ptr<ConnectionDriver>> drivers;
};

}  // namespace dorvik
