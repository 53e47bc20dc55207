/*
 * Holds what drivers share: a JSON settings document, the last reported status and the two
 * callbacks. Settings are read under a shared lock and changed under an exclusive one, and the
 * typed getters fall back to a default when a member is absent or has an unusable type.
 * report_status stores a new status and hands it to the listener, while status and is_connected
 * read the stored value without a lock. Callbacks run under the shared lock of their own mutex, so
 * replacing one waits for running calls to return.
 */
#include "connection_driver.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "driver_keys.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/utility.h"

// One bit per accessor key in warned_keys, so a wrongly typed setting is logged once per driver.
enum class ConnectionDriver::SettingKey : unsigned {
  // The values are bit positions in an unsigned, so each key needs its own number, below the width
  // of that type.
  name = 0,
  ip,
  download_bandwidth,
  streaming_priority,
  rtsp_jitter_buffer,
};

namespace {

// Stands for "no limit given" when bandwidth or priority is not set.
constexpr int kUnlimited = std::numeric_limits<int>::max();
constexpr std::chrono::seconds kDefaultReconnectTimeout{30};
constexpr int kDefaultRtspJitterBuffer = 17;

// Lets log lines name the kind of a value without showing the value.
const char* type_text(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return "number";
    case Json::stringValue:
      return "text";
    case Json::booleanValue:
      return "boolean";
    case Json::arrayValue:
      return "array";
    case Json::objectValue:
      return "object";
  }
  return "unknown";
}

// The member of an object settings document; null when absent, null or not an object.
const Json::Value* find_member(const Json::Value& settings, const char* key) {
  // JsonCpp's find accepts only objects and null, so other types are turned away first. The
  // pointer returned leads into settings: use it only while the lock on that document is held.
  if (!settings.isObject()) return nullptr;
  const Json::Value* member = settings.find(key, key + std::strlen(key));
  // An explicit null counts as not set, so callers use their default without a warning.
  if (member == nullptr || member->isNull()) return nullptr;
  return member;
}

}  // namespace

ConnectionDriver::ConnectionDriver() = default;

ConnectionDriver::~ConnectionDriver() = default;

bool ConnectionDriver::init(const Json::Value& new_settings) {
  // Null is accepted as "no settings"; the setters and configure turn it into an object when they
  // first write.
  if (!new_settings.isNull() && !new_settings.isObject()) {
    LOG_WARN("Init: settings of type {} are not a JSON object; refused", type_text(new_settings));
    return false;
  }
  {
    std::unique_lock lock(settings_mutex);
    // Replaces the whole document, whereas configure changes only the members it is given.
    settings = new_settings;
  }
  // The exclusive lock is already released, so other readers can go on while the text is built and
  // logged.
  std::shared_lock lock(settings_mutex);
  LOG_INFO("Init: {}", to_masked_string(settings, false));
  return true;
}

void ConnectionDriver::stop() {}

// Null changes succeed and alter nothing; the current settings are still logged.
bool ConnectionDriver::configure(const Json::Value& changes) {
  if (!changes.isNull() && !changes.isObject()) {
    LOG_WARN("Configure: changes of type {} are not a JSON object; nothing changed", type_text(changes));
    return false;
  }
  // Held until the end, so the logged settings are the result of this very call.
  std::unique_lock lock(settings_mutex);
  if (!changes.isNull()) {
    if (!settings.isObject()) settings = Json::Value(Json::objectValue);
    // Members are replaced whole: a nested object in the changes is not merged.
    for (auto it = changes.begin(); it != changes.end(); ++it) settings[it.name()] = *it;
  }
  LOG_INFO("Configure: {}", to_masked_string(settings, false));
  return true;
}

void ConnectionDriver::exit_preconfigured_mode() {}

// The leading :: picks the free function; without it the name would find this member. get_ip
// releases the settings lock before the lookup starts.
std::string ConnectionDriver::get_local_ip() const { return ::get_local_ip(get_ip()); }

std::string ConnectionDriver::get_network_interface() const {
  return ::get_network_interface(get_local_ip());
}

// Gives null unless connected. Otherwise it is the pairing part of the settings plus the type,
// which is present even when get_configuration yields nothing.
Json::Value ConnectionDriver::get_broadcast_info() const {
  if (!is_connected()) return Json::Value();
  Json::Value info = get_configuration();
  if (!info.isObject()) info = Json::Value(Json::objectValue);
  info[driver_keys::type] = get_type();
  return info;
}

// Picks the settings whose names appear in the "pairing" object of the defaults. With "a" and "b"
// listed there and "a" and "c" set, the result holds only "a", with the value from the settings.
// It stays null when nothing matches.
Json::Value ConnectionDriver::get_configuration() const {
  Json::Value result;
  Json::Value copy;
  {
    // Copying first means that get_defaults and the loop run without the lock.
    std::shared_lock lock(settings_mutex);
    copy = settings;
  }
  // Must stay in a named variable: pairing points into it until the loop ends.
  const Json::Value defaults = get_defaults();
  const Json::Value* pairing = find_member(defaults, driver_keys::pairing.c_str());
  if (pairing == nullptr || !pairing->isObject() || !copy.isObject()) return result;
  for (auto it = pairing->begin(); it != pairing->end(); ++it) {
    const std::string member = it.name();
    if (copy.isMember(member)) result[member] = copy[member];
  }
  return result;
}

// The whole document as a copy, neither filtered like get_configuration nor masked like the log
// lines.
Json::Value ConnectionDriver::read_configuration() const {
  std::shared_lock lock(settings_mutex);
  return settings;
}

Json::Value ConnectionDriver::get_defaults() const { return Json::Value(); }

std::chrono::seconds ConnectionDriver::get_reconnect_timeout() const { return kDefaultReconnectTimeout; }

std::string ConnectionDriver::get_radio_webpage() { return std::string(); }

std::string ConnectionDriver::get_ip() const { return text_setting("ip", SettingKey::ip); }

void ConnectionDriver::set_ip(const std::string& ip) {
  std::unique_lock lock(settings_mutex);
  if (!settings.isObject()) settings = Json::Value(Json::objectValue);
  settings[driver_keys::ip] = ip;
}

int ConnectionDriver::get_default_rtsp_jitter_buffer() const { return kDefaultRtspJitterBuffer; }

void ConnectionDriver::warn_wrong_type(const char* key, SettingKey which, const Json::Value& value) const {
  // The value itself is not logged: it may be a secret.
  const unsigned bit = 1u << static_cast<unsigned>(which);
  // fetch_or returns the bits from before, so only one of several concurrent readers logs. For ip
  // the bit is 2: the first call gets it back unset and logs, later calls find it set.
  if ((warned_keys.fetch_or(bit) & bit) == 0)
    LOG_WARN("Setting \"{}\" holds a {} where it needs another type; using its default", key,
             type_text(value));
}

std::string ConnectionDriver::text_setting(const char* key, SettingKey which) const {
  std::shared_lock lock(settings_mutex);
  const Json::Value* member = find_member(settings, key);
  if (member == nullptr) return std::string();
  // asString throws for arrays and objects, so they have to be caught before it.
  if (member->isArray() || member->isObject()) {
    warn_wrong_type(key, which, *member);
    return std::string();
  }
  return member->asString();  // numbers as decimal text, booleans as "true" or "false"
}

int ConnectionDriver::int_setting(const char* key, SettingKey which, int fallback) const {
  std::shared_lock lock(settings_mutex);
  const Json::Value* member = find_member(settings, key);
  if (member == nullptr) return fallback;
  // Text is refused even when it holds digits. Other values need to fit an int: 2.7 is read as 2
  // and true as 1, while 3000000000 gives the fallback.
  if (member->isString() || !member->isConvertibleTo(Json::intValue)) {
    warn_wrong_type(key, which, *member);
    return fallback;
  }
  return member->asInt();
}

std::string ConnectionDriver::name() const { return text_setting("name", SettingKey::name); }

void ConnectionDriver::rename(const std::string& new_name) {
  std::unique_lock lock(settings_mutex);
  if (!settings.isObject()) settings = Json::Value(Json::objectValue);
  settings[driver_keys::name] = new_name;
}

bool ConnectionDriver::autopair() const {
  std::shared_lock lock(settings_mutex);
  const Json::Value* member = find_member(settings, "autopair");
  // Only a JSON true switches it on; 1 or the text "true" counts as off.
  return member != nullptr && member->isBool() && member->asBool();
}

void ConnectionDriver::set_autopair(bool value) {
  std::unique_lock lock(settings_mutex);
  if (!settings.isObject()) settings = Json::Value(Json::objectValue);
  settings[driver_keys::autopair] = value;
}

bool ConnectionDriver::is_mavlink_enabled() const {
  std::shared_lock lock(settings_mutex);
  const Json::Value* member = find_member(settings, "mavlink");
  // The reverse default of autopair: only a JSON false switches it off, and an absent or wrongly
  // typed member leaves it on.
  return !(member != nullptr && member->isBool() && !member->asBool());
}

int ConnectionDriver::download_bandwidth() const {
  return int_setting("download_bandwidth", SettingKey::download_bandwidth, kUnlimited);
}

int ConnectionDriver::streaming_priority() const {
  return int_setting("streaming_priority", SettingKey::streaming_priority, kUnlimited);
}

int ConnectionDriver::rtsp_jitter_buffer() const {
  std::shared_lock lock(settings_mutex);
  const Json::Value* member = find_member(settings, "rtsp_jitter_buffer");
  if (member != nullptr) {
    if (!member->isString() && member->isConvertibleTo(Json::intValue)) return member->asInt();
    warn_wrong_type("rtsp_jitter_buffer", SettingKey::rtsp_jitter_buffer, *member);
  }
  // Runs with the shared lock still held, so get_default_rtsp_jitter_buffer must not lock
  // settings_mutex itself.
  return get_default_rtsp_jitter_buffer();
}

DriverStatusEnum ConnectionDriver::status() const {
  return static_cast<DriverStatusEnum>(stored_status.load());
}

bool ConnectionDriver::is_connected() const {
  // Loaded once, so both comparisons judge the same status even if a report arrives in between.
  const int current = stored_status.load();
  return current == CONNECTED || current == CONFIGURING;
}

void ConnectionDriver::add_custom_setting(std::string setting_name, std::string value) {
  // Logged before the moves below, which may leave both strings empty.
  LOG_INFO("Setting custom setting {} with value {}", setting_name,
           is_secret_member_name(setting_name) ? std::string("********") : value);
  custom[std::move(setting_name)] = std::move(value);
}

std::map<std::string, std::string> ConnectionDriver::custom_settings() const { return custom; }

void ConnectionDriver::register_status_callback(const StatusCallback& callback) {
  // Waits for a status callback in progress, so the old one is no longer running when this
  // returns. A callback must therefore not register another from within itself: it would wait for
  // its own end.
  std::unique_lock lock(status_mutex);
  status_callback = callback;
}

void ConnectionDriver::register_telemetry_callback(const TelemetryCallback& callback) {
  std::unique_lock lock(telemetry_mutex);
  telemetry_callback = callback;
}

void ConnectionDriver::report_status(const DriverStatusEnum& new_status) {
  // Status lock first, settings lock second (name()); nothing takes them the other way round.
  std::shared_lock lock(status_mutex);
  // Without a listener the report ends here, and the stored status keeps its earlier value.
  if (!status_callback) return;
  // Only the log line depends on a change; the listener below also receives repeated statuses.
  if (stored_status.exchange(new_status) != new_status)
    LOG_INFO("Driver {} reported status: {}", name(), static_cast<int>(new_status));
  // A listener's failure must not end the driver thread that reports.
  try {
    status_callback(new_status);
  } catch (const std::exception& e) {
    LOG_ERROR("Status callback of driver {} failed: {}", name(), e.what());
  }
}

void ConnectionDriver::report_telemetry(const std::string& json_text) const {
  // A mutex of its own, so a slow telemetry listener does not hold up the registration of a status
  // callback.
  std::shared_lock lock(telemetry_mutex);
  if (!telemetry_callback) return;
  try {
    telemetry_callback(json_text);
  } catch (const std::exception& e) {
    LOG_ERROR("Telemetry callback of driver {} failed: {}", name(), e.what());
  }
}
