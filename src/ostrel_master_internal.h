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

namespace master_detail {

using Clock = std::chrono::steady_clock;
using SharedLock = std::shared_lock<std::shared_mutex>;

constexpr std::size_t kPairingListCap = 256;

// Set while this thread runs the link layer's message handler or one of the master's host
// callbacks: a stop from there must not join or call back.
inline thread_local int in_master_callback = 0;

struct CallbackScope {
  CallbackScope() { ++in_master_callback; }
  ~CallbackScope() { --in_master_callback; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

inline std::string compact(const Json::Value& value) { return json::to_string(value, false); }

inline bool contains(const std::vector<unsigned>& ids, unsigned id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace master_detail
