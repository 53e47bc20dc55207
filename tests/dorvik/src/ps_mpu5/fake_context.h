/*
 * Stands in for the driver's context in tests: status and telemetry reports are stored in vectors,
 * and the websocket is played from a script. A test sets replies, a responder or an error text
 * first, lets the driver code run against the context, then inspects what was written, counted and
 * reported. The open flag ties the socket's calls together, since write, read and close throw
 * unless connect has succeeded. Nothing is locked, so the driver code and the checks belong on one
 * thread.
 */
#pragma once

// A PsMpu5 driver context without a network: a scripted websocket and the reports it received.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ps_mpu5/ps_mpu5_messages.h"

namespace ps_mpu5_test {

class FakeWebsocket : public net::Websocket {
 public:
  struct Reply {
    std::string text;
    bool fail = false;         // read throws as a time-out would
    bool close_after = false;  // the peer closes right after this reply
  };

  bool is_connected() const override { return open; }

  // The attempt is counted and its address kept before the scripted error is thrown, so failed
  // connects can be checked too.
  void connect(const net::http::Url& url) override {
    ++connects;
    last_url = url;
    if (!connect_error.empty()) throw net::websocket_error(connect_error);
    open = true;
  }

  void write(std::string_view message) override {
    if (!open) throw net::websocket_error("Not connected");
    if (!write_error.empty()) throw net::websocket_error(write_error);
    written.emplace_back(message);
  }

  std::vector<uint8_t> read() override {
    if (!open) throw net::websocket_error("Not connected");
    Reply reply;
    // Scripted replies are used up first, then the responder answers the latest request; with
    // neither, the read fails like a time-out.
    if (!replies.empty()) {
      reply = replies.front();
      replies.pop_front();
    } else if (responder) {
      reply.text = responder(written.empty() ? std::string() : written.back());
    } else {
      reply.fail = true;
    }
    if (reply.fail)
      throw net::websocket_error("Reading data failed with: The socket was closed due to a timeout");
    // The reply is still delivered; only the next call finds the socket closed.
    if (reply.close_after) open = false;
    return std::vector<uint8_t>(reply.text.begin(), reply.text.end());
  }

  void close() override {
    ++closes;
    if (!open) throw net::websocket_error("Not connected");
    open = false;
  }

  bool open = false;
  int connects = 0;
  int closes = 0;
  net::http::Url last_url;
  std::string connect_error;
  std::string write_error;
  std::deque<Reply> replies;
  std::function<std::string(const std::string& request)> responder;  // when no reply is scripted
  std::vector<std::string> written;
};

class FakeContext : public ps_mpu5::PsMpu5Context {
 public:
  void report_status(const DriverStatusEnum& status) override { statuses.push_back(status); }
  void report_telemetry(const std::string& text) override { telemetry.push_back(text); }
  const net::Websocket& websocket() const override { return socket; }
  net::Websocket& websocket() override { return socket; }

  FakeWebsocket socket;
  std::vector<int> statuses;
  std::vector<std::string> telemetry;
};

// A reply carrying every radio variable.
inline std::string full_reply(const std::string& snr = "23", const std::string& battery = "\"87\"") {
  // Both arguments are pasted in as raw JSON, so the caller supplies any quotes: by default the
  // battery is the string "87" and the first neighbour's snr the number 23.
  return R"({"variables":{"radio1_bandwidth":{"value":"5"},"radio1_frequency":{"value":"2472"},)"
         R"("radio1_tx_power":{"value":"16.5"},"security_key":{"value":"K3yMaterial0042"},)"
         R"("security_mode":{"value":"CTR-AES-256+HMAC-SHA-256"},"supply_battery_percent":{"value":)" +
         battery + R"(},"waverelay_neighbors_json":{"value":[{"snr":)" + snr + R"(},{"snr":4}]}}})";
}

}  // namespace ps_mpu5_test
