/*
 * Talks to a radio over HTTPS with a client certificate. A worker thread pings the radio in
 * cycles; when it answers and the driver is not connected, the active preset and the whole
 * configuration are read into a cache guarded by cache_mutex. configure edits a copy of that
 * configuration on the caller's thread, writes it back, and updates the cache only if its
 * generation number has not moved meanwhile. The settings lists are built from the same cache.
 * init starts the worker; the destructor sets stop_requested, which cuts waits and requests short,
 * and then joins it.
 */
#include "trellisware/trellisware_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "driver_creators.h"
#include "driver_keys.h"
#include "driver_templates.h"
#include "json_conv.h"
#include "settings_schema_keys.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/net/http.h"
#include "utility/utility.h"

namespace {

const std::string trellisware_configuration_path = "/raw/tww/configuration";
const std::string trellisware_active_preset_path = "/raw/tww/configuration/active_preset/index";
const std::string trellisware_tx_power_path = "/raw/tww/configuration/transmit_power_override_mw";
// Selected in the settings lists while the cache holds no value; configure does not send them.
// Frequency and bandwidth are in Hz, power in mW.
const std::string trellisware_default_frequency = "2500000000";
const std::string trellisware_default_bandwidth = "10000000";
const std::string trellisware_default_tx_power = "2000";

// Where the client identity comes from: the PEM text itself, or a file holding it.
constexpr const char* kBundleSetting = "client_key_bundle";
constexpr const char* kBundleFileSetting = "client_key_bundle_file";
// A bundle is a few kilobytes; anything far larger is not one.
constexpr off_t kMaxBundleFileSize = 256 * 1024;

constexpr uint16_t kRadioPort = 443;
constexpr int kPingTries = 3;
// The worker counts this down one per cycle, so after a lost connection ten cycles pass without a
// ping and the eleventh looks for the radio again.
constexpr int kCyclesSkippedAfterTimeout = 10;
// Longest single wait on a pending reply, and so about the longest a stop goes unnoticed in
// exchange.
constexpr auto kWaitStep = std::chrono::milliseconds(100);

const std::vector<int> kBandwidthsMhz{4, 6, 8, 10, 12, 16, 20, 40};
const std::vector<std::string> kTxPowers{"100", "250", "500", "1000", "2000"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A whole decimal number of type T: digits only (surrounding blanks, such as the line end of a
// radio answer, are dropped), in the range of T. Signs, fractions and trailing text are refused.
template <typename T>
std::optional<T> whole_number(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // The largest unsigned 64-bit number has 20 digits, so longer text is refused before parsing,
  // even when it is only padded with zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  // from_chars accepts a minus sign for signed types, so signs have to be refused before it runs.
  // Callers rely on the result never being negative.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for T ends here: "3000000000" is refused as int32_t but accepted as
  // int64_t.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A JSON value of radio data as a whole number of type T: an integral number or a digit text.
template <typename T>
std::optional<T> json_number(const Json::Value& value) {
  if (value.isString()) return whole_number<T>(value.asString());
  // JsonCpp also counts a real without a fraction as integral, so 10000000.0 passes here while 2.5
  // does not.
  if (value.isBool() || !value.isIntegral()) return std::nullopt;
  if (value.isInt64()) {
    // The value is checked against the range of T before the cast, which would otherwise silently
    // change it: 3000000000 fits int64_t but not int32_t.
    const int64_t n = value.asInt64();
    if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(n);
  }
  return std::nullopt;  // beyond 64-bit signed: no frequency, bandwidth or power is that large
}

// A setting as the text the radio is given; false for arrays and objects, which have none.
bool setting_text(const Json::Value& value, std::string& text) {
  if (value.isString()) {
    text = value.asString();
  } else if (value.isBool()) {
    text = value.asBool() ? "true" : "false";
  } else if (value.isNull()) {
    // Null turns into empty text, which whole_number does not take for a number.
    text.clear();
  } else if (value.isIntegral() && value.isInt64()) {
    text = std::to_string(value.asInt64());
  } else if (value.isIntegral() && value.isUInt64()) {
    text = std::to_string(value.asUInt64());
  } else if (value.isNumeric()) {
    // Reals that are not whole 64-bit numbers arrive here; a fraction keeps its decimal point in
    // the text, so whole_number refuses it later.
    text = value.asString();
  } else {
    return false;
  }
  return true;
}

// Outside text as it may appear in a log line: secrets masked, cut, and escaped.
std::string loggable(const std::string& text) {
  // Writing the text as a JSON string turns line breaks and control characters into escapes, so a
  // radio answer stays on one log line.
  return json::to_string(Json::Value(mask_secrets_in_text(text, 256)), false);
}

// A setting value for a log line: a plain number as it is, anything else escaped.
std::string shown(const std::string& text) {
  const bool plain = !text.empty() && text.size() <= 32 &&
                     std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  return plain ? text : loggable(text);
}

// Builds one entry of a settings list. values and labels are parallel, so labels must hold at
// least as many elements as values.
Json::Value settings_entry(const std::string& name, const std::string& description,
                           const std::vector<std::string>& values, const std::vector<std::string>& labels,
                           const std::string& current) {
  Json::Value entry(Json::objectValue);
  entry[settings_schema_keys::name] = name;
  entry[settings_schema_keys::description] = description;
  entry[settings_schema_keys::values] = Json::Value(Json::arrayValue);
  entry[settings_schema_keys::labels] = Json::Value(Json::arrayValue);
  // Stays 0, the first choice, when current is not among the values, as with a radio tuned to 2505
  // MHz, which the 10 MHz grid does not offer.
  unsigned index = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    entry[settings_schema_keys::values].append(values[i]);
    entry[settings_schema_keys::labels].append(labels[i]);
    if (values[i] == current) index = static_cast<unsigned>(i);
  }
  entry[settings_schema_keys::index] = index;
  return entry;
}

// The PEM text of a bundle file that only its owner may read; empty with a reason otherwise.
std::string read_bundle_file(const std::string& path, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    reason = "the client certificate bundle file cannot be opened";
    return {};
  }
  std::string text;
  struct stat info {};
  // The checks use the open descriptor and not the path, so they concern the very file that is
  // read below, even if the path is replaced in between.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = "the client certificate bundle file is not a regular file";
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // It holds the private key: a file others may read is refused, as ssh does.
    reason =
        "the client certificate bundle file is accessible by group or others (mode must be 0600 or 0400)";
  } else if (info.st_size > kMaxBundleFileSize) {
    reason = "the client certificate bundle file is too large";
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        reason = "the client certificate bundle file cannot be read";
        // Empty text is how the caller recognises failure, so a partly read bundle must not be
        // returned.
        text.clear();
        break;
      }
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      // Checked again while reading, because the file can grow after fstat reported its size.
      if (text.size() > static_cast<std::size_t>(kMaxBundleFileSize)) {
        reason = "the client certificate bundle file is too large";
        text.clear();
        break;
      }
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

const std::string ConnectionDriverTrellisWare::type_name = driver_templates::trellisware().type_name;
const std::string ConnectionDriverTrellisWare::settings_template =
    driver_templates::trellisware().settings_template;
const std::string ConnectionDriverTrellisWare::defaults_template =
    driver_templates::trellisware().defaults_template;

ConnectionDriverTrellisWare::ConnectionDriverTrellisWare() : ConnectionDriverTrellisWare(Timing{}) {}

ConnectionDriverTrellisWare::ConnectionDriverTrellisWare(const Timing& timing_)
    : timing(timing_), base_part(this) {}

// Asks for the configuration on each call and keeps no copy of the address. A missing address, or
// one that is neither text nor number, gives empty text.
std::string ConnectionDriverTrellisWare::radio_ip() const {
  const Json::Value settings = base_part->ConnectionDriver::read_configuration();
  if (!settings.isObject()) return {};
  const Json::Value& ip = settings[driver_keys::ip];
  return ip.isString() || ip.isNumeric() ? ip.asString() : std::string();
}

void ConnectionDriverTrellisWare::report(DriverStatusEnum status) {
  // report_status reached through the base part's address, not through this object's.
  void (ConnectionDriver::*report_member)(const DriverStatusEnum&) =
      &ConnectionDriverTrellisWare::report_status;
  (base_part->*report_member)(status);
}

ConnectionDriverTrellisWare::~ConnectionDriverTrellisWare() {
  {
    // The flag is set under the mutex the worker waits with. Otherwise the worker could find it
    // false, miss the notification just before it starts waiting, and sleep for a full cycle.
    std::lock_guard<std::mutex> lock(wake_mutex);
    stop_requested = true;
  }
  wake.notify_all();
  // Waits for an init that is just starting the thread; an init that gets the lock later sees
  // stop_requested and starts none.
  std::lock_guard<std::mutex> lock(lifecycle_mutex);
  if (!worker_thread.joinable()) return;
  // A thread cannot join itself, and destroying a std::thread that is still joinable terminates
  // the process, so this case detaches instead.
  if (worker_thread.get_id() == std::this_thread::get_id()) {
    LOG_ERROR("TrellisWare driver destroyed from its own worker thread");
    worker_thread.detach();
    return;
  }
  worker_thread.join();
}

// The choices offered to the user: 1800 to 2600 MHz inclusive in steps of 10, which makes 81
// entries. configure does not check a frequency against this list.
std::vector<int> ConnectionDriverTrellisWare::available_frequencies() {
  std::vector<int> frequencies;
  for (int mhz = 1800; mhz <= 2600; mhz += 10) frequencies.push_back(mhz);
  return frequencies;
}

bool ConnectionDriverTrellisWare::init(const Json::Value& settings) {
  if (!ConnectionDriver::init(settings)) return false;
  std::lock_guard<std::mutex> lock(lifecycle_mutex);
  // A repeated init keeps the worker that is already running, so there is at most one per driver.
  if (!worker_thread.joinable() && !stop_requested) worker_thread = std::thread([this] { worker(); });
  return true;
}

// ---- the radio's HTTPS interface --------------------------------------------------------------

std::string ConnectionDriverTrellisWare::client_bundle() {
  const Json::Value settings = base_part->ConnectionDriver::read_configuration();
  std::string reason;
  std::string pem;
  const Json::Value text = settings.isObject() ? settings[kBundleSetting] : Json::Value();
  const Json::Value file = settings.isObject() ? settings[kBundleFileSetting] : Json::Value();
  // The inline PEM text wins when both settings are filled; the file is then not opened.
  if (text.isString() && !text.asString().empty()) {
    pem = text.asString();
  } else if (file.isString() && !file.asString().empty()) {
    pem = read_bundle_file(file.asString(), reason);
  } else {
    reason = std::string("no client certificate bundle is configured (setting \"") + kBundleSetting +
             "\" or \"" + kBundleFileSetting + "\")";
  }
  // Only the markers are looked for, not the validity of the contents. The key marker is matched
  // without its beginning so that variants such as "BEGIN RSA PRIVATE KEY-----" and "BEGIN EC
  // PRIVATE KEY-----" also fit.
  if (!pem.empty() && (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos ||
                       pem.find("PRIVATE KEY-----") == std::string::npos)) {
    reason = "the client certificate bundle holds no certificate or no private key";
    pem.clear();
  }
  if (pem.empty()) {
    std::lock_guard<std::mutex> lock(bundle_mutex);
    // The worker may come here every cycle, so a reason is logged only when it differs from the
    // last one. exchange clears the stored reason once a bundle has been accepted, so the same
    // trouble is logged again if it returns later.
    if (bundle_error_logged != reason) {
      LOG_ERROR("TrellisWare driver {}: {}; nothing is sent to the radio", base_part->name(), reason);
      bundle_error_logged = reason;
    }
  }
  return pem;
}

// Performs one HTTPS exchange and waits for it. No value means a stop, an unusable bundle, the
// time-out or a failed transfer; an HTTP reply comes back as status and body whatever its status,
// and judging it is left to request and write.
std::optional<std::pair<int, std::string>> ConnectionDriverTrellisWare::exchange(const std::string& path,
                                                                                 const std::string& body) {
  if (stop_requested) return std::nullopt;
  // Never an unverified connection: without the bundle the radio is not asked at all.
  const std::string bundle = client_bundle();
  if (bundle.empty()) return std::nullopt;

  const net::http::Url url{radio_ip(), kRadioPort, path};
  // The body alone selects the method: reads pass an empty one and become GET, and an empty POST
  // cannot be sent through here.
  const auto method = body.empty() ? net::http::Method::GET : net::http::Method::POST;
  LOG_INFO("Sending request: https://{}", url);
  // Taken before the request is started, so the time spent on starting it counts towards the
  // deadline too.
  const auto start = std::chrono::steady_clock::now();
  std::future<net::http::Response> future;
  try {
    future = net::http::secure_request(method, url, {{net::http::Header::CONTENT_TYPE, "application/json"}},
                                       body, timing.request_timeout, bundle);
  } catch (const std::exception& e) {
    // An unreadable bundle: reported once, like a missing one.
    const std::string reason = std::string("the client certificate bundle cannot be used: ") + e.what();
    std::lock_guard<std::mutex> lock(bundle_mutex);
    if (bundle_error_logged != reason) {
      LOG_ERROR("TrellisWare driver {}: {}; nothing is sent to the radio", base_part->name(), reason);
      bundle_error_logged = reason;
    }
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> lock(bundle_mutex);
    bundle_error_logged.clear();
  }

  const auto deadline = start + timing.request_timeout;
  for (;;) {
    if (stop_requested) return std::nullopt;  // the exchange is left to the HTTP client
    const auto now = std::chrono::steady_clock::now();
    // The client gets the same time-out, but this check bounds the wait even when the future is
    // not ready by then.
    if (now >= deadline) return std::nullopt;
    // The last step is cut to the time left: with 40 ms to go the wait is 40 ms, not 100.
    const auto step = std::min<std::chrono::steady_clock::duration>(kWaitStep, deadline - now);
    if (future.wait_for(step) == std::future_status::ready) break;
  }
  net::http::Response response;
  try {
    // get rethrows whatever exception the transfer ended with, so connection failures surface here
    // and not at the start of the request.
    response = future.get();
  } catch (const std::exception& e) {
    LOG_ERROR("TrellisWare request to {} failed: {}", url, e.what());
    return std::nullopt;
  }
  LOG_DEBUG("Operation took: {:.2f} ms",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return std::make_pair(response.status, std::move(response.body));
}

// Reads one path; callers pass an empty body to get a GET. An empty answer counts as failure,
// reply is changed only on success, and callers must check the content themselves.
bool ConnectionDriverTrellisWare::request(const std::string& path, const std::string& body,
                                          std::string& reply) {
  auto answer = exchange(path, body);
  if (!answer || answer->second.empty()) return false;
  reply = std::move(answer->second);
  return true;
}

bool ConnectionDriverTrellisWare::write(const std::string& path, const std::string& body) {
  // A 200 with text in its body therefore counts as a refusal, and that text is what gets logged.
  const auto answer = exchange(path, body);
  // The radio acknowledges a write with an empty body; a failed exchange is no acknowledgement.
  if (answer && answer->first >= 200 && answer->first < 300 && answer->second.empty()) return true;
  if (!answer)
    LOG_ERROR("Failed to set parameters {}", "(no answer from the radio)");
  else if (answer->second.empty())
    LOG_ERROR("Failed to set parameters {}", "(HTTP status " + std::to_string(answer->first) + ")");
  else
    LOG_ERROR("Failed to set parameters {}", loggable(answer->second));
  return false;
}

bool ConnectionDriverTrellisWare::is_radio_available() {
  const std::string ip = radio_ip();
  // The first answered ping settles it, so one lost packet does not drop the connection. A stop is
  // looked at between tries and waits for one ping at most.
  for (int i = 0; i < kPingTries; ++i) {
    if (stop_requested) return false;
    if (ping(ip, timing.ping_timeout)) return true;
  }
  return false;
}

// ---- worker -----------------------------------------------------------------------------------

void ConnectionDriverTrellisWare::worker() {
  // An exception leaving a thread function terminates the process, so even naming the thread is
  // guarded, and the worker goes on without the name.
  try {
    set_thread_name("Worker" + base_part->name());
    LOG_INFO("Starting ConnectionDriverTrellisWare worker thread.");
  } catch (const std::exception& e) {
    LOG_ERROR("TrellisWare worker start: {}", e.what());
  }
  int skip = 0;
  bool first_cycle = true;
  while (!stop_requested) {
    // An exception costs only the current cycle: the wait below still runs, so a lasting failure
    // repeats once per cycle and not in a busy loop.
    try {
      if (skip == 0)
        check_radio_availability_and_timeout(first_cycle, skip);
      else
        --skip;
    } catch (const std::exception& e) {
      LOG_ERROR("TrellisWare worker cycle failed: {}", e.what());
    }
    first_cycle = false;
    std::unique_lock<std::mutex> lock(wake_mutex);
    // Sleeps for one cycle, or less when the destructor sets the flag; the predicate also absorbs
    // spurious wake-ups.
    wake.wait_for(lock, timing.cycle, [this] { return stop_requested.load(); });
  }
  try {
    // The final status, so that a driver being stopped does not leave its last CONNECTED standing.
    report(DISCONNECTED);
  } catch (const std::exception& e) {
    LOG_ERROR("TrellisWare status report failed: {}", e.what());
  }
}

// Compares the ping result with the reported status and acts only where they disagree. A radio
// that answers while connected is left alone, so settings changed on it by other means are not
// noticed until the next reconnect.
void ConnectionDriverTrellisWare::check_radio_availability_and_timeout(bool first_cycle, int& skip) {
  // The qualified name selects this class's own version, even where a derived class overrides it.
  if (!ConnectionDriverTrellisWare::is_radio_available()) {
    if (base_part->is_connected()) {
      LOG_WARN("Radio timeout!");
      // The status goes first, so configure already turns callers away by the time the cached
      // values are dropped.
      report(DISCONNECTED);
      clear_settings();
      skip = kCyclesSkippedAfterTimeout;
    }
  } else if (!base_part->is_connected()) {
    LOG_INFO("Trying to connect to radio.");
    if (request_all_settings()) {
      report(CONNECTED);
    } else if (!stop_requested) {  // a read cut short by the driver's end is no radio failure
      // Unlike a lost connection this sets no pause: skip stays 0, and the read is tried again in
      // the next cycle.
      report(CONFIGURATION_FAILED);
      clear_settings();
    }
  }
  // Without this a radio that is absent at start would produce no status report, since the first
  // branch reports only the loss of an existing connection.
  if (first_cycle && !base_part->is_connected() && !stop_requested) report(DISCONNECTED);
}

// Reads the radio into a local Cache and moves it into the shared one only at the end, so a
// failure at any step leaves the shared values as they were and no other thread sees a half-read
// state.
bool ConnectionDriverTrellisWare::request_all_settings() {
  LOG_INFO("Requesting all radio settings");
  std::string text;
  if (!ConnectionDriverTrellisWare::request(trellisware_active_preset_path, "", text)) {
    LOG_ERROR("Failed to get active preset");
    return false;
  }
  const auto preset = whole_number<int32_t>(text);
  if (!preset) {
    LOG_ERROR("Failed to get active preset");
    return false;
  }
  if (!ConnectionDriverTrellisWare::request(trellisware_configuration_path, "", text)) {
    LOG_ERROR("Failed to get all radio settings");
    return false;
  }
  Cache read;
  read.active_preset = *preset;
  if (!string_to_json(text, read.configuration)) {
    LOG_ERROR("Failed to convert setings from json with: {}", "the configuration is not JSON");
    return false;
  }
  // Checked here, so a configure never writes back a configuration it did not understand.
  const Json::Value& presets = read.configuration;
  if (!presets.isArray()) {
    LOG_ERROR("Failed to convert setings from json with: {}", "the configuration is not an array");
    return false;
  }
  for (const auto& entry : presets) {
    if (!entry.isObject()) {
      LOG_ERROR("Failed to convert setings from json with: {}", "a preset is not an object");
      return false;
    }
  }
  // whole_number refuses signs, so the index is not negative and the cast keeps its value. With 4
  // presets, index 3 passes and 4 is refused.
  if (static_cast<Json::ArrayIndex>(*preset) >= presets.size()) {
    LOG_ERROR("Failed to convert setings from json with: {}",
              "active preset " + std::to_string(*preset) + " is not in the configuration");
    return false;
  }
  const Json::Value& active = presets[static_cast<Json::ArrayIndex>(*preset)];
  // Frequencies are in Hz and need 64 bits: 2500000000 is above the int32_t maximum of 2147483647.
  // Bandwidths and powers fit in 32.
  const auto frequency = json_number<int64_t>(active["frequency"]);
  const auto bandwidth = json_number<int32_t>(active["bandwidth"]);
  const auto power = json_number<int32_t>(active["transmit_power"]);
  if (!frequency || !bandwidth || !power) {
    LOG_ERROR("Failed to convert setings from json with: {}",
              "frequency, bandwidth or transmit_power of the active preset is not a whole number");
    return false;
  }
  // Kept as plain decimal text, the form in which configure compares them with the incoming
  // settings and the lists look for the current choice.
  read.frequency = std::to_string(*frequency);
  read.bandwidth = std::to_string(*bandwidth);
  read.tx_power = std::to_string(*power);

  // The override is optional: when it cannot be read or is no number, the preset's own
  // transmit_power stands and the read still succeeds.
  if (ConnectionDriverTrellisWare::request(trellisware_tx_power_path, "", text)) {
    if (const auto override_mw = whole_number<int32_t>(text)) read.tx_power = std::to_string(*override_mw);
  }

  const std::string stars(57, '*');
  LOG_INFO("{}", stars);
  LOG_INFO("Active preset: {}", read.active_preset);
  LOG_INFO("Frequency: {}", *read.frequency);
  LOG_INFO("Bandwidth: {}", *read.bandwidth);
  LOG_INFO("TX Power:  {}", *read.tx_power);
  LOG_INFO("{}", stars);

  std::lock_guard<std::mutex> lock(cache_mutex);
  cache = std::move(read);
  // Tells a configure running at the same time that its snapshot is out of date.
  ++cache_generation;
  return true;
}

// Drops only the three displayed values, so the lists fall back to the defaults; the configuration
// and preset index stay until the next read replaces them. Raising the generation keeps a
// configure still in progress from putting its values back.
void ConnectionDriverTrellisWare::clear_settings() {
  std::lock_guard<std::mutex> lock(cache_mutex);
  cache.frequency.reset();
  cache.bandwidth.reset();
  cache.tx_power.reset();
  ++cache_generation;
}

// The copy and its generation are taken under one lock, so they belong together. Callers then work
// on the copy without holding the lock during slow radio requests.
ConnectionDriverTrellisWare::Cache ConnectionDriverTrellisWare::cache_snapshot(uint64_t& generation) const {
  std::lock_guard<std::mutex> lock(cache_mutex);
  generation = cache_generation;
  return cache;
}

// ---- configure and the settings lists ---------------------------------------------------------

bool ConnectionDriverTrellisWare::configure(const Json::Value& settings) {
  if (!is_connected()) return false;
  // One configure at a time: two running together would each send a full configuration built from
  // the same snapshot, and the later one would undo the change of the earlier.
  std::lock_guard<std::mutex> configure_lock(configure_mutex);
  LOG_INFO("Configure TrellisWare Radio");
  if (!ConnectionDriver::configure(settings)) return false;
  // The base class has accepted the settings, and there is nothing in them for the radio.
  if (!settings.isObject()) return true;

  uint64_t generation = 0;
  const Cache before = cache_snapshot(generation);
  const auto preset_index = static_cast<Json::ArrayIndex>(before.active_preset);
  // Covers a cache that was never filled as well as an index that does not fit, so the element
  // access further down stays in range.
  if (!before.configuration.isArray() || preset_index >= before.configuration.size() ||
      !before.configuration[preset_index].isObject()) {
    LOG_ERROR("Failed to convert setings to json with: {}", "no radio configuration has been read");
    return false;
  }

  std::string frequency_text, bandwidth_text, power_text;
  const bool has_frequency = settings.isMember(driver_keys::frequency);
  const bool has_bandwidth = settings.isMember(driver_keys::bandwidth);
  const bool has_power = settings.isMember(driver_keys::tx_power);
  // All three settings are converted before the first write, so an array or object in one of them
  // fails the call while the radio is still untouched.
  if ((has_frequency && !setting_text(settings[driver_keys::frequency], frequency_text)) ||
      (has_bandwidth && !setting_text(settings[driver_keys::bandwidth], bandwidth_text)) ||
      (has_power && !setting_text(settings[driver_keys::tx_power], power_text))) {
    LOG_ERROR("Failed to convert setings to json with: {}", "a setting is an array or an object");
    return false;
  }

  // The radio is sent the whole array, so the edit is made on a full copy: other presets and
  // fields unknown to this driver go back as they were read.
  Json::Value configuration = before.configuration;
  Json::Value& active = configuration[preset_index];
  bool changed = false;
  std::optional<std::string> new_frequency, new_bandwidth, new_power;

  if (has_frequency) {
    // Compared as text. An empty optional equals no string, so with nothing cached the value is
    // written.
    if (before.frequency == frequency_text) {
      LOG_WARN("Frequency already set. Skipping.");
    } else {
      LOG_INFO("Setting frequency: {}", shown(frequency_text));
      if (const auto hz = whole_number<int64_t>(frequency_text)) {
        active["frequency"] = Json::Value(static_cast<Json::Int64>(*hz));
        new_frequency = std::to_string(*hz);
        changed = true;
      }
    }
  }
  if (has_bandwidth) {
    if (before.bandwidth == bandwidth_text) {
      LOG_WARN("Bandwidth already set. Skipping.");
    } else {
      LOG_INFO("Setting bandwidth: {}", shown(bandwidth_text));
      if (const auto hz = whole_number<int32_t>(bandwidth_text)) {
        active["bandwidth"] = Json::Value(*hz);
        new_bandwidth = std::to_string(*hz);
        changed = true;
      }
    }
  }

  bool ok = true;
  // Power has its own path and is written before the configuration, so that a configuration sent
  // afterwards already carries the accepted power. It does not set changed: a call with only a new
  // power makes one write, one with a new frequency as well makes two.
  if (has_power) {
    if (before.tx_power == power_text) {
      LOG_WARN("tx_power already set. Skipping.");
    } else {
      LOG_INFO("Setting tx_power: {}", shown(power_text));
      if (const auto mw = whole_number<int32_t>(power_text)) {
        const std::string text = std::to_string(*mw);
        if (write(trellisware_tx_power_path, text)) {
          active["transmit_power"] = Json::Value(*mw);
          new_power = text;
        } else {
          ok = false;  // the power the radio refused is not carried into the configuration either
        }
      }
    }
  }

  bool configuration_written = false;
  if (changed) {
    // Frequency and bandwidth travel in this single write, so they are accepted or refused
    // together.
    configuration_written = write(trellisware_configuration_path, json::to_string(configuration, false));
    if (!configuration_written) ok = false;
  }

  // Only what the radio accepted is cached; a refused value is written again on a retry.
  if (configuration_written || new_power) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    // A different generation means the worker has read the radio again or cleared the values
    // during the writes; its state is newer, so nothing is stored over it.
    if (cache_generation == generation) {
      if (configuration_written) {
        cache.configuration = configuration;
        if (new_frequency) cache.frequency = new_frequency;
        if (new_bandwidth) cache.bandwidth = new_bandwidth;
      } else {
        // Only the power was accepted, so it alone is patched into the cached configuration;
        // otherwise the next configuration write would send the old power back. stoi cannot fail
        // here, as the text was made from an int32_t.
        cache.configuration[preset_index]["transmit_power"] = Json::Value(std::stoi(*new_power));
      }
      if (new_power) cache.tx_power = new_power;
    }
  }
  // False can also mean partial success, such as a stored power next to a refused frequency. The
  // cache then holds the accepted part, so a retry writes only the rest.
  return ok;
}

Json::Value ConnectionDriverTrellisWare::connection_settings() {
  uint64_t generation = 0;
  const Cache values = cache_snapshot(generation);

  std::vector<std::string> frequency_values, frequency_labels;
  for (int mhz : available_frequencies()) {
    // Widened before multiplying: 2600 * 1000000 overflows a 32-bit int, whereas the largest
    // bandwidth, 40 * 1000000, does not.
    frequency_values.push_back(std::to_string(static_cast<int64_t>(mhz) * 1000000));
    frequency_labels.push_back(std::to_string(mhz) + " MHz");
  }
  std::vector<std::string> bandwidth_values, bandwidth_labels;
  for (int mhz : kBandwidthsMhz) {
    bandwidth_values.push_back(std::to_string(mhz * 1000000));
    bandwidth_labels.push_back(std::to_string(mhz) + " MHz");
  }
  std::vector<std::string> power_labels;
  for (const auto& mw : kTxPowers) power_labels.push_back(mw + " mW");

  Json::Value list(Json::arrayValue);
  // The value texts are in Hz like the cached ones, so the current choice is found by plain
  // comparison.
  list.append(settings_entry(driver_keys::frequency, "Frequency", frequency_values, frequency_labels,
                             values.frequency.value_or(trellisware_default_frequency)));
  list.append(settings_entry(driver_keys::bandwidth, "Bandwidth", bandwidth_values, bandwidth_labels,
                             values.bandwidth.value_or(trellisware_default_bandwidth)));
  Json::Value power = settings_entry(driver_keys::tx_power, "TX Power", kTxPowers, power_labels,
                                     values.tx_power.value_or(trellisware_default_tx_power));
  power[settings_schema_keys::local] = true;
  list.append(power);
  return list;
}

Json::Value ConnectionDriverTrellisWare::pairing_settings() {
  Json::Value list;
  // The template's own entries come first in the list. One that does not parse to an array is
  // reported by an exception, not by an empty list.
  if (!string_to_json(settings_template, list) || !list.isArray())
    throw std::invalid_argument("Parsing pairing settings failed!");
  // Frequency and bandwidth are taken from the connection list, so both lists offer the same
  // choices and current values; only the descriptions differ, and power is left out.
  for (const auto& entry : connection_settings()) {
    const std::string entry_name = entry[settings_schema_keys::name].asString();
    if (entry_name == driver_keys::tx_power) continue;
    Json::Value copy = entry;
    if (entry_name == driver_keys::frequency) copy[settings_schema_keys::description] = "Pairing Frequency";
    if (entry_name == driver_keys::bandwidth) copy[settings_schema_keys::description] = "Pairing Bandwidth";
    list.append(copy);
  }
  return list;
}

// The driver is handed over idle: its worker thread does not run until init is called.
std::unique_ptr<ConnectionDriver> dorvik::creators::trellisware() {
  return std::make_unique<ConnectionDriverTrellisWare>();
}
