#pragma once

// Websocket over TLS over TCP. connect runs under one time budget (`timeout`), each read and
// write under a deadline of `timeout`, and close (the close handshake and the TLS close) under a
// short one, `timeout` but at most 500 ms, after which the connection is dropped. Keep-alive
// pings go out after half of `idle_timeout` without traffic; a peer silent for the whole
// `idle_timeout` counts as lost. The server's certificate is not verified (radios use self-signed
// ones). All failures throw net::websocket_error.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "utility/net/websocket.h"

namespace net {

class SecureWebsocket : public Websocket {
 public:
  // The largest message a read takes; a longer one fails the read (a radio's answers are a few KB).
  static constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

  SecureWebsocket(std::chrono::nanoseconds timeout, std::chrono::nanoseconds idle_timeout);
  // Closes the connection (as close) and logs instead of throwing.
  ~SecureWebsocket() override;

  bool is_connected() const override;
  void connect(const http::Url& url) override;
  void write(std::string_view message) override;
  std::vector<uint8_t> read() override;
  void close() override;

  // Ends a running connect, read or write at once (it throws as its step failing; the connection
  // it waited on is dropped) and makes every later one fail the same way; close still works, with
  // its close handshake when the connection is intact. For an owner about to close the websocket
  // for good, whose worker must not wait out a deadline. Any thread; it waits for nothing and
  // takes no lock that a running operation holds. A host-name lookup already under way is not
  // ended (the system resolver cannot be interrupted); the connect fails once it returns.
  void cancel();

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace net
