/*
 * Carries out the exchanges on an open websocket. The cyclic Update and the callers' Requests both
 * end in send_request, which writes one request, reads one reply and passes it through parse_reply
 * and json_to_settings. variable_map translates setting keys to radio variables and back, and
 * remembers the radio's last values so that a set without changes costs no traffic. exchange_mutex
 * covers the write and the read together, which keeps a reply paired with its request and the
 * credentials unchanged in between.
 */
#include "ps_mpu5/state/connected.h"

#include <json/reader.h>

#include <memory>
#include <string_view>

#include "driver_keys.h"
#include "json_conv.h"
#include "utility/json_util.h"
#include "utility/log.h"

namespace ps_mpu5::state {

namespace {

constexpr const char* kNotConnected = "Not connected!";
constexpr const char* kRequestFailed = "Sending request failed!";

using VariableTexts = std::vector<std::pair<std::string, std::string>>;

// The member of that name, or null; never creates one.
const Json::Value* find_member(const Json::Value& object, std::string_view name) {
  // The object test is up to the callers: find is meant for objects and null only.
  return object.find(name.data(), name.data() + name.size());
}

// The text of the first neighbour's "snr"; empty without neighbours or without "snr". Empty
// optional when the list is not of the expected shape.
std::optional<std::string> neighbour_snr(const Json::Value& neighbours) {
  // An empty text is a valid answer meaning "no SNR now", while an empty optional makes
  // json_to_settings reject the whole reply. [{"snr":23.5}] gives "23.5", [] gives "".
  if (neighbours.isNull() || (neighbours.isString() && neighbours.asString().empty())) return std::string();
  if (!neighbours.isArray()) return std::nullopt;
  if (neighbours.empty()) return std::string();
  const Json::Value& first = neighbours[0u];
  if (!first.isObject()) return std::nullopt;
  const Json::Value* snr = find_member(first, "snr");
  if (snr == nullptr || snr->isNull()) return std::string();
  auto text = message::scalar_text(*snr);
  // A text such as "n/a" does not start with a number and counts as a malformed list, as does a
  // boolean, which scalar_text would turn into "true".
  if (!text || snr->isBool() || (!text->empty() && !message::leading_float(*text))) return std::nullopt;
  return text;
}

// Parses a reply without a word: the shared parser logs the text it fails on, and a radio's reply
// may carry the security key.
bool parse_reply(const std::vector<uint8_t>& bytes, Json::Value& reply) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* begin = reinterpret_cast<const char*>(bytes.data());
  std::string errors;
  // The reader can throw as well as return false, for example on nesting deeper than its limit;
  // both count as a failed parse.
  try {
    return reader->parse(begin, begin + bytes.size(), &reply, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> battery_text(const Json::Value& value) {
  auto text = message::scalar_text(value);
  if (!text || value.isBool()) return std::nullopt;
  // "87 %" passes here and is read as 87 by the telemetry. The radio's word for an unknown charge
  // passes too and is dropped there.
  if (text->empty() || *text == message::kBatteryUnknown || message::leading_float(*text)) return text;
  return std::nullopt;
}

}  // namespace

// The value texts start empty, so before the first reply a set with a non-empty value differs from
// them and is sent.
Connected::Connected(PsMpu5Context& context)
    : context(context),
      variable_map{
          {driver_keys::channel, {"radio1_frequency", ""}},
          {driver_keys::bandwidth, {"radio1_bandwidth", ""}},
          {driver_keys::tx_power, {"radio1_tx_power", ""}},
          {driver_keys::telemetry::snr, {message::kNeighboursVariable, ""}},
          {driver_keys::telemetry::battery, {message::kBatteryVariable, ""}},
          {driver_keys::encryption_key, {message::kSecurityKeyVariable, ""}},
      },
      username(message::kDefaultUsername),
      password(message::kDefaultPassword),
      token(message::kDefaultToken) {}

Next Connected::handle(const event::Update&) {
  Settings settings;
  // Empty texts make settings_to_json write empty objects, which name the variables without giving
  // values.
  for (const auto& entry : variable_map) settings.emplace_back(entry.first, std::string());
  if (!send_request("all settings", Command::get, settings)) {
    LOG_ERROR("Couldn't get settings!");
    return StateId::disconnected;
  }
  context.report_telemetry(message::telemetry_text(settings));
  // Asked again after the exchange, since the socket may have closed during it; CONNECTED is
  // reported only after a good reply on a socket that is still open.
  if (!context.websocket().is_connected()) return StateId::disconnected;
  context.report_status(CONNECTED);
  return std::nullopt;
}

Next Connected::handle(Request& request) {
  if (!context.websocket().is_connected()) {
    request.error = kNotConnected;
    return StateId::disconnected;
  }
  // Takes and releases exchange_mutex before send_request takes it again. The mutex is not
  // recursive, so neither may be called with it held.
  set_credentials({request.username, request.password});
  if (!send_request(command_text(request.command), request.command, request.settings))
    request.error = kRequestFailed;
  // A failed request leaves the state as it is; the next Update decides whether the session ends.
  return std::nullopt;
}

Next Connected::handle(const event::Close&) {
  try {
    context.websocket().close();
  } catch (const std::exception& error) {
    LOG_DEBUG("Failed to close websocket: {}", error.what());
  }
  return StateId::disconnected;
}

void Connected::set_credentials(const Credentials& credentials) {
  std::lock_guard<std::mutex> lock(exchange_mutex);
  if (credentials.username) username = *credentials.username;
  if (credentials.password) password = *credentials.password;
}

void Connected::set_token(const std::string& new_token) {
  std::lock_guard<std::mutex> lock(exchange_mutex);
  token = new_token;
}

Credentials Connected::credentials() {
  std::lock_guard<std::mutex> lock(exchange_mutex);
  return {username, password};
}

// ("channel key", "2412") becomes "radio1_frequency":{"value":"2412"}; with an empty text the
// member is just {}. Keys outside variable_map are skipped.
Json::Value Connected::settings_to_json(const Settings& settings) const {
  Json::Value variables(Json::objectValue);
  for (const auto& [key, value] : settings) {
    const auto entry = variable_map.find(key);
    if (entry == variable_map.end()) continue;
    Json::Value member(Json::objectValue);
    if (!value.empty()) member["value"] = value;
    variables[entry->second.first] = member;
    // The key travels together with its mode. The mode has no entry in variable_map, so
    // send_request ignores it when it comes back in a reply.
    if (key == driver_keys::encryption_key) {
      Json::Value mode(Json::objectValue);
      mode["value"] = message::kSecurityMode;
      variables[message::kSecurityModeVariable] = mode;
    }
  }
  return variables;
}

// All or nothing: one malformed variable rejects the whole reply, so the remembered values are
// never updated from part of it.
std::optional<VariableTexts> Connected::json_to_settings(const Json::Value& reply) {
  auto invalid = [&reply]() -> std::optional<VariableTexts> {
    LOG_ERROR("Radio responded with invalid json: {}", message::masked_reply_text(reply));
    return std::nullopt;
  };
  if (!reply.isObject()) return invalid();
  // Looked at before "variables", so a reply with an error is refused even if it also brings
  // values.
  if (const Json::Value* error = find_member(reply, "error")) {
    LOG_WARN("Radio responded with error: {}", cut_for_log(to_masked_string(*error, false)));
    return std::nullopt;
  }
  const Json::Value* variables = find_member(reply, "variables");
  if (variables == nullptr || !variables->isObject()) return invalid();

  VariableTexts result;
  for (auto it = variables->begin(); it != variables->end(); ++it) {
    const std::string variable = it.name();
    if (!it->isObject()) return invalid();
    const Json::Value* value = find_member(*it, "value");
    if (value == nullptr) return invalid();
    std::optional<std::string> text;
    if (variable == message::kNeighboursVariable)
      text = neighbour_snr(*value);
    else if (variable == message::kBatteryVariable)
      text = battery_text(*value);
    else
      text = message::scalar_text(*value);
    if (!text) return invalid();
    result.emplace_back(variable, std::move(*text));
  }
  return result;
}

bool Connected::send_request(std::string_view name, Command command, Settings& settings) {
  std::lock_guard<std::mutex> lock(exchange_mutex);

  Settings known;
  // Drops keys without a radio variable. The lookup with at() below depends on this, as it would
  // throw for an unknown key.
  for (auto& setting : settings)
    if (variable_map.count(setting.first) != 0) known.push_back(std::move(setting));
  settings = std::move(known);

  if (command == Command::set) {
    // Starts true, so a set left without known keys succeeds without traffic. One differing value
    // is enough to send the whole list.
    bool unchanged = true;
    for (const auto& [key, value] : settings) unchanged = unchanged && variable_map.at(key).second == value;
    if (unchanged) return true;  // the radio holds these values already
  }

  // Built under the lock because it reads the username, password and token that the setters may
  // replace.
  const Json::Value request =
      message::build_request(command, username, password, token, settings_to_json(settings));
  const std::string text = json::to_string(request, false);
  LOG_TRACE("Sending '{}' request: {}", name, message::masked_request_text(request));

  try {
    context.websocket().write(text);
  } catch (const std::exception& error) {
    LOG_ERROR("Sending \"{}\" request failed with error: {}", name, error.what());
    context.report_status(CONFIGURATION_FAILED);
    return false;
  }

  std::vector<uint8_t> bytes;
  try {
    bytes = context.websocket().read();
  } catch (const std::exception& error) {
    LOG_ERROR("Receiving \"{}\" response failed with error: {}", name, error.what());
    context.report_status(CONFIGURATION_FAILED);
    return false;
  }

  Json::Value reply;
  if (!parse_reply(bytes, reply)) {
    LOG_ERROR("Parsing \"{}\" response failed!", name);
    context.report_status(CONFIGURATION_FAILED);
    return false;
  }
  LOG_TRACE("Received '{}' response: {}", name, message::masked_reply_text(reply));

  const auto returned = json_to_settings(reply);
  if (!returned) {
    LOG_ERROR("Retrieving settings from \"{}\" response json failed!", name);
    context.report_status(CONFIGURATION_FAILED);
    return false;
  }

  // From here the caller's list holds the radio's answer instead of its own values; variables
  // without a setting key are left out.
  settings.clear();
  for (const auto& [variable, value] : *returned) {
    for (auto& [key, entry] : variable_map) {
      if (entry.first != variable) continue;
      // Remembers what the radio answered, not what was asked for, so the next set is compared
      // with the radio's own value.
      entry.second = value;
      settings.emplace_back(key, value);
      break;
    }
  }
  return true;
}

}  // namespace ps_mpu5::state
