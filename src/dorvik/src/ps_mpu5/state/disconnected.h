#pragma once

// The PsMpu5 connection states without a session: Disconnected, which opens the websocket, and
// Waiting, the pause after a failed attempt.

#include <chrono>

#include "ps_mpu5/ps_mpu5_messages.h"

namespace ps_mpu5::state {

class Disconnected {
 public:
  explicit Disconnected(PsMpu5Context& context) : context(context) {}

  Next handle(const event::Update&) { return std::nullopt; }
  // The websocket open (already, or now): Connected; a failed attempt: Waiting.
  Next handle(const event::Connect& connect);
  Next handle(Request& request);
  Next handle(const event::Close&) { return std::nullopt; }

  // Run on every entry from another state: closes the websocket, reports 100.
  void onEnter();

 private:
  PsMpu5Context& context;
};

class Waiting {
 public:
  explicit Waiting(std::chrono::nanoseconds delay = std::chrono::seconds(5)) : delay(delay) {}

  // Starts the pause; called when the state is entered after a failed attempt.
  void arm() { deadline = std::chrono::steady_clock::now() + delay; }

  Next handle(const event::Update&) { return expired(); }
  Next handle(const event::Connect&) { return expired(); }
  Next handle(Request& request);
  Next handle(const event::Close&) { return StateId::disconnected; }

 private:
  Next expired() const;

  std::chrono::steady_clock::time_point deadline{};
  std::chrono::nanoseconds delay;
};

}  // namespace ps_mpu5::state
