/*
 * Handles the time without a session: Connect opens the websocket, a failed attempt leads to
 * Waiting, and Waiting returns to Disconnected once its deadline has passed. Requests fail at once
 * in both states.
 */
#include "ps_mpu5/state/disconnected.h"

#include "utility/log.h"

namespace ps_mpu5::state {

namespace {
constexpr const char* kNotConnected = "Not connected!";
}

Next Disconnected::handle(const event::Connect& connect) {
  if (context.websocket().is_connected()) return StateId::connected;
  try {
    context.websocket().connect(connect.url);
    return StateId::connected;
  } catch (const net::websocket_error& error) {
    LOG_DEBUG("Failed to connect to websocket: {}", error.what());
  } catch (const std::exception& error) {
    // The TLS library itself failed; waiting and trying again is all there is to do.
    LOG_WARN("Failed to connect to websocket: {}", error.what());
  }
  return StateId::waiting;
}

Next Disconnected::handle(Request& request) {
  request.error = kNotConnected;
  return std::nullopt;
}

// A failing close must not keep the DISCONNECTED report from going out.
void Disconnected::onEnter() {
  try {
    context.websocket().close();
  } catch (const std::exception& error) {
    LOG_DEBUG("Failed to close websocket: {}", error.what());
  }
  context.report_status(DISCONNECTED);
}

Next Waiting::handle(Request& request) {
  request.error = kNotConnected;
  return expired();
}

// No timer runs; the deadline is looked at only when an event arrives, so the pause ends with the
// first event after it.
Next Waiting::expired() const {
  if (std::chrono::steady_clock::now() >= deadline) return StateId::disconnected;
  return std::nullopt;
}

}  // namespace ps_mpu5::state
