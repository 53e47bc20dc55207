#pragma once

// A header of its own so that the engine, which reports statuses, needs nothing of the facade
// above it; a host gets it through ostrel_client.h.

#include <cstdint>
#include <string>

#include "utility/export.h"

// What the host's status callbacks receive. `status` is either a driver status, with `name` the
// driver id in decimal: -101 connection failed, -102 authentication failed, -103 configuration
// failed, -104 connection lost, 100 disconnected, 101 connected, 102 configuring; or one of the
// master's codes, with `name` the vehicle or empty: 0 idle pass, 1 pairing pass, 3 pairing to a
// vehicle, 4 connect pass, 5 connecting, 6 connected, 7 disconnected or fell silent, 8
// reconfiguring, 9 reconfiguration finished, -4 a vehicle was lost during a reconfiguration.
// Status 2 never occurs. A callback gets its own copy and may keep it.
struct OSTREL_API ConnectionStatus {
  int32_t status = 0;
  std::string name;

  ConnectionStatus();
  ConnectionStatus(int32_t status, std::string name);
  ConnectionStatus(const ConnectionStatus& other);
  ConnectionStatus(ConnectionStatus&& other) noexcept;
  ConnectionStatus& operator=(const ConnectionStatus& other);
  ConnectionStatus& operator=(ConnectionStatus&& other) noexcept;
  ~ConnectionStatus();
};
