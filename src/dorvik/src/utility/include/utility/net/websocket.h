#pragma once

// A blocking websocket client: every operation returns when its work is done or has failed.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utility/net/http.h"

namespace net {

// Thrown by every websocket operation that fails; the text names the step.
class websocket_error : public std::runtime_error {
 public:
  explicit websocket_error(const std::string& what) : std::runtime_error(what) {}
  explicit websocket_error(const char* what) : std::runtime_error(what) {}
};

class Websocket {
 public:
  Websocket() = default;
  Websocket(const Websocket&) = delete;
  Websocket& operator=(const Websocket&) = delete;
  virtual ~Websocket() = default;

  // Never throws.
  virtual bool is_connected() const = 0;
  // Replaces any previous connection.
  virtual void connect(const http::Url& url) = 0;
  // Sends one complete text message.
  virtual void write(std::string_view message) = 0;
  // The payload of the next complete message.
  virtual std::vector<uint8_t> read() = 0;
  // Normal closure (code 1000); afterwards is_connected() is false.
  virtual void close() = 0;
};

}  // namespace net
