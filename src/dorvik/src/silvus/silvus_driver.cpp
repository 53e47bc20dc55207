/*
 * Drives a radio by JSON-RPC over HTTP and listens to the RSSI datagrams it sends. init starts a
 * worker that pings the radio each cycle, sets it up through silvus_init when it is not connected,
 * then reads datagrams and runs the periodic queries. Set-up and configure both end in
 * apply_unlocked, which writes only what differs from the cached radio values. configure_mutex
 * serialises these two, cache_mutex guards the cached values and the last report, and
 * lifecycle_mutex guards start and stop. An address change joins the worker, so it must run
 * without configure_mutex.
 */
#include "silvus/silvus_driver.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "driver_creators.h"
#include "driver_keys.h"
#include "driver_templates.h"
#include "json_conv.h"
#include "settings_schema_keys.h"
#include "silvus/silvus_tables.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/net/http.h"
#include "utility/utility.h"

const std::string ConnectionDriverSilvus::type_name = driver_templates::silvus().type_name;
const std::string ConnectionDriverSilvus::settings_template = driver_templates::silvus().settings_template;
const std::string ConnectionDriverSilvus::defaults_template = driver_templates::silvus().defaults_template;

namespace {

constexpr const char* kMask = "********";
constexpr uint16_t kRadioHttpPort = 80;
constexpr const char* kApiPath = "/streamscape_api";
constexpr uint16_t kRssiReportPort = 2000;
constexpr const char* kRssiReportPortText = "2000";
constexpr const char* kHighPowerVariable = "OSTREL_SILVUS_MAX_TX_POWER_EN";
constexpr double kSpeedOfLight = 299792458.0;
// Only the first bytes of a report may start a record.
constexpr std::size_t kLastRecordOffset = 107;

using Clock = std::chrono::steady_clock;

// Parameters are sent as a list of texts, numbers included: params({"1000"}) gives ["1000"].
Json::Value params(std::initializer_list<std::string> values) {
  Json::Value array(Json::arrayValue);
  for (const auto& value : values) array.append(value);
  return array;
}

// Element i of a radio answer as text: "" when missing, numbers as their decimal text.
std::string element_text(const Json::Value& result, Json::ArrayIndex i) {
  if (!result.isArray() || i >= result.size()) return std::string();
  const Json::Value& element = result[i];
  if (element.isString()) return element.asString();
  // The order of the tests matters: jsoncpp's isDouble is also true for integers. A whole real
  // such as 20.0 passes isInt64 and gives "20".
  if (element.isInt64()) return std::to_string(element.asInt64());
  if (element.isUInt64()) return std::to_string(element.asUInt64());
  if (element.isDouble()) return fmt::format("{}", element.asDouble());
  if (element.isBool()) return element.asBool() ? "true" : "false";
  return std::string();
}

// A setting as text: strings as they are, integers as decimal text; other types count as
// absent (logged, without the value, which may be a secret).
std::optional<std::string> setting_text(const Json::Value& settings, const std::string& key) {
  // Null settings are allowed by configure and simply hold no setting.
  if (!settings.isObject()) return std::nullopt;
  const Json::Value* value = settings.find(key.data(), key.data() + key.size());
  if (value == nullptr) return std::nullopt;
  if (value->isString()) return value->asString();
  if (value->isInt64()) return std::to_string(value->asInt64());
  if (value->isUInt64()) return std::to_string(value->asUInt64());
  LOG_WARN("Silvus: setting \"{}\" has the wrong type and is ignored", key);
  return std::nullopt;
}

bool setting_flag(const Json::Value& settings, const std::string& key) {
  if (!settings.isObject()) return false;
  const Json::Value* value = settings.find(key.data(), key.data() + key.size());
  if (value == nullptr) return false;
  if (value->isBool()) return value->asBool();
  LOG_WARN("Silvus: setting \"{}\" is not a boolean and reads as false", key);
  return false;
}

// The high-power flag a configuration asks for: the text "1" (or the number 1) or a JSON true
// sets it, any other text or false clears it.
std::optional<bool> high_power_setting(const Json::Value& settings) {
  // A boolean is handled first, because setting_text would log it as a wrong type and ignore it.
  // The text "true" is not "1" and therefore clears the flag.
  const std::string& key = driver_keys::max_tx_power_en;
  if (settings.isObject()) {
    const Json::Value* value = settings.find(key.data(), key.data() + key.size());
    if (value != nullptr && value->isBool()) {
      LOG_INFO("Silvus: setting high power mode to: {}", value->asBool() ? "true" : "false");
      return value->asBool();
    }
  }
  const auto text = setting_text(settings, key);
  if (!text) return std::nullopt;
  LOG_INFO("Silvus: setting high power mode to: {}", cut_for_log(*text));
  return *text == "1";
}

// Text that may reach the radio's URL and the ping command: no blanks, no control characters,
// no leading '-'.
bool acceptable_ip_text(const std::string& ip) {
  // The ping command would take a leading '-' for an option. An empty text passes, since without
  // an address the driver derives one from the local address.
  if (!ip.empty() && ip.front() == '-') return false;
  for (char c : ip) {
    // As a plain char, bytes from 0x80 up could be negative and would fall under the blank limit;
    // as unsigned they pass.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::size_t skip_blanks(const std::string& text, std::size_t i = 0) {
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Leading unsigned decimal number: the text begins with a digit; empty on overflow.
std::optional<uint32_t> leading_unsigned(const std::string& text) {
  // "87 %" gives 87, while " 87" and "-3" give nothing, as neither blanks nor signs are skipped
  // here.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value never grows past ten times the 32-bit limit
    // plus nine and cannot wrap.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Blanks, an optional sign, digits, the rest ignored; a value past the 32-bit range saturates
// when saturate is set, else it is an error (empty).
std::optional<int32_t> leading_int(const std::string& text, bool saturate) {
  // With saturate "99999999999" gives 2147483647, without it nothing; "2412.5" gives 2412 either
  // way.
  std::size_t i = skip_blanks(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Digits stop counting beyond 2^40. That is far outside the 32-bit range, yet small enough
    // that one more multiplication by ten fits in 64 bits.
    if (value <= (int64_t{1} << 40))
      value = value * 10 + (text[i] - '0');
    else
      overflow = true;
  }
  if (negative) value = -value;
  if (overflow || value > std::numeric_limits<int32_t>::max() ||
      value < std::numeric_limits<int32_t>::min()) {
    if (!saturate) return std::nullopt;
    return negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);
}

int32_t read_int(const std::string& text) {
  // For callers that cannot go on without the number: query_beacon catches the exception and
  // returns what it has gathered so far.
  auto value = leading_int(text, false);
  if (!value) throw std::invalid_argument("not an integer: \"" + cut_for_log(text, 32) + "\"");
  return *value;
}

// Blanks, an optional sign, digits with an optional fraction and exponent; the rest ignored.
double read_real(const std::string& text) {
  std::size_t i = skip_blanks(text);
  // from_chars skips no blanks and accepts no plus sign, so both are stepped over first; " +51.5N"
  // reads as 51.5.
  if (i < text.size() && text[i] == '+') ++i;
  double value = 0;
  const char* begin = text.data() + i;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  // Throws for a text without a number and for one outside the range of a double. The GPS and
  // beacon queries catch it.
  if (ec != std::errc() || ptr == begin)
    throw std::invalid_argument("not a number: \"" + cut_for_log(text, 32) + "\"");
  return value;
}

// Other texts, including the empty one for an absent element, give 0, and the queries then ask for
// no coordinates. Only 2 makes them read an altitude.
int gps_status_of(const std::string& mode) {
  if (mode == "locked-3d") return 2;
  if (mode == "locked-2d") return 1;
  return 0;
}

// Length of the longest text anywhere in an answer.
std::size_t longest_text(const Json::Value& value) {
  // getString yields the stored range without a copy and counts embedded zero bytes too. Lists and
  // objects are searched recursively; member names are not measured.
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    return value.getString(&begin, &end) ? static_cast<std::size_t>(end - begin) : 0;
  }
  std::size_t longest = 0;
  if (value.isArray() || value.isObject())
    for (const auto& element : value) longest = std::max(longest, longest_text(element));
  return longest;
}

// Bytes of an answer that is not JSON shown in its failure line.
constexpr std::size_t kNotJsonExcerpt = 64;

// The answer text shown in a failure line: nothing of the answer to a method named after a
// secret (the key), a masked and cut excerpt of any other.
std::string answer_excerpt(const std::string& method, const std::string& body, std::size_t max_bytes) {
  if (is_secret_member_name(method)) return kMask;
  return mask_secrets_in_text(body, max_bytes);
}

}  // namespace

// A report starts with 0x13 0x91 and holds records of 0x13, a type, one byte not used here, a
// length and that many bytes of text. The texts are collected by type first and turned into
// numbers afterwards. On false the caller's report is left untouched.
bool parse_rssi_report(const uint8_t* data, std::size_t size, SilvusRssiReport& report) {
  size = std::min(size, kSilvusRssiBufferSize);
  if (data == nullptr || size < 2 || data[0] != 0x13 || data[1] != 0x91) return false;

  // One text per record type 0x88 to 0x8e.
  std::array<std::string, 7> texts;
  // The scan moves on byte by byte and does not jump over a record's text, so a marker inside a
  // text is considered as well.
  for (std::size_t i = 0; i <= kLastRecordOffset && i + 1 < size; ++i) {
    if (data[i] != 0x13 || data[i + 1] < 0x88 || data[i + 1] > 0x8e) continue;
    if (i + 3 >= size) continue;  // the length byte lies past the datagram
    const std::size_t length = data[i + 3];
    const std::size_t begin = i + 4;
    // A length that points past the datagram is cut to the bytes received.
    const std::size_t end = std::min(begin + length, size);
    // Several records of one type are joined in order: "4" and "5" become "45". An empty record
    // adds nothing.
    if (begin < end)
      texts[data[i + 1] - 0x88].append(reinterpret_cast<const char*>(data + begin), end - begin);
  }
  // An absent or unreadable record counts as 0, and a number too large for 32 bits takes the
  // nearest limit.
  const auto number = [&](uint8_t type) -> int64_t {
    return leading_int(texts[type - 0x88], true).value_or(0);
  };
  const int64_t rssi1 = number(0x88);
  const int64_t rssi2 = number(0x89);
  const int64_t noise = number(0x8c);
  // The smaller of the two readings counts, and 9999 caps it when both are larger.
  const int64_t m = std::min<int64_t>({9999, rssi1, rssi2});
  int64_t snr = m - noise;  // both within 32 bits, so no overflow in 64
  // Small differences are replaced by a value computed from records 0x8d (a) and 0x8e (b). With a
  // = 6412 and b = 6463, d is 1, q is 6400 / 64 = 100 and the SNR is 20.
  if (snr < 10) {
    const double a = static_cast<double>(number(0x8d));
    const double b = static_cast<double>(number(0x8e));
    const double d = (b - a) / 51.0;
    const double q = (a - 12.0 * d) / (64.0 * d);
    // Equal a and b make d zero and q infinite or NaN, and a negative q has no logarithm; these
    // cases get the lowest 32-bit value.
    if (std::isfinite(q) && q > 0)
      snr = static_cast<int64_t>(std::floor(10.0 * std::log10(q)));
    else
      snr = std::numeric_limits<int32_t>::min();
  }
  // The difference of two 32-bit numbers can need 33 bits, so it is limited before the narrowing
  // below.
  snr = std::clamp<int64_t>(snr, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());

  report.rssi1 = static_cast<int32_t>(rssi1);
  report.rssi2 = static_cast<int32_t>(rssi2);
  report.noise = static_cast<int32_t>(noise);
  report.snr = static_cast<int32_t>(snr);
  // From 900 up the combined value is reported as 0, while rssi1 and rssi2 keep their readings:
  // 950 and 1000 give rssi 0.
  report.rssi = m < 900 ? static_cast<int32_t>(m) : 0;
  return true;
}

ConnectionDriverSilvus::ConnectionDriverSilvus() : ConnectionDriverSilvus(Timing{}) {}

ConnectionDriverSilvus::ConnectionDriverSilvus(const Timing& timing) : timing(timing) {}

// The worker uses this object's members, so it is joined before they are destroyed.
ConnectionDriverSilvus::~ConnectionDriverSilvus() { stop(); }

// ---------------------------------------------------------------------------------------------
// JSON-RPC

bool ConnectionDriverSilvus::request(const std::string& method, const Json::Value& parameters,
                                     Json::Value* result, const std::string& address,
                                     int64_t timeout_seconds) {
  // After a stop no new exchange begins, which lets a worker in the middle of a series of calls
  // finish quickly.
  if (stop_flag) return false;
  try {
    Json::Value call_object(Json::objectValue);
    call_object["id"] = method;
    call_object["jsonrpc"] = "2.0";
    call_object["method"] = method;
    if (!parameters.isNull()) call_object["params"] = parameters;
    const std::string text = json::to_string(call_object, false);

    const std::string target = address.empty() ? detect_radio_ip() : address;
    // The parameters of this method are the key itself, so the log line is built from a copy with
    // them masked. The text that is sent stays as it was built above.
    if (method == "enc_key" && call_object.isMember("params")) {
      Json::Value shown = call_object;
      shown["params"] = kMask;
      LOG_DEBUG("Sending request: {} {}", target, json::to_string(shown, false));
    } else {
      LOG_DEBUG("Sending request: {} {}", target, text);
    }
    if (target.empty()) {
      LOG_DEBUG("Request error: {}", "no radio address");
      return false;
    }

    // A negative timeout counts as zero, and the loop below then gives up before its first wait.
    const auto timeout = std::chrono::seconds(std::max<int64_t>(timeout_seconds, 0));
    auto future =
        net::http::request(net::http::Method::POST, net::http::Url{target, kRadioHttpPort, kApiPath},
                           {{net::http::Header::CONTENT_TYPE, "application/json"}}, text,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
    const auto deadline = Clock::now() + timeout;
    // Waits in slices of 100 ms, so a stop is noticed within about that time and not only when the
    // whole timeout has passed.
    while (true) {
      // An abandoned exchange runs out on the I/O thread by itself.
      if (stop_flag) return false;
      if (Clock::now() >= deadline) {
        LOG_DEBUG("Request timeout");
        return false;
      }
      if (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    }
    const net::http::Response response = future.get();
    // An empty body is a failure even with a good status, since there is no result to read.
    if (response.status >= 400 || response.body.empty()) {
      LOG_DEBUG("Request error: {}", response.status);
      return false;
    }
    // Parsed quietly: a failed parse would log the answer, and it may hold the radio's key.
    Json::Value reply;
    std::string parse_errors;
    if (!parse_json_text(response.body, reply, parse_errors)) {
      LOG_DEBUG("Request error: {} answered {} bytes that are not JSON: {}", method, response.body.size(),
                answer_excerpt(method, response.body, kNotJsonExcerpt));
      return false;
    }
    // Only the presence of "result" counts: a refusal that carries just an error fails here, while
    // a result of null is a success with a null answer.
    if (!reply.isObject() || !reply.isMember("result")) {
      LOG_DEBUG("Request error: {}", answer_excerpt(method, response.body, 256));
      return false;
    }
    const Json::Value& answer = reply["result"];
    // Limits the texts before the answer reaches the caller, and with that the cache, the log and
    // the telemetry.
    if (const std::size_t longest = longest_text(answer); longest > kSilvusMaxRadioText) {
      LOG_DEBUG("Request error: {} answered a text of {} bytes (at most {})", method, longest,
                kSilvusMaxRadioText);
      return false;
    }
    // Written only on success, so after a failure the caller's variable still holds what it held
    // before, possibly an earlier answer.
    if (result != nullptr) *result = answer;
    return true;
  } catch (const std::exception& e) {
    LOG_DEBUG("Caught exception: {}", e.what());
    return false;
  }
}

bool ConnectionDriverSilvus::call(const char* method, const Json::Value& parameters, Json::Value* result,
                                  const std::string& address) {
  return request(method, parameters, result, address, timing.request_timeout.count());
}

// ---------------------------------------------------------------------------------------------
// Set-up and configuration

bool ConnectionDriverSilvus::silvus_init() {
  // Held for the whole set-up, so a configure from another thread cannot write between reading the
  // radio's values and applying the configuration.
  std::lock_guard lock(configure_mutex);
  // The first call also shows whether the radio answers at all. If it fails, this function reports
  // no status; the worker then reports the failed set-up.
  if (!call("mcast_xor_disable", params({"0"}))) return false;
  report_status(CONNECTED);

  struct Write {
    const char* method;
    Json::Value parameters;
    const char* failure;
  };
  // Sent in this order and given up at the first refusal. The radio is told to send its RSSI
  // reports to this host at the same port on which the worker opens its subscription.
  const Write writes[] = {
      {"rssi_report_address", params({get_local_ip(), kRssiReportPortText}),
       "Failed to set rssi report address"},
      {"rssi_report_period", params({"1000"}), "Failed to set rssi report period"},
      {"rssi_report_enable", params({"1"}), "Failed to enable rssi report"},
      {"enc_disable", params({"0"}), "Failed to enable encryption"},
      {"enc_disable_confirm", params({"0"}), "Failed to confirm enable encryption"},
      {"enc_key_volatile_disable", params({"1"}), "Failed to set enc key volatile disable"},
  };
  for (const auto& write : writes) {
    if (!call(write.method, write.parameters)) {
      LOG_ERROR("{}", write.failure);
      return false;
    }
  }

  // From here the radio's present values are read into the cache. This must come before
  // apply_unlocked, which compares the configuration with them to find what to write.
  Json::Value result;
  if (!call("nw_name", Json::Value(), &result)) {
    LOG_ERROR("Failed to get network id.");
    return false;
  }
  {
    const std::string id = element_text(result, 0);
    std::lock_guard cache_lock(cache_mutex);
    cached.network_id = id;
  }
  LOG_INFO("Got network id: {}", cut_for_log(element_text(result, 0)));

  if (!call("enc_profile", Json::Value(), &result)) {
    LOG_ERROR("Failed to get encryption profile.");
    return false;
  }
  // The radio names a profile by two texts, and both must match an entry of the table. A pair that
  // is not in the table leaves the cached name as it was.
  if (result.isArray() && result.size() >= 2) {
    for (const auto& profile : silvus_encryption_profiles) {
      if (result[0] == Json::Value(profile.first) && result[1] == Json::Value(profile.second)) {
        {
          std::lock_guard cache_lock(cache_mutex);
          cached.encryption_profile = profile.name;
        }
        LOG_INFO("Got encryption method: {}", profile.name);
        break;
      }
    }
  }

  if (!call("enc_key", Json::Value(), &result)) {
    LOG_ERROR("Failed to get encryption key.");
    return false;
  }
  {
    const std::string key = element_text(result, 0);
    std::lock_guard cache_lock(cache_mutex);
    cached.encryption_key = key;
  }
  LOG_INFO("Got encryption key: {}", kMask);

  if (!call("freq_bw", Json::Value(), &result)) {
    LOG_ERROR("Failed to get channel and bandwidth.");
    return false;
  }
  // The answer holds the frequency first and the bandwidth second, the same order in which
  // apply_unlocked writes them.
  const std::string channel = element_text(result, 0);
  const std::string bandwidth = element_text(result, 1);
  {
    std::lock_guard cache_lock(cache_mutex);
    cached.channel = channel;
    cached.bandwidth = bandwidth;
  }
  LOG_INFO("Got channel: {} and bandwidth: {}", cut_for_log(channel), cut_for_log(bandwidth));

  if (!call("power_dBm", Json::Value(), &result)) {
    LOG_ERROR("Failed to get tx power.");
    return false;
  }
  const std::string power = element_text(result, 0);
  {
    std::lock_guard cache_lock(cache_mutex);
    cached.tx_power = power;
  }
  LOG_INFO("Got tx power: {}", cut_for_log(power));

  // A radio that refuses the driver's configuration must not read as connected. The radio has
  // just answered, so the configuration is applied even while no status has been stored yet.
  const Json::Value configuration = get_configuration();
  LOG_INFO("Configuring Silvus Radio with configuration: {}", to_masked_string(configuration, false));
  // configure_mutex is already held here, hence the call that does not lock it.
  return apply_unlocked(configuration);
}

bool ConnectionDriverSilvus::configure(const Json::Value& settings) {
  if (!settings.isObject() && !settings.isNull()) return false;
  if (auto ip = setting_text(settings, driver_keys::ip)) {
    // A refused address rejects the whole call before the worker or the configuration is touched.
    if (!acceptable_ip_text(*ip)) {
      LOG_ERROR("Silvus: refusing radio address \"{}\"", cut_for_log(*ip, 64));
      return false;
    }
    // Outside the configure mutex: the worker that is joined here may be waiting for it.
    if (*ip != get_ip()) return change_address(settings);
  }
  std::lock_guard lock(configure_mutex);
  return configure_unlocked(settings);
}

// Moves the driver to another radio by ending the worker and starting a new one. True means that
// the new worker runs; the new radio is reached and configured later, by that worker.
bool ConnectionDriverSilvus::change_address(const Json::Value& settings) {
  LOG_INFO("Configuring Silvus Radio with configuration: {}", to_masked_string(settings, false));
  std::lock_guard lifecycle(lifecycle_mutex);
  stop_locked();
  if (is_connected()) report_status(DISCONNECTED);
  // The given members are laid over the stored configuration, so a call that names only the
  // address keeps the other settings for the new radio.
  Json::Value merged = read_configuration();
  if (!merged.isObject()) merged = Json::Value(Json::objectValue);
  for (const auto& member : settings.getMemberNames()) merged[member] = settings[member];
  // init would lock lifecycle_mutex a second time, so the locked variant is called.
  return init_locked(merged);
}

bool ConnectionDriverSilvus::configure_unlocked(const Json::Value& settings) {
  LOG_INFO("Configuring Silvus Radio with configuration: {}", to_masked_string(settings, false));
  if (!settings.isObject() && !settings.isNull()) return false;
  // A radio that is not connected gets the configuration from silvus_init when it connects.
  if (!is_connected()) return false;
  return apply_unlocked(settings);
}

bool ConnectionDriverSilvus::apply_unlocked(const Json::Value& settings) {
  // While the flag is set the worker leaves out its periodic queries. The guard object clears it
  // on each way out, exceptions included.
  configuring_flag = true;
  struct ClearConfiguring {
    std::atomic<bool>& flag;
    ~ClearConfiguring() { flag = false; }
  } clear_configuring{configuring_flag};

  // A false from the base class does not prevent the writes below, but it makes the result false.
  bool ok = ConnectionDriver::configure(settings);
  bool changed = false;
  // Comparing with a copy means cache_mutex is not held during the calls to the radio, which may
  // last as long as their timeout.
  const Cache before = cache();

  if (auto id = setting_text(settings, driver_keys::network_id); id && *id != before.network_id) {
    LOG_INFO("Setting network id to {}", *id);
    // The cache changes only after the radio has accepted the value, so a refused one still
    // differs and is sent again by the next configuration.
    if (call("nw_name", params({*id}))) {
      std::lock_guard cache_lock(cache_mutex);
      cached.network_id = *id;
      changed = true;
    } else {
      LOG_ERROR("Failed to set network id");
      ok = false;
    }
  }

  if (auto method = setting_text(settings, driver_keys::encryption_method)) {
    // A name that is not in the table is passed over without an error and without a call.
    const SilvusEncryptionProfile* profile = find_silvus_profile(*method);
    if (profile != nullptr && *method != before.encryption_profile) {
      LOG_INFO("Setting encryption profile to {}", profile->name);
      if (call("enc_profile", params({profile->first, profile->second}))) {
        std::lock_guard cache_lock(cache_mutex);
        cached.encryption_profile = profile->name;
        changed = true;
      } else {
        LOG_ERROR("Failed to set encryption profile");
        ok = false;
      }
    }
  }

  if (auto key = setting_text(settings, driver_keys::encryption_key); key && *key != before.encryption_key) {
    LOG_INFO("Setting encryption key to {}", kMask);
    if (call("enc_key", params({*key}))) {
      std::lock_guard cache_lock(cache_mutex);
      cached.encryption_key = *key;
      changed = true;
    } else {
      LOG_ERROR("Failed to set encryption key");
      ok = false;
    }
  }

  const auto channel = setting_text(settings, driver_keys::channel);
  const auto bandwidth = setting_text(settings, driver_keys::bandwidth);
  if ((channel && *channel != before.channel) || (bandwidth && *bandwidth != before.bandwidth)) {
    // The radio takes both values in one call, so the one not given is filled from the cache: a
    // new channel "2450" with a cached bandwidth "20" sends ["2450", "20"].
    const std::string new_channel = channel.value_or(before.channel);
    const std::string new_bandwidth = bandwidth.value_or(before.bandwidth);
    LOG_INFO("Setting frequency to {} and bandwidth to {}", new_channel, new_bandwidth);
    if (call("freq_bw", params({new_channel, new_bandwidth}))) {
      std::lock_guard cache_lock(cache_mutex);
      cached.channel = new_channel;
      cached.bandwidth = new_bandwidth;
    } else {
      LOG_ERROR("Failed to set bandwidth and frequency");
      ok = false;
    }
  }

  if (auto power = setting_text(settings, driver_keys::tx_power); power && *power != before.tx_power) {
    LOG_INFO("Setting tx power to {}", *power);
    if (call("power_dBm", params({*power}))) {
      std::lock_guard cache_lock(cache_mutex);
      cached.tx_power = *power;
    } else {
      // A refused power is logged and does not make the configuration fail, unlike the writes
      // above.
      LOG_ERROR("Failed to set tx power");
    }
  }

  // Kept in the driver and not sent to the radio; it decides how far the power list of
  // connection_settings reaches.
  if (auto high = high_power_setting(settings)) high_power = *high;

  // One failed write reports the radio as disconnected, and the worker then goes through the
  // set-up again instead of running on with part of the configuration.
  if (!ok) {
    report_status(DISCONNECTED);
  } else if (changed) {
    LOG_INFO("Write to flash");
    call("setenvlinsingle", Json::Value());
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

bool ConnectionDriverSilvus::init(const Json::Value& settings) {
  std::lock_guard lifecycle(lifecycle_mutex);
  return init_locked(settings);
}

bool ConnectionDriverSilvus::init_locked(const Json::Value& settings) {
  // Checked before anything is stopped, so a refused address leaves a running worker alone.
  if (auto ip = setting_text(settings, driver_keys::ip); ip && !acceptable_ip_text(*ip)) {
    LOG_ERROR("Silvus: refusing radio address \"{}\"", cut_for_log(*ip, 64));
    return false;
  }
  // The caller must have stopped the driver; a running worker is ended first all the same.
  stop_locked();
  // The base class takes the settings first, because the worker reads the address and the
  // configuration from it as soon as it runs.
  if (!ConnectionDriver::init(settings)) return false;
  battery_flag = setting_flag(settings, driver_keys::capabilities::battery);
  extended_telemetry_flag = setting_flag(settings, driver_keys::capabilities::extended_telemetry);
  beacon_flag = setting_flag(settings, driver_keys::capabilities::beacon);

  // The environment gives the starting value of the high-power setting; without the variable it is
  // "0".
  const char* high = std::getenv(kHighPowerVariable);
  const std::string high_text = high != nullptr ? high : "0";
  // Published once: the host may read the custom settings while an address change re-inits.
  auto custom = custom_settings();
  auto found = custom.find(driver_keys::max_tx_power_en);
  if (found == custom.end() || found->second != high_text)
    add_custom_setting(driver_keys::max_tx_power_en, high_text);

  // Must be cleared before the thread starts: with the flag set the worker's loop would end at
  // once and each request would be turned away.
  stop_flag = false;
  return start_worker();
}

bool ConnectionDriverSilvus::start_worker() {
  // The thread constructor throws when the system has no thread to give; init then returns false
  // and nothing is left to join.
  try {
    worker_thread = std::thread(&ConnectionDriverSilvus::worker, this);
    return true;
  } catch (const std::system_error& e) {
    LOG_ERROR("Silvus: cannot start the worker thread: {}", e.what());
    return false;
  }
}

void ConnectionDriverSilvus::stop() {
  // A thread cannot join itself. Waiting for lifecycle_mutex here could also block for good, if
  // another thread holds it while it joins this worker.
  if (worker_thread.joinable() && worker_thread.get_id() == std::this_thread::get_id()) {
    // A callback on the worker itself: only flag, the owner's stop joins.
    std::lock_guard lock(worker_mutex);
    stop_flag = true;
    worker_cv.notify_all();
    return;
  }
  std::lock_guard lifecycle(lifecycle_mutex);
  stop_locked();
}

void ConnectionDriverSilvus::stop_locked() {
  {
    // The flag changes under the worker's mutex. Otherwise the notification could fall between the
    // worker's test of the flag and its sleep, and the stop would wait for a full cycle.
    std::lock_guard lock(worker_mutex);
    stop_flag = true;
    worker_cv.notify_all();
  }
  // Joined after the lock is released, because the worker needs that mutex to wake up. A second
  // stop finds nothing joinable and does nothing.
  if (worker_thread.joinable() && worker_thread.get_id() != std::this_thread::get_id()) worker_thread.join();
}

// ---------------------------------------------------------------------------------------------
// Addresses

std::string ConnectionDriverSilvus::get_local_ip() const {
  const std::string ip = get_ip();
  // The leading :: selects the free function, which this member would otherwise hide. Without a
  // configured address the known prefixes are tried in order and the first match wins.
  if (!ip.empty()) return ::get_local_ip(ip);
  for (const char* prefix : silvus_ip_prefixes) {
    std::string local = ::get_local_ip(prefix);
    if (!local.empty()) return local;
  }
  return std::string();
}

// A configured address wins. Otherwise the radio's is derived from the host's own by lowering the
// second part by 16, but not below 0: 20 becomes 4, and 3 becomes 0. The other three parts stay.
std::string ConnectionDriverSilvus::detect_radio_ip() const {
  const std::string ip = get_ip();
  if (!ip.empty()) return ip;
  const std::string local = get_local_ip();
  const auto parts = split(local, '.');
  // A local address that does not have four parts is returned unchanged. The empty text is one
  // such case, and the worker treats it as a radio out of reach.
  if (parts.size() != 4) return local;
  int n = 0;
  const auto& second = parts[1];
  auto [ptr, ec] = std::from_chars(second.data(), second.data() + second.size(), n);
  // The whole part must be a number; trailing characters also lead to the unchanged local address.
  if (ec != std::errc() || ptr != second.data() + second.size()) return local;
  return parts[0] + "." + std::to_string(n < 16 ? 0 : n - 16) + "." + parts[2] + "." + parts[3];
}

std::string ConnectionDriverSilvus::get_radio_webpage() { return "http://" + detect_radio_ip(); }

ConnectionDriverSilvus::Cache ConnectionDriverSilvus::cache() const {
  // Callers get a copy taken under the lock, so the values belong together and can be used without
  // holding it.
  std::lock_guard lock(cache_mutex);
  return cached;
}

SilvusRssiReport ConnectionDriverSilvus::last_rssi_report() const {
  std::lock_guard lock(cache_mutex);
  return last_report;
}

// ---------------------------------------------------------------------------------------------
// Worker

bool ConnectionDriverSilvus::receive_burst(SilvusRssiSubscription& rssi,
                                           std::array<uint8_t, kSilvusRssiBufferSize>& buffer,
                                           std::size_t& size) {
  // Passed on before each burst, since the derived address follows the host's own and may change
  // between cycles.
  rssi.set_radio(detect_radio_ip());
  bool received = false;
  // A burst lasts at most one cycle, so a sender that never pauses cannot hold up the queries.
  const auto burst_end = Clock::now() + timing.cycle;
  while (!stop_flag && Clock::now() < burst_end) {
    // Each datagram goes into the same buffer, so a burst leaves its latest report there. A pause
    // of receive_timeout, or a stop, ends it.
    if (!rssi.take(buffer, size, timing.receive_timeout, stop_flag)) break;  // the burst is over
    received = true;
  }
  return received;
}

void ConnectionDriverSilvus::report_rssi_telemetry() {
  // Both copies are taken before the object is built, so no lock is held while the telemetry is
  // reported.
  const Cache values = cache();
  const SilvusRssiReport report = last_rssi_report();
  Json::Value telemetry(Json::objectValue);
  telemetry[driver_keys::telemetry::rssi] = report.rssi;
  telemetry[driver_keys::telemetry::rssi1] = report.rssi1;
  telemetry[driver_keys::telemetry::rssi2] = report.rssi2;
  telemetry[driver_keys::telemetry::snr] = report.snr;
  telemetry[driver_keys::telemetry::noise] = report.noise;
  // A cached value without a leading integer is left out rather than guessed.
  if (auto v = leading_int(values.channel, true)) telemetry[driver_keys::telemetry::frequency] = *v;
  if (auto v = leading_int(values.bandwidth, true)) telemetry[driver_keys::telemetry::bandwidth] = *v;
  if (auto v = leading_int(values.tx_power, true)) telemetry[driver_keys::telemetry::txpower] = *v;
  telemetry[driver_keys::telemetry::network_id] = values.network_id;
  report_telemetry(json::to_string(telemetry, false));
}

void ConnectionDriverSilvus::worker() {
  set_thread_name("Worker" + name());
  LOG_INFO("Starting ConnectionDriverSilvus worker thread.");

  std::unique_ptr<SilvusRssiSubscription> rssi;
  std::array<uint8_t, kSilvusRssiBufferSize> buffer{};
  // Cycles still to sit out after a failed set-up. In these the worker does nothing but wait, not
  // even ping.
  int skip = 0;
  const auto start = Clock::now();
  // Set one spacing back so that the first RSSI report goes out at once. The other times begin at
  // the start, so each query first runs after a full period.
  auto last_rssi = start - timing.rssi_spacing;
  auto last_battery = start, last_temperature = start, last_beacon = start, last_gps = start;

  while (!stop_flag) {
    try {
      if (skip > 0) {
        --skip;
      } else {
        const std::string radio = detect_radio_ip();
        // An empty address counts as unreachable without starting a ping.
        const bool reachable = !radio.empty() && ping(radio, timing.ping_timeout);
        if (!reachable) {
          // Only the change from connected to lost clears the cache and is reported; further
          // failed pings stay silent. The next silvus_init reads the values from the radio again.
          if (is_connected()) {
            {
              std::lock_guard lock(cache_mutex);
              cached.encryption_key.clear();
              cached.channel.clear();
              cached.tx_power.clear();
              cached.network_id.clear();
            }
            report_status(DISCONNECTED);
          }
        } else if (!is_connected()) {
          // An old subscription is dropped before the set-up, and a new one is opened further down
          // once the radio is connected.
          rssi.reset();
          if (silvus_init()) {
            report_status(CONNECTED);
          } else {
            report_status(CONFIGURATION_FAILED);
            // With a value of 3, three cycles pass before the radio is tried again, which spares a
            // refusing radio a set-up in each cycle.
            skip = timing.failed_setup_skip_cycles;
          }
        }

        // Asked anew, since the set-up above or a configure on another thread may have changed the
        // status.
        if (is_connected()) {
          // open may yield nothing; RSSI is then left out for this cycle and opening is tried
          // again in the next.
          if (!rssi) rssi = SilvusRssiSubscription::open(kRssiReportPort);
          if (rssi && !stop_flag) {
            std::size_t size = 0;
            if (receive_burst(*rssi, buffer, size)) {
              // Parsing works on a copy, and the shared report is replaced in one step under the
              // lock only if the datagram was accepted.
              SilvusRssiReport report = last_rssi_report();
              if (parse_rssi_report(buffer.data(), size, report)) {
                {
                  std::lock_guard lock(cache_mutex);
                  last_report = report;
                }
                const auto now = Clock::now();
                // Each accepted report updates last_report, but telemetry goes out at most once
                // per rssi_spacing.
                if (now - last_rssi >= timing.rssi_spacing) {
                  report_rssi_telemetry();
                  last_rssi = now;
                }
              }
              buffer.fill(0);
            }
          }

          // The queries stay off the radio while a configuration is being written.
          if (!stop_flag && !configuring_flag) {
            const auto now = Clock::now();
            const auto run = [&](bool enabled, Clock::time_point& last, std::chrono::milliseconds period,
                                 Json::Value (ConnectionDriverSilvus::*query)()) {
              if (!enabled || now - last < period || stop_flag) return;
              // Noted before the query runs, so one that fails or takes long waits for a full
              // period too and is not repeated in each cycle.
              last = now;
              const Json::Value result = (this->*query)();
              // A null result is how a query says that it has nothing to report.
              if (!result.isNull()) report_telemetry(json::to_string(result, false));
            };
            run(battery_flag, last_battery, timing.battery_period, &ConnectionDriverSilvus::query_battery);
            run(extended_telemetry_flag, last_temperature, timing.temperature_period,
                &ConnectionDriverSilvus::query_temperature);
            run(beacon_flag, last_beacon, timing.beacon_period, &ConnectionDriverSilvus::query_beacon);
            run(true, last_gps, timing.gps_period, &ConnectionDriverSilvus::query_gps);
          }
        }
      }
    } catch (const std::exception& e) {
      // An exception ends only the current cycle; the worker waits as usual and goes on.
      LOG_ERROR("Silvus worker: caught exception: {}", e.what());
    }

    std::unique_lock lock(worker_mutex);
    // Sleeps for one cycle or until a stop. The predicate catches a stop that was flagged before
    // the wait and ignores spurious wake-ups.
    worker_cv.wait_until(lock, Clock::now() + timing.cycle, [this] { return stop_flag.load(); });
  }

  rssi.reset();
  // Runs however the loop was left, so a stopped driver does not go on reading as connected.
  report_status(DISCONNECTED);
}

// ---------------------------------------------------------------------------------------------
// Queries

Json::Value ConnectionDriverSilvus::query_battery() {
  Json::Value result;
  if (!call("battery_percent", Json::Value(), &result)) return Json::Value();
  // "87 %" gives 87; a text that does not begin with a digit yields no telemetry at all.
  const auto value = leading_unsigned(element_text(result, 0));
  if (!value) return Json::Value();
  Json::Value telemetry(Json::objectValue);
  telemetry[driver_keys::telemetry::battery] = *value;
  return telemetry;
}

Json::Value ConnectionDriverSilvus::query_temperature() {
  Json::Value result;
  if (!call("read_current_temperature", Json::Value(), &result)) return Json::Value();
  const auto value = leading_unsigned(element_text(result, 0));
  if (!value) return Json::Value();
  // The latest RSSI and SNR go out along with the temperature; no new datagram is awaited for
  // them.
  const SilvusRssiReport report = last_rssi_report();
  Json::Value telemetry(Json::objectValue);
  telemetry[driver_keys::telemetry::rssi] = report.rssi;
  telemetry[driver_keys::telemetry::snr] = report.snr;
  // Only the low 16 bits are kept, so 65579 would be reported as 43.
  telemetry[driver_keys::telemetry::temperature] = static_cast<unsigned>(*value & 0xffffu);
  return telemetry;
}

Json::Value ConnectionDriverSilvus::query_gps() {
  Json::Value telemetry;
  try {
    Json::Value result;
    // Stays -1 when the mode cannot be read. The coordinates are then still asked for, but without
    // the altitude, which needs status 2.
    int status = -1;
    if (call("gps_mode", Json::Value(), &result)) {
      status = gps_status_of(element_text(result, 0));
      telemetry[driver_keys::telemetry::gps_status] = status;
      // Without a fix the status alone is reported, and the second call is saved.
      if (status == 0) return telemetry;
    }
    if (!call("gps_coordinates", Json::Value(), &result)) return telemetry;
    if (!result.isArray()) throw std::invalid_argument("gps_coordinates: the answer is not a list");
    telemetry[driver_keys::telemetry::gps_lat] = read_real(element_text(result, 0));
    telemetry[driver_keys::telemetry::gps_lon] = read_real(element_text(result, 1));
    if (status == 2) telemetry[driver_keys::telemetry::gps_alt] = read_real(element_text(result, 2));
  } catch (const std::exception& e) {
    // Members stored before the exception are still returned, for example the status when the
    // latitude cannot be read.
    LOG_WARN("Caught exception: {}", e.what());
  }
  return telemetry;
}

Json::Value ConnectionDriverSilvus::query_beacon() {
  Json::Value telemetry;
  try {
    Json::Value result;
    // Asked for once and then kept in node_id; the later runs need it only to find this radio's
    // own rows in the network list.
    if (node_id.empty()) {
      if (!call("nodeid", Json::Value(), &result) || !result.isArray() || result.empty() ||
          !result[0].isString() || result[0].asString().empty())
        return Json::Value();
      node_id = result[0].asString();
      LOG_INFO("NodeID Vector: {}", cut_for_log(node_id));
    }
    Json::Value tof;
    if (!call("current_tof", Json::Value(), &tof) || !tof.isArray() || tof.empty() || !tof[0].isString() ||
        tof[0].asString().empty())
      return Json::Value();
    Json::Value network;
    // The network list is optional: without it distance and delay are still reported, but no link
    // quality or position of the other node.
    const bool have_network = call("network_status", Json::Value(), &network);
    if (have_network && !network.isArray())
      throw std::invalid_argument("network_status: the answer is not a list");

    const auto radio_parts = split(detect_radio_ip(), '.');
    // The answer is a flat list in groups of three: node id, time of flight, delay. A flight time
    // of 0.00001 times the speed of light gives a distance of 2997.92458.
    for (Json::ArrayIndex i = 0; i < tof.size(); i += 3) {
      const int32_t beacon_id = read_int(element_text(tof, i));
      telemetry[driver_keys::telemetry::beacon_id] = beacon_id;
      telemetry[driver_keys::telemetry::beacon_distance] =
          read_real(element_text(tof, i + 1)) * kSpeedOfLight;
      telemetry[driver_keys::telemetry::beacon_delay] = read_real(element_text(tof, i + 2));

      bool matched = false;
      if (have_network) {
        // Also groups of three: a node, its neighbour and the quality of their link. A row counts
        // when the first is this radio and the second is the beacon at hand.
        for (Json::ArrayIndex j = 0; j < network.size(); j += 3) {
          if (element_text(network, j) != node_id) continue;
          // Compared as JSON values, so both the type and the content must agree. The bound comes
          // first, as the last group may be incomplete.
          if (j + 1 >= network.size() || !(network[j + 1] == tof[i])) continue;
          telemetry[driver_keys::telemetry::beacon_link_quality] = read_int(element_text(network, j + 2));
          matched = true;
        }
      }
      // Without two address parts or with an id outside two octets there is no node address.
      if (!matched || radio_parts.size() < 2 || beacon_id < 0 || beacon_id > 0xffff) continue;
      // The node id gives the last two parts and this radio the first two: 513 is 2 * 256 + 1 and
      // ends in 2 and 1.
      const std::string node_address = radio_parts[0] + "." + radio_parts[1] + "." +
                                       std::to_string(beacon_id / 256) + "." +
                                       std::to_string(beacon_id % 256);
      int status = -1;
      // Asked at the other node's own address, so this is the beacon's position and not that of
      // this radio.
      if (call("gps_mode", Json::Value(), &result, node_address)) {
        status = gps_status_of(element_text(result, 0));
        telemetry[driver_keys::telemetry::beacon_gps_status] = status;
        // Without a fix at that node the query ends here with what it has, and later groups are
        // not looked at.
        if (status == 0) return telemetry;
      }
      if (call("gps_coordinates", Json::Value(), &result, node_address)) {
        if (!result.isArray()) throw std::invalid_argument("gps_coordinates: the answer is not a list");
        telemetry[driver_keys::telemetry::beacon_gps_lat] = read_real(element_text(result, 0));
        telemetry[driver_keys::telemetry::beacon_gps_lon] = read_real(element_text(result, 1));
        if (status == 2)
          telemetry[driver_keys::telemetry::beacon_gps_alt] = read_real(element_text(result, 2));
      }
    }
  } catch (const std::exception& e) {
    // One unreadable number ends the query, but the members gathered before it are still reported.
    LOG_WARN("Caught exception: {}", e.what());
  }
  return telemetry;
}

// ---------------------------------------------------------------------------------------------
// Settings lists

namespace {

// Builds a choice list from a table of numbers. values and labels run in parallel, and index is
// the position of the chosen entry, not its value. The fallback position stands when the cached
// text matches no entry, as it does when it is empty.
template <typename Table>
Json::Value number_entry(const char* name, const char* description, const Table& table,
                         const std::string& cached, int fallback) {
  namespace keys = settings_schema_keys;
  Json::Value entry(Json::objectValue);
  entry[keys::name] = name;
  entry[keys::description] = description;
  entry[keys::values] = Json::Value(Json::arrayValue);
  entry[keys::labels] = Json::Value(Json::arrayValue);
  int index = fallback;
  for (std::size_t i = 0; i < table.size(); ++i) {
    entry[keys::labels].append(std::to_string(table[i]) + " MHz");
    entry[keys::values].append(table[i]);
    // Compared as text: a cached "20" finds the entry 20, while "20.0" does not and leaves the
    // fallback.
    if (std::to_string(table[i]) == cached) index = static_cast<int>(i);
  }
  entry[keys::index] = index;
  return entry;
}

Json::Value profile_entry(const char* description, const std::string& cached) {
  namespace keys = settings_schema_keys;
  Json::Value entry(Json::objectValue);
  entry[keys::name] = driver_keys::encryption_method;
  entry[keys::description] = description;
  entry[keys::values] = Json::Value(Json::arrayValue);
  entry[keys::labels] = Json::Value(Json::arrayValue);
  // The first profile is preselected when the cached name is empty or unknown.
  int index = 0;
  for (std::size_t i = 0; i < silvus_encryption_profiles.size(); ++i) {
    entry[keys::labels].append(silvus_encryption_profiles[i].name);
    entry[keys::values].append(silvus_encryption_profiles[i].name);
    if (cached == silvus_encryption_profiles[i].name) index = static_cast<int>(i);
  }
  entry[keys::index] = index;
  return entry;
}

}  // namespace

Json::Value ConnectionDriverSilvus::connection_settings() {
  namespace keys = settings_schema_keys;
  const Cache values = cache();
  Json::Value list(Json::arrayValue);
  list.append(number_entry("channel", "Channel", silvus_frequencies, values.channel,
                           static_cast<int>(silvus_frequencies.size()) - 1));
  list.append(number_entry("bandwidth", "Bandwidth", silvus_bandwidths, values.bandwidth,
                           static_cast<int>(silvus_bandwidths.size()) - 1));

  Json::Value power(Json::objectValue);
  power[keys::name] = driver_keys::tx_power;
  power[keys::description] = "TX Power";
  power[keys::values] = Json::Value(Json::arrayValue);
  power[keys::labels] = Json::Value(Json::arrayValue);
  power[keys::local] = true;
  // Position 20 stands for 30 dBm, as the list begins at 10. It is used when the cached power is
  // not in the list.
  int index = 20;
  // Gives 31 entries with high power and 27 without. silvus_power_steps is indexed by dbm - 10, so
  // it needs an entry for each of the 31.
  const int highest = high_power ? 40 : 36;
  for (int dbm = 10; dbm <= highest; ++dbm) {
    power[keys::values].append(dbm);
    power[keys::labels].append(std::to_string(dbm) + " dBm - " +
                               silvus_power_steps[static_cast<std::size_t>(dbm - 10)] + " W");
    if (std::to_string(dbm) == values.tx_power) index = dbm - 10;
  }
  power[keys::index] = index;
  list.append(power);
  return list;
}

Json::Value ConnectionDriverSilvus::pairing_channel_setting() const {
  // The empty cached text matches nothing, so pairing starts at position 16 whatever channel the
  // radio uses now.
  return number_entry("channel", "Pairing Channel", silvus_frequencies, std::string(), 16);
}

Json::Value ConnectionDriverSilvus::pairing_bandwidth_setting() const {
  return number_entry("bandwidth", "Pairing Bandwidth", silvus_bandwidths, std::string(), 1);
}

Json::Value ConnectionDriverSilvus::pairing_encryption_method_setting() const {
  // Unlike channel and bandwidth, the pairing method starts from the profile last read from the
  // radio or written to it.
  return profile_entry("Pairing Encryption Method", cache().encryption_profile);
}

Json::Value ConnectionDriverSilvus::pairing_settings() {
  Json::Value list;
  // Parsed anew for each call, so the entries appended below never pile up. A template that is not
  // a list is an error for the caller.
  if (!string_to_json(settings_template, list) || !list.isArray())
    throw std::invalid_argument("Couldn't parse pairing settings!");
  list.append(pairing_channel_setting());
  list.append(pairing_bandwidth_setting());
  list.append(pairing_encryption_method_setting());
  return list;
}

std::unique_ptr<ConnectionDriver> dorvik::creators::silvus() {
  return std::make_unique<ConnectionDriverSilvus>();
}
