#pragma once

// Creators of the driver types whose classes live in their own folders. Each is defined beside
// its driver class (for example `std::unique_ptr<ConnectionDriver> dorvik::creators::silvus()
// { return std::make_unique<ConnectionDriverSilvus>(); }`) and named on its type's line of the
// registry table in driver_factory.cpp.
#include <memory>

#include "connection_driver.h"

namespace dorvik::creators {

std::unique_ptr<ConnectionDriver> doodle_labs();
std::unique_ptr<ConnectionDriver> microhard();
std::unique_ptr<ConnectionDriver> ps_mpu5();
std::unique_ptr<ConnectionDriver> silvus();
std::unique_ptr<ConnectionDriver> siyi();
std::unique_ptr<ConnectionDriver> trellisware();

}  // namespace dorvik::creators
