// The DoodleLabs radio cache, the settings lists built from it, and the configuration writes.
#include <array>
#include <set>
#include <stdexcept>

#include "doodle_labs/doodle_labs_driver.h"
#include "json_conv.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/utility.h"

namespace doodle_labs {

namespace {

// The uci values the driver keeps, and whether forgetting the radio clears each.
struct CachedKey {
  // The full uci path, compared as a whole string. It must not be null, since is_cached_key
  // compares it with a std::string.
  const char* key;
  // True drops the value in reset_radio_state. False lets it survive the reset, so a later
  // configuration is still compared with it.
  bool reset;
};
// The size is written out and must equal the number of entries: a smaller one does not compile,
// and a larger one would leave trailing entries with a null key, which the comparison in
// is_cached_key cannot take. A key missing from this table is dropped by store_uci_value.
constexpr std::array<CachedKey, 23> kCachedKeys{{
    {"wireless.radio0.disabled", false},
    {"wireless.radio0.country", true},
    {"wireless.radio0.channel", true},
    {"wireless.radio0.chanbw", true},
    {"wireless.radio0.distance", true},
    {"wireless.radio0.dynamic_txpower", false},
    {"wireless.radio0.txpower", false},
    {"wireless.wifi0.encryption", true},
    {"wireless.wifi0.key", true},
    {"wireless.wifi0.mesh_id", true},
    {"simpleconfig.@general[0].freq_band", true},
    {"simpleconfig.@general[0].low_latency", true},
    {"simpleconfig.@general[0].nodes_in_network", true},
    {"simpleconfig.@general[0].qdetection_enabled", true},
    {"simpleconfig.@general[0].static_ipv4_br_wan", true},
    {"simpleconfig.@general[0].static_ipv4_mask", true},
    {"simpleconfig.@dscp[0].dscp_mark", true},
    {"simpleconfig.@dscp[0].port", true},
    {"mavp2p.mavp2p.enabled", false},
    {"mavp2p.@udpendpoint[0].address", false},
    {"mavp2p.@udpendpoint[0].mode", false},
    {"central_config.@primary[0].enabled", false},
    {"central_config.@primary[0].primary_addr", false},
}};

// These names must match entries of kCachedKeys to the letter, because store_uci_value keeps no
// other keys.
constexpr const char* kChannel = "wireless.radio0.channel";
constexpr const char* kChanbw = "wireless.radio0.chanbw";
constexpr const char* kDistance = "wireless.radio0.distance";
constexpr const char* kFreqBand = "simpleconfig.@general[0].freq_band";
constexpr const char* kPrimaryAddr = "central_config.@primary[0].primary_addr";
constexpr const char* kMavp2pAddress = "mavp2p.@udpendpoint[0].address";
constexpr const char* kMavp2pMode = "mavp2p.@udpendpoint[0].mode";

// Used when the models document gives no widths for the current band. The texts are compared with
// the cached chanbw as they are, so they carry no unit.
const std::vector<std::string> kFallbackBandwidths{"3", "5", "10", "15", "20"};
// In metres and rising, the order in which distance_options shows them. The cached distance is
// matched by text, so a value between the steps, such as "7000", selects the first entry.
const std::vector<std::string> kDistances{"1000",  "2000",  "3000",  "4000",  "5000",
                                          "6000",  "8000",  "10000", "20000", "30000",
                                          "40000", "50000", "60000", "80000", "100000"};

bool is_cached_key(const std::string& key) {
  for (const auto& entry : kCachedKeys)
    if (key == entry.key) return true;
  return false;
}

// A setting as the radio's text; nothing for a value that has no text form.
std::optional<std::string> setting_text(const Json::Value& value) {
  if (value.isString()) return value.asString();
  // True becomes "1" and false "0", the same form that configure_unlocked uses for its own on and
  // off values.
  if (value.isBool()) return std::string(value.asBool() ? "1" : "0");
  if (value.isInt64()) return std::to_string(value.asInt64());
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  if (value.isDouble()) {
    const double d = value.asDouble();
    // The range is tested before the cast, because casting a double that does not fit int64_t is
    // undefined. A fraction such as 5.5 fails the last comparison and gets no text.
    if (d >= 0 && d < 1e15 && d == static_cast<double>(static_cast<int64_t>(d)))
      return std::to_string(static_cast<int64_t>(d));
  }
  // Null, arrays and objects also end here, and configure_unlocked refuses a checked setting that
  // has no text.
  return std::nullopt;
}

// The configuration members that reach the radio, and whether the radio takes only digits.
struct Checked {
  const char* setting;
  bool numeric;
};
// A new member that configure_unlocked writes to the radio needs a line here too, or it gets there
// unchecked. The size must follow the number of entries. The page address of the ground side,
// gcs_driver_webpage, has its own check in that method.
constexpr std::array<Checked, 15> kCheckedSettings{{
    {"priority_port", true},
    {"static_ip", false},
    {"static_netmask", false},
    {"country", false},
    {"encryption_method", false},
    {"encryption_key", false},
    {"network_id", false},
    {"channel", true},
    {"bandwidth", true},
    {"frequency_band", false},
    {"distance", true},
    {"low_latency", true},
    {"nodes_in_network", false},
    {"qdetection_enabled", true},
    {"vehicle_driver_webpage", false},
}};

// A list setting as the host shows it: its name and description, the index of the current
// choice and the choices; without with_empty_choices, empty choices are left out.
Json::Value list_setting(const std::string& name, const std::string& description, int index,
                         const Json::Value& values, const Json::Value& labels,
                         bool with_empty_choices = true) {
  Json::Value entry(Json::objectValue);
  entry["name"] = name;
  entry["description"] = description;
  entry["index"] = index;
  // The name, description and index are present either way, so the host can still show a setting
  // that has no choices.
  if (with_empty_choices || (!values.empty() && !labels.empty())) {
    entry["values"] = values;
    entry["labels"] = labels;
  }
  return entry;
}

}  // namespace

// ---- cache ------------------------------------------------------------------------------------

std::optional<std::string> ConnectionDriverDoodleLabs::cached(const std::string& key) {
  // The value is copied out, so the caller can use it after the lock is gone. The mutex is not
  // recursive: code that already holds state_mutex must read uci_values directly, as
  // bandwidth_list and channel_list do, or it would deadlock.
  std::lock_guard<std::mutex> lock(state_mutex);
  auto it = uci_values.find(key);
  if (it == uci_values.end()) return std::nullopt;
  return it->second;
}

// Takes any key without a filter. configure_unlocked uses it to record each value it queues for
// the radio, so the next configuration is compared with that value.
void ConnectionDriverDoodleLabs::set_cached(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(state_mutex);
  uci_values[key] = value;
}

// The filter in front of set_cached: a key outside kCachedKeys is dropped silently, which keeps
// uci_values limited to what the driver reads.
void ConnectionDriverDoodleLabs::store_uci_value(const std::string& key, const std::string& value) {
  if (is_cached_key(key)) set_cached(key, value);
}

std::string ConnectionDriverDoodleLabs::station_pattern_copy() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return station_pattern;
}

// Copied under the lock, so the caller can walk the list while request_freqlist replaces it or a
// band change clears it.
std::map<int, std::string> ConnectionDriverDoodleLabs::frequency_list_copy() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return frequency_list;
}

// With the models and frequencies gone, channel_list and bandwidth_list give their fallback
// choices until new requests fill them. station_pattern and openwrt_release are kept.
void ConnectionDriverDoodleLabs::reset_radio_state() {
  std::lock_guard<std::mutex> lock(state_mutex);
  models_document = Json::Value();
  frequency_list.clear();
  for (const auto& entry : kCachedKeys)
    if (entry.reset) uci_values.erase(entry.key);
}

bool ConnectionDriverDoodleLabs::request_all_settings() {
  request_firmware_version();
  request_freqlist();
  uci_show();
  // The models document is looked up by frequency band, so its file is read only when a band is
  // cached.
  if (cached(kFreqBand)) request_models();

  // A value that is not cached prints as N/A, so the summary is complete whatever the radio
  // supports.
  auto show = [this](const char* key) { return cached(key).value_or("N/A"); };
  const std::string stars(57, '*');
  LOG_INFO("{}", stars);
  std::optional<std::string> release;
  {
    // Copied in a scope of its own: show() goes through cached(), which takes the same mutex, so
    // the lock must be released before the lines below.
    std::lock_guard<std::mutex> lock(state_mutex);
    release = openwrt_release;
  }
  if (release) LOG_INFO("{}", cut_for_log(*release));
  LOG_INFO("Radio Disabled: {}", show("wireless.radio0.disabled"));
  LOG_INFO("Channel: {}, Bandwidth: {}, Frequency Band: {}", show(kChannel), show(kChanbw), show(kFreqBand));
  LOG_INFO("Central config: {}, Primary address: {}", show("central_config.@primary[0].enabled"),
           show(kPrimaryAddr));
  // The mesh id is printed, but the encryption key, though cached too, is left out and should stay
  // out of the log.
  LOG_INFO("Network Id: {}", show("wireless.wifi0.mesh_id"));
  LOG_INFO("Distance: {}", show(kDistance));
  LOG_INFO("TX Power: {}, Dynamic tx power enabled: {}", show("wireless.radio0.txpower"),
           show("wireless.radio0.dynamic_txpower"));
  LOG_INFO("Country: {}", show("wireless.radio0.country"));
  LOG_INFO("Low latency: {}", show("simpleconfig.@general[0].low_latency"));
  LOG_INFO("Nodes in network: {}", show("simpleconfig.@general[0].nodes_in_network"));
  LOG_INFO("Q detection enabled: {}", show("simpleconfig.@general[0].qdetection_enabled"));
  LOG_INFO("Priority port: {}", show("simpleconfig.@dscp[0].port"));
  LOG_INFO("BR-WAN4: {}/{}", show("simpleconfig.@general[0].static_ipv4_br_wan"),
           show("simpleconfig.@general[0].static_ipv4_mask"));
  LOG_INFO("{}", stars);
  return true;
}

// Reads the release file line by line. If no line matches, the release stored earlier stays; if
// several match, the last one wins.
void ConnectionDriverDoodleLabs::request_firmware_version() {
  const std::string text = file_read("/usr/lib/os-release");
  for (const auto& line : split(text, '\n')) {
    const auto eq = line.find('=');
    // Skips lines without '=' and lines with nothing after it, so an empty release does not
    // replace a stored one.
    if (eq == std::string::npos || eq + 1 >= line.size()) continue;
    if (line.compare(0, eq, "OPENWRT_RELEASE") != 0) continue;
    std::string value = line.substr(eq + 1);
    // Cuts the value at a second '='; without one, find gives npos and the value stays whole. With
    // the quotes removed below, OPENWRT_RELEASE="A 1" is stored as A 1.
    value = value.substr(0, value.find('='));
    std::string clean;
    for (char c : value)
      if (c != '"') clean += c;
    std::lock_guard<std::mutex> lock(state_mutex);
    openwrt_release = clean;
  }
}

void ConnectionDriverDoodleLabs::request_models() {
  const std::string text = file_read("/etc/models_conf");
  Json::Value document;
  // The order matters: the document must have parsed and be an object before "models" is looked up
  // in it. Whatever fails, a null document is stored, which replaces the old one and sends the
  // list methods to their fallbacks.
  if (text.empty() || !string_to_json(text, document) || !document.isObject() ||
      !document["models"].isArray())
    document = Json::Value();
  std::lock_guard<std::mutex> lock(state_mutex);
  models_document = document;
}

void ConnectionDriverDoodleLabs::request_freqlist() {
  Json::Value args(Json::objectValue);
  args["device"] = "wlan0";
  Json::Value params(Json::arrayValue);
  params.append("");
  params.append("iwinfo");
  params.append("freqlist");
  params.append(args);
  Json::Value data;
  // A failed call or an answer of another shape leaves the previous list in place.
  if (!rpc_request(params, data) || !data.isObject() || !data["results"].isArray()) return;
  std::map<int, std::string> list;
  for (const auto& entry : data["results"]) {
    if (!entry.isObject()) continue;
    // An entry without the flag counts as usable; only an explicit true removes the channel from
    // the choices.
    if (entry["restricted"].isBool() && entry["restricted"].asBool()) continue;
    if (!entry["channel"].isInt()) continue;
    std::optional<std::string> mhz;
    // The frequency is taken as text or as a whole number, so "2412" and 2412 give the same entry.
    // Entries with neither are skipped.
    if (entry["mhz"].isString())
      mhz = entry["mhz"].asString();
    else if (entry["mhz"].isInt64())
      mhz = std::to_string(entry["mhz"].asInt64());
    if (!mhz) continue;
    // The map sorts by channel, which fixes the order the host sees, and a repeated channel keeps
    // its last frequency.
    list[entry["channel"].asInt()] = *mhz;
  }
  if (list.empty()) return;
  // The lock is taken only now, so the mutex is not held during the RPC and readers see either the
  // old list or the complete new one.
  std::lock_guard<std::mutex> lock(state_mutex);
  frequency_list = std::move(list);
}

// Turns a requested band into a model name the radio's document knows. An exact name wins over
// everything; next comes the first model with the same extracted number; otherwise the band is
// returned unchanged, also when no document is loaded.
std::string ConnectionDriverDoodleLabs::find_model(const std::string& band) {
  std::lock_guard<std::mutex> lock(state_mutex);
  const Json::Value& models = models_document["models"];
  if (!models.isArray()) return band;
  for (const auto& model : models)
    if (model.isObject() && model["model"].isString() && model["model"].asString() == band) return band;
  const std::string number = detail::extract_model_number(band);
  for (const auto& model : models) {
    if (!model.isObject() || !model["model"].isString()) continue;
    if (detail::extract_model_number(model["model"].asString()) == number) return model["model"].asString();
  }
  return band;
}

// Besides returning the address, this replaces station_pattern, even when the address is the same
// as before. configure_unlocked therefore calls it before it compares the address with the cache.
std::string ConnectionDriverDoodleLabs::extract_ip(const std::string& text) {
  auto [address, pattern] = detail::extract_ip_and_pattern(text);
  std::lock_guard<std::mutex> lock(state_mutex);
  station_pattern = pattern;
  return address;
}

// ---- lists ------------------------------------------------------------------------------------

std::vector<std::string> ConnectionDriverDoodleLabs::bandwidth_list() {
  // Held for the whole walk, because models points into models_document, which request_models can
  // replace. For the same reason the band is read from uci_values and not through cached(), which
  // would lock again.
  std::lock_guard<std::mutex> lock(state_mutex);
  const Json::Value& models = models_document["models"];
  if (models.isArray()) {
    auto band = uci_values.find(kFreqBand);
    const std::string current = band == uci_values.end() ? "" : band->second;
    for (const auto& model : models) {
      if (!model.isObject() || !model["model"].isString() || model["model"].asString() != current) continue;
      std::vector<std::string> list;
      if (model["bandwidth"].isArray()) {
        // Only positive whole widths are kept. They are turned into text so that bandwidth_options
        // can compare them with the cached chanbw.
        for (const auto& entry : model["bandwidth"])
          if (entry.isObject() && entry["bw"].isInt() && entry["bw"].asInt() > 0)
            list.push_back(std::to_string(entry["bw"].asInt()));
      }
      if (!list.empty()) return list;
      // The first model with the current name decides: if it has no usable width, the search ends
      // and the fallback list is used.
      break;
    }
  }
  return kFallbackBandwidths;
}

std::map<int, std::string> ConnectionDriverDoodleLabs::channel_list() {
  std::lock_guard<std::mutex> lock(state_mutex);
  // Three sources in falling order: the frequencies the radio reported, the channels of the
  // current model, then the fixed list at the end.
  if (!frequency_list.empty()) return frequency_list;
  const Json::Value& models = models_document["models"];
  if (models.isArray()) {
    auto band = uci_values.find(kFreqBand);
    const std::string current = band == uci_values.end() ? "" : band->second;
    for (const auto& model : models) {
      if (!model.isObject() || !model["model"].isString() || model["model"].asString() != current) continue;
      if (!model["channels"].isArray()) continue;
      // Channel to MHz, as the frequency list gives them.
      std::map<int, std::string> list;
      for (const auto& entry : model["channels"]) {
        if (!entry.isObject() || !entry["ch"].isInt() || entry["freq"].isNull()) continue;
        auto freq = setting_text(entry["freq"]);
        if (!freq) continue;
        list[entry["ch"].asInt()] = *freq;
      }
      if (!list.empty()) return list;
    }
  }
  std::map<int, std::string> fallback;
  // The 2.4 GHz channels, 5 MHz apart: channel 1 gives 2412, channel 7 gives 2412 + 5 * 6 = 2442
  // and channel 11 gives 2462.
  for (int channel = 1; channel <= 11; ++channel)
    fallback[channel] = std::to_string(2412 + 5 * (channel - 1));
  return fallback;
}

// Appends to both arrays in step, so one index fits both; they must come in empty for the returned
// position to be right. With no cached channel, "7" is taken, which is index 6 in the fallback
// list. A channel that is not listed gives index 0.
int ConnectionDriverDoodleLabs::channel_options(Json::Value& values, Json::Value& labels) {
  const std::string current = cached(kChannel).value_or("7");
  int index = 0, position = 0;
  for (const auto& [channel, mhz] : channel_list()) {
    labels.append(std::to_string(channel) + " - " + mhz + " MHz");
    // The channel goes out as a number, while bandwidths and distances go out as text.
    // setting_text brings both back to text when a choice returns in a configuration.
    values.append(channel);
    if (std::to_string(channel) == current) index = position;
    ++position;
  }
  return index;
}

int ConnectionDriverDoodleLabs::bandwidth_options(Json::Value& values, Json::Value& labels) {
  // Without a cached width, "10" is taken, which is index 2 in the fallback list. A cached width
  // that the list lacks gives index 0.
  const std::string current = cached(kChanbw).value_or("10");
  int index = 0, position = 0;
  for (const auto& bandwidth : bandwidth_list()) {
    labels.append(bandwidth + " MHz");
    values.append(bandwidth);
    if (bandwidth == current) index = position;
    ++position;
  }
  return index;
}

int ConnectionDriverDoodleLabs::distance_options(Json::Value& values, Json::Value& labels) {
  // The default "4000" is index 3 of kDistances.
  const std::string current = cached(kDistance).value_or("4000");
  int index = 0, position = 0;
  for (const auto& distance : kDistances) {
    labels.append(distance + " m");
    values.append(distance);
    if (distance == current) index = position;
    ++position;
  }
  return index;
}

Json::Value ConnectionDriverDoodleLabs::channel_setting(const std::string& description) {
  Json::Value values(Json::arrayValue), labels(Json::arrayValue);
  const int index = channel_options(values, labels);
  return list_setting("channel", description, index, values, labels, false);
}

Json::Value ConnectionDriverDoodleLabs::bandwidth_setting(const std::string& description) {
  Json::Value values(Json::arrayValue), labels(Json::arrayValue);
  const int index = bandwidth_options(values, labels);
  return list_setting("bandwidth", description, index, values, labels);
}

Json::Value ConnectionDriverDoodleLabs::connection_settings() {
  Json::Value list(Json::arrayValue);
  list.append(channel_setting("Channel"));
  list.append(bandwidth_setting("Bandwidth"));
  Json::Value values(Json::arrayValue), labels(Json::arrayValue);
  const int index = distance_options(values, labels);
  list.append(list_setting("distance", "Operating Distance", index, values, labels));
  return list;
}

Json::Value ConnectionDriverDoodleLabs::pairing_settings() {
  auto parsed = json::parse(settings_template);
  // The caller gets an exception, not an empty list, when the template is not a JSON array.
  if (!parsed || !parsed->isArray()) throw std::invalid_argument("Parsing pairing settings failed!");
  Json::Value list = *parsed;
  std::string user, password;
  {
    // The login pair is guarded by rpc_mutex, not state_mutex. Both are copied under one lock, so
    // the user and the password belong together.
    std::lock_guard<std::mutex> lock(rpc_mutex);
    user = login_user;
    password = login_password;
  }
  // Entries are filled in by name, so the template may list them in any order; entries without a
  // text name pass through as they are.
  for (auto& entry : list) {
    if (!entry.isObject() || !entry["name"].isString()) continue;
    if (entry["name"].asString() == "username") entry["value"] = user;
    if (entry["name"].asString() == "password") entry["value"] = password;
  }
  list.append(channel_setting("Pairing Channel"));
  list.append(bandwidth_setting("Pairing Bandwidth"));
  return list;
}

// ---- configuration writes ---------------------------------------------------------------------

bool ConnectionDriverDoodleLabs::configure_unlocked(const Json::Value& configuration) {
  LOG_INFO("Configure DoodleLabs Radio with configuration: {}", to_masked_string(configuration, false));
  // Null asks for no change and just reports whether the radio is connected; other values that are
  // not objects fail.
  if (!configuration.isObject()) return configuration.isNull() ? is_connected() : false;

  // New credentials or a new address need a new login: the whole configuration waits for it.
  bool reinit = false;
  {
    std::lock_guard<std::mutex> lock(rpc_mutex);
    const Json::Value& user = configuration["username"];
    const Json::Value& password = configuration["password"];
    // A missing member reads as null and fails isString, so leaving out the user, password or
    // address does not count as a change.
    if (password.isString() && password.asString() != login_password) reinit = true;
    if (user.isString() && user.asString() != login_user) reinit = true;
  }
  const Json::Value& ip = configuration["ip"];
  if (ip.isString() && ip.asString() != get_ip()) reinit = true;
  if (reinit) {
    // The new members are laid over the stored configuration, so settings this call does not name
    // are kept. True here means that the configuration is waiting, not that the radio has it.
    Json::Value pending = read_configuration();
    if (!pending.isObject()) pending = Json::Value(Json::objectValue);
    for (const auto& name : configuration.getMemberNames()) pending[name] = configuration[name];
    pending_configuration = pending;
    return true;
  }

  if (!is_connected()) return false;

  // Values some of which come from vehicles: only plain texts, digits where the radio counts.
  for (const auto& checked : kCheckedSettings) {
    // Missing members are left alone, but a member that is present with null has no text and
    // refuses the whole configuration.
    if (!configuration.isMember(checked.setting)) continue;
    auto text = setting_text(configuration[checked.setting]);
    if (!text || !detail::is_valid_radio_value(*text, checked.numeric)) {
      LOG_ERROR("Refusing DoodleLabs configuration: invalid value for \"{}\"", checked.setting);
      return false;
    }
  }
  if (configuration.isMember("gcs_driver_webpage")) {
    auto text = setting_text(configuration["gcs_driver_webpage"]);
    if (!text || !detail::is_valid_radio_value(*text, false)) {
      LOG_ERROR("Refusing DoodleLabs configuration: invalid value for \"{}\"", "gcs_driver_webpage");
      return false;
    }
  }
  if (!ConnectionDriver::configure(configuration)) return false;

  // The presence of the member is the trigger, whatever its value. The setting is switched off and
  // on again, with a commit and a Wi-Fi restart after each step so that the radio runs with both
  // states.
  if (configuration.isMember("acs_multiband_reset")) {
    const std::string stars(29, '*');
    LOG_INFO("{} Resetting acs_multiband", stars);
    for (const char* value : {"0", "1"}) {
      Json::Value values(Json::objectValue);
      values["enable"] = value;
      uci_set("acs_multiband", "settings", values);
      commit("acs_multiband");
      restart_wifi();
    }
    LOG_INFO("{}", stars);
  }

  Json::Value central(Json::objectValue), simple(Json::objectValue), system(Json::objectValue),
      central_acs(Json::objectValue), mavp2p(Json::objectValue), radio(Json::objectValue),
      security(Json::objectValue);

  // For values the driver insists on. A key that is not cached compares unequal to the value, so
  // it is written as well.
  auto fixed = [this](Json::Value& group, const char* option, const char* key, const char* value) {
    if (cached(key) != std::optional<std::string>(value)) {
      group[option] = value;
      set_cached(key, value);
    }
  };
  fixed(central, "enabled", "central_config.@primary[0].enabled", "1");
  fixed(radio, "disabled", "wireless.radio0.disabled", "0");
  fixed(radio, "dynamic_txpower", "wireless.radio0.dynamic_txpower", "1");
  // Unlike the values above, the power is touched only when it is cached, so a radio without this
  // setting is not sent it.
  if (auto power = cached("wireless.radio0.txpower"); power && *power != "30") {
    radio["txpower"] = "30";
    set_cached("wireless.radio0.txpower", "30");
  }

  // Queues an option only when its text differs from the cache. With "4000" cached, a distance of
  // 4000 queues nothing, while 5000 puts "5000" in the group and in the cache.
  auto changed = [this, &configuration](Json::Value& group, const char* option, const char* key,
                                        const char* setting) {
    if (!configuration.isMember(setting)) return;
    const std::string value = setting_text(configuration[setting]).value_or("");
    if (cached(key) != std::optional<std::string>(value)) {
      group[option] = value;
      set_cached(key, value);
    }
  };
  changed(simple, "port", "simpleconfig.@dscp[0].port", "priority_port");
  changed(simple, "static_ipv4_br_wan", "simpleconfig.@general[0].static_ipv4_br_wan", "static_ip");
  changed(simple, "static_ipv4_mask", "simpleconfig.@general[0].static_ipv4_mask", "static_netmask");
  changed(radio, "country", "wireless.radio0.country", "country");
  changed(security, "encryption", "wireless.wifi0.encryption", "encryption_method");
  changed(security, "key", "wireless.wifi0.key", "encryption_key");
  changed(security, "mesh_id", "wireless.wifi0.mesh_id", "network_id");

  // Only a JSON true counts; a text or a number leaves the mode off.
  const bool central_mode =
      configuration["reconfigure_driver"].isBool() && configuration["reconfigure_driver"].asBool();
  if (central_mode) {
    // The address is the one cached before this call, since the vehicle branch further down sets
    // "::1" only later. With any other primary address, this mode leaves channel, bandwidth and
    // band alone.
    if (cached(kPrimaryAddr) == std::optional<std::string>("::1") && !configure_central(configuration))
      return false;
  } else {
    changed(radio, "channel", kChannel, "channel");
    changed(radio, "chanbw", kChanbw, "bandwidth");
    if (configuration.isMember("frequency_band")) {
      const std::string model = find_model(setting_text(configuration["frequency_band"]).value_or(""));
      auto band = cached(kFreqBand);
      if (!band) {
        LOG_DEBUG("Frequency band setting not available. Skipping.");
      } else if (*band != model) {
        {
          // The listed frequencies belong to the old band. They are cleared in a scope of their
          // own, because set_cached below takes the same mutex.
          std::lock_guard<std::mutex> lock(state_mutex);
          frequency_list.clear();
        }
        LOG_INFO("Setting frequency band: {}", model);
        // The band is kept in three configurations, which must agree. This is the one place that
        // fills system, so a filled system later means that the band has changed.
        system["submodel"] = model;
        simple["freq_band"] = model;
        central_acs["freq_band"] = model;
        set_cached(kFreqBand, model);
      }
    }
  }

  changed(radio, "distance", kDistance, "distance");
  changed(simple, "low_latency", "simpleconfig.@general[0].low_latency", "low_latency");
  // Sent only when the setting is already cached, because changed() would treat a missing key as a
  // difference and write it.
  if (configuration.isMember("nodes_in_network") && cached("simpleconfig.@general[0].nodes_in_network"))
    changed(simple, "nodes_in_network", "simpleconfig.@general[0].nodes_in_network", "nodes_in_network");
  changed(simple, "qdetection_enabled", "simpleconfig.@general[0].qdetection_enabled", "qdetection_enabled");

  // The vehicle page takes precedence: if both pages are given, the ground one is ignored. The two
  // branches set opposite mavp2p modes, "udpc" here and "udps" there, and only this one makes the
  // radio its own primary with "::1".
  if (configuration.isMember("vehicle_driver_webpage")) {
    const std::string address =
        extract_ip(setting_text(configuration["vehicle_driver_webpage"]).value_or(""));
    if (cached(kMavp2pAddress) != std::optional<std::string>(address)) {
      LOG_INFO("Setting vehicle radio IP: {}", address);
      mavp2p["address"] = address;
      set_cached(kMavp2pAddress, address);
    }
    if (cached(kMavp2pMode) != std::optional<std::string>("udpc")) {
      LOG_DEBUG("Setting mavp2p mode to {}.", "udpc");
      mavp2p["mode"] = "udpc";
      set_cached(kMavp2pMode, "udpc");
    }
    if (cached(kPrimaryAddr) != std::optional<std::string>("::1")) {
      LOG_INFO("Setting central config as master");
      central["primary_addr"] = "::1";
      set_cached(kPrimaryAddr, "::1");
    }
  } else if (configuration.isMember("gcs_driver_webpage")) {
    const std::string address = extract_ip(setting_text(configuration["gcs_driver_webpage"]).value_or(""));
    if (cached(kPrimaryAddr) != std::optional<std::string>(address)) {
      LOG_INFO("Setting GCS radio IP: {}", address);
      central["primary_addr"] = address;
      set_cached(kPrimaryAddr, address);
    }
    if (cached(kMavp2pMode) != std::optional<std::string>("udps")) {
      LOG_DEBUG("Setting mavp2p mode to {}.", "udps");
      mavp2p["mode"] = "udps";
      set_cached(kMavp2pMode, "udps");
    }
  }

  // An empty group counts as success without a call. uci_set only stages values in OpenWrt's uci,
  // so each successful set needs the commit that follows it.
  auto write = [this](const char* config, const char* section, const Json::Value& values, const char* error) {
    if (values.empty()) return true;
    if (!uci_set(config, section, values)) {
      LOG_ERROR("{}", error);
      return false;
    }
    commit(config);
    return true;
  };
  if (!write("central_config", "@primary[0]", central, "Error setting central_config settings!"))
    return false;
  if (!write("simple_config", "@general[0]", simple, "Error setting simple_config settings!")) return false;
  if (!write("system", "@system[0]", system, "Error setting system settings!")) return false;
  if (!write("central_acs", "@general[0]", central_acs, "Error setting central_acs settings!")) return false;
  // The mavp2p section is written only if its enabled key is cached, whatever that key's value is.
  if (cached("mavp2p.mavp2p.enabled") &&
      !write("mavp2p", "@udpendpoint[0]", mavp2p, "Error setting mavp2p settings!"))
    return false;
  if (!radio.empty() || !security.empty()) {
    // Both wireless sections share one commit and one restart. They come last, so the other
    // configurations are committed before the Wi-Fi goes down.
    if (!uci_set("wireless", "radio0", radio) || !uci_set("wireless", "wifi0", security)) {
      LOG_ERROR("Error setting wireless settings!");
      return false;
    }
    commit("wireless");
    restart_wifi();
  }
  // The list was cleared with the band change, so the new band's channels are fetched once the
  // wireless settings are written.
  if (!system.empty()) request_freqlist();
  return true;
}

// Sends channel, bandwidth and band together through the central configuration. A value named in
// the configuration wins over the cached one, so changing just the channel still sends the current
// bandwidth and band.
bool ConnectionDriverDoodleLabs::configure_central(const Json::Value& configuration) {
  auto choose = [this, &configuration](const char* setting, const char* key) -> std::optional<std::string> {
    if (configuration.isMember(setting)) return setting_text(configuration[setting]);
    return cached(key);
  };
  const auto channel = choose("channel", kChannel);
  const auto bandwidth = choose("bandwidth", kChanbw);
  const auto band = choose("frequency_band", kFreqBand);
  // All three are needed for the message. The false result makes configure_unlocked stop before
  // its writes.
  if (!channel || !bandwidth || !band) return false;
  // Nothing is sent when all three match the cache, which counts as success.
  if (cached(kChannel) == channel && cached(kChanbw) == bandwidth && cached(kFreqBand) == band) return true;
  Json::Value config(Json::objectValue);
  config["channel"] = *channel;
  config["bandwidth"] = *bandwidth;
  config["submodel"] = *band;
  Json::Value args(Json::objectValue);
  args["dest"] = "all";
  args["delay"] = 0;
  args["config"] = config;
  Json::Value params(Json::arrayValue);
  params.append("********");
  params.append("central-config");
  params.append("config");
  params.append(args);
  LOG_INFO("Reconfiguring using central config: {}", json::to_string(params, false));
  Json::Value data;
  if (!rpc_request(params, data)) LOG_ERROR("Reconfigure using central config failed!");
  return true;
}

}  // namespace doodle_labs
