#pragma once

// What the three files of OstrelMaster share (the class itself is in ostrel_master.h); nothing
// outside them includes this.

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <shared_mutex>
#include <string>
#include <vector>

#include "json_conv.h"
#include "utility/utility.h"

namespace master_detail {

using Clock = std::chrono::steady_clock;
using SharedLock = std::shared_lock<std::shared_mutex>;

constexpr std::size_t kPairingListCap = 256;
// The most entries of the pairing list that one source address holds.
constexpr std::size_t kPairingListPerSource = 16;
// A vehicle name is at most this long (and valid UTF-8 without control characters).
constexpr std::size_t kMaxVehicleNameBytes = 128;

// Set while this thread runs the link layer's message handler: a stop from there must not join
// or call back. (The host callbacks are marked by the engine's CallbackLockScope.)
inline thread_local int in_master_callback = 0;

struct CallbackScope {
  CallbackScope() { ++in_master_callback; }
  ~CallbackScope() { --in_master_callback; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

inline std::string compact(const Json::Value& value) { return json::to_string(value, false); }

// Whether a local interface serves a vehicle's address (its subnet holds it). Only such an
// address is ever sent to, kept from a vehicle's message or answered by a query: a vehicle may
// name any address, and an older pairing file may hold one. Inside an InterfaceSnapshot it costs
// no interface read.
inline bool is_served_address(const std::string& ip) { return !ip.empty() && !get_local_ip(ip).empty(); }

inline bool contains(const std::vector<unsigned>& ids, unsigned id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace master_detail
