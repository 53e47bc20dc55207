/*
 * Builds the radio's JSON requests and reads its answers back as text, numbers and telemetry. None
 * of it keeps state. A value from a reply first becomes text through scalar_text; leading_int and
 * leading_float later pick the number out of that text. The masked texts are for log lines only
 * and are made from copies, so the document that is sent or evaluated keeps its real secrets.
 */
#include "ps_mpu5/ps_mpu5_messages.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "driver_keys.h"
#include "json_conv.h"
#include "utility/json_util.h"

namespace ps_mpu5 {

std::string command_text(Command command) { return command == Command::set ? "set" : "get"; }

namespace message {

namespace {

constexpr const char* kMask = "********";

// The key may stand as a bare value or inside an object with "value"; both shapes are masked. An
// object without "value", as a get request carries it, stays unchanged. The type tests come first
// because isMember and operator[] need an object.
void mask_security_key(Json::Value& document) {
  if (!document.isObject() || !document.isMember("variables") || !document["variables"].isObject()) return;
  Json::Value& variables = document["variables"];
  if (!variables.isMember(kSecurityKeyVariable)) return;
  Json::Value& key = variables[kSecurityKeyVariable];
  if (key.isObject()) {
    if (key.isMember("value")) key["value"] = kMask;
  } else {
    key = kMask;
  }
}

}  // namespace

Json::Value build_request(Command command, const std::string& username, const std::string& password,
                          const std::string& token, Json::Value variables) {
  Json::Value request(Json::objectValue);
  request["command"] = command_text(command);
  request["msgtype"] = kMsgType;
  request["password"] = password;
  request["protocol_version"] = kProtocolVersion;
  request["token"] = token;
  request["username"] = username;
  request["variables"] = std::move(variables);
  return request;
}

std::string masked_request_text(const Json::Value& request) {
  Json::Value copy = request;
  mask_secrets(copy);  // "password", "token"
  mask_security_key(copy);
  return json::to_string(copy, false);
}

std::string masked_reply_text(const Json::Value& reply) {
  Json::Value copy = reply;
  mask_secrets(copy);
  mask_security_key(copy);
  // Cutting comes last: masking works on members, so it needs the whole document.
  return cut_for_log(json::to_string(copy, false));
}

std::optional<std::string> scalar_text(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return std::string();
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return std::string(value.asBool() ? "true" : "false");
    case Json::intValue:
      return std::to_string(value.asLargestInt());
    case Json::uintValue:
      return std::to_string(value.asLargestUInt());
    case Json::realValue: {
      const double number = value.asDouble();
      // Below 1e15 a whole double converts to long long exactly, so 20.0 becomes "20". 2.5,
      // infinities and NaN go to the general format below.
      if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 1e15)
        return std::to_string(static_cast<long long>(number));
      return fmt::format("{}", number);  // shortest text that reads back the same
    }
    case Json::arrayValue:
    case Json::objectValue:
      break;
  }
  return std::nullopt;
}

namespace {

// Reads " +10.0" as the int 10: the blank and the plus are skipped, and from_chars stops at the
// point.
template <typename Number>
std::optional<Number> leading_number(std::string_view text) {
  const char* at = text.data();
  const char* end = at + text.size();
  // White space as the C locale's isspace has it, then one optional sign (from_chars takes '-'
  // only).
  while (at != end && (*at == ' ' || (*at >= '\t' && *at <= '\r'))) ++at;
  if (at != end && *at == '+') {
    ++at;
    // Without this test "+-5" would read as -5, because from_chars accepts the minus.
    if (at != end && *at == '-') return std::nullopt;
  }
  Number value{};
  std::from_chars_result result{};
  if constexpr (std::is_integral_v<Number>)
    result = std::from_chars(at, end, value);
  else
    result = std::from_chars(at, end, value, std::chars_format::general);
  // Covers both a text without digits and a number too large for the type; "99999999999" as an int
  // is empty, not clipped.
  if (result.ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> leading_int(std::string_view text) { return leading_number<int>(text); }

std::optional<float> leading_float(std::string_view text) { return leading_number<float>(text); }

std::string telemetry_text(const Settings& returned) {
  Json::Value telemetry;  // stays null without items
  // The first stored item turns the null value into an object. Fractions are dropped: "23.7" is
  // reported as 23.
  for (const auto& [key, text] : returned) {
    if (key == driver_keys::telemetry::snr) {
      if (auto snr = leading_int(text)) telemetry[driver_keys::telemetry::snr] = *snr;
    } else if (key == driver_keys::telemetry::battery) {
      if (text == kBatteryUnknown) continue;
      if (auto battery = leading_int(text)) telemetry[driver_keys::telemetry::battery] = *battery;
    }
  }
  return json::to_string(telemetry, false);
}

}  // namespace message

}  // namespace ps_mpu5
