#pragma once

// What the PsMpu5 driver and its connection states share: the request a caller hands in, the
// events of the state machine, the context through which the states reach their driver, and the
// pieces of the radio's request and reply messages.

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection_driver.h"
#include "utility/net/http.h"
#include "utility/net/websocket.h"

namespace ps_mpu5 {

enum class Command { get = 0, set = 1 };

// "get" or "set", as the radio expects it in "command".
std::string command_text(Command command);

// Setting key and value text, in the caller's order.
using Settings = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// One exchange asked for by configure or connection_settings. On success `settings` holds the
// values the radio returned; on failure `error` says why.
struct Request {
  Command command = Command::get;
  Settings settings;
  std::string error;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

namespace event {
struct Update {};  // one per worker cycle
struct Connect {
  net::http::Url url;
};
struct Close {};  // once, from the destructor
}  // namespace event

// The three connection states; a handler answers the state to go to, or nothing to stay.
enum class StateId { disconnected = 0, connected = 1, waiting = 2 };
using Next = std::optional<StateId>;

// The driver as the states see it.
class PsMpu5Context {
 public:
  virtual ~PsMpu5Context() = default;
  virtual void report_status(const DriverStatusEnum& status) = 0;
  virtual void report_telemetry(const std::string& json_text) = 0;
  virtual const net::Websocket& websocket() const = 0;
  virtual net::Websocket& websocket() = 0;
};

namespace message {

inline constexpr const char* kMsgType = "req";
inline constexpr const char* kProtocolVersion = "1.1.0";
inline constexpr const char* kSecurityMode = "CTR-AES-256+HMAC-SHA-256";
inline constexpr const char* kSecurityKeyVariable = "security_key";
inline constexpr const char* kSecurityModeVariable = "security_mode";
inline constexpr const char* kNeighboursVariable = "waverelay_neighbors_json";
inline constexpr const char* kBatteryVariable = "supply_battery_percent";
inline constexpr const char* kBatteryUnknown = "Unknown";

// The radio interface's fixed values; each is a driver setting with this default.
inline constexpr const char* kDefaultToken = "q3hdw8pe2vnj6rsl4gat9mocx";
inline constexpr const char* kDefaultUsername = "factory";
inline constexpr const char* kDefaultPassword = "tulmavex";
inline constexpr const char* kTokenSetting = "token";

// The request object; "variables" as given.
Json::Value build_request(Command command, const std::string& username, const std::string& password,
                          const std::string& token, Json::Value variables);

// A request for a log line: "password", "token" and the security key's value masked.
std::string masked_request_text(const Json::Value& request);

// A reply for a log line: the security key's value (and any secret-named member) masked, cut.
std::string masked_reply_text(const Json::Value& reply);

// Text of a scalar value as the radio or the host gave it: a string unchanged, a number in
// decimal (an integral number without a fraction), a boolean "true" or "false", null "". Empty
// for arrays and objects.
std::optional<std::string> scalar_text(const Json::Value& value);

// The number at the start of a radio's text, read as std::stoi and std::stof read it (leading
// white space, a sign, the digits; whatever follows is ignored: "2412 ", "10.0", "87 %"), but
// locale-free and without exceptions. Empty when the text starts with no number or the number
// does not fit the type.
std::optional<int> leading_int(std::string_view text);
std::optional<float> leading_float(std::string_view text);

// {"SNR":23,"battery":87} from the returned (setting key, text) pairs; "null" with neither.
// An empty SNR, an empty or "Unknown" battery and texts without a leading whole number are left
// out.
std::string telemetry_text(const Settings& returned);

}  // namespace message

}  // namespace ps_mpu5
