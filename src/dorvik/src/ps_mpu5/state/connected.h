#pragma once

// The PsMpu5 connection state with an open websocket: every exchange is one JSON request written
// to the radio and one JSON reply read back.

#include <json/value.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ps_mpu5/ps_mpu5_messages.h"

namespace ps_mpu5::state {

class Connected {
 public:
  explicit Connected(PsMpu5Context& context);

  // One get of all six radio variables; telemetry, then 101 while the websocket stays open.
  Next handle(const event::Update&);
  Next handle(const event::Connect&) { return std::nullopt; }
  Next handle(Request& request);
  Next handle(const event::Close&);

  // One exchange. On true `settings` holds the values the radio returned, by setting key.
  bool send_request(std::string_view name, Command command, Settings& settings);

  // The "variables" object of a request.
  Json::Value settings_to_json(const Settings& settings) const;

  // (radio variable, value text) of a reply; empty when the radio refused or the reply is not of
  // the expected shape.
  static std::optional<std::vector<std::pair<std::string, std::string>>> json_to_settings(
      const Json::Value& reply);

  // Credentials present replace the current ones; they are kept across disconnections.
  void set_credentials(const Credentials& credentials);
  void set_token(const std::string& token);
  Credentials credentials();

 private:
  PsMpu5Context& context;
  // setting key -> (radio variable, last value text)
  std::unordered_map<std::string, std::pair<std::string, std::string>> variable_map;
  std::string username;
  std::string password;
  std::string token;
  std::mutex exchange_mutex;  // held for the whole of one exchange
};

}  // namespace ps_mpu5::state
