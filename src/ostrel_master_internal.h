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
// A vehicle's message nests at most this deep (as json_nesting_depth counts): the documents of
// the protocol nest a few levels (message, drivers, entry, its "local" object, a value).
constexpr std::size_t kMaxMessageNesting = 16;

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

// Whether a vehicle's address is a strict dotted quad that a local interface serves (its subnet
// holds it). Only such an address is ever sent to, kept from a vehicle's message or answered by
// a query: a vehicle may name any text (a host name a host would resolve, an interface name),
// and an older pairing file may hold one. Inside an InterfaceSnapshot it costs no interface read.
inline bool is_served_address(const std::string& ip) { return !get_local_ip_for_peer(ip).empty(); }

// The same for a member of a vehicle's message: a text, and a served address.
inline bool is_served_address(const Json::Value& value) {
  return value.isString() && is_served_address(value.asString());
}

// Whether a vehicle's "mavlink_endpoint" is a served address, a colon and a port 1 to 65535
// (decimal, without leading zeros).
inline bool is_served_endpoint(const Json::Value& value) {
  if (!value.isString()) return false;
  const std::string text = value.asString();
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || !is_served_address(text.substr(0, colon))) return false;
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  unsigned value_of_port = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value_of_port = value_of_port * 10 + static_cast<unsigned>(c - '0');
  }
  return value_of_port <= 65535;
}

inline bool contains(const std::vector<unsigned>& ids, unsigned id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace master_detail
