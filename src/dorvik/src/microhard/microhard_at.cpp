/*
 * Translates between JSON settings and the AT command lines of a radio, without sending anything
 * itself. The answers to read_commands go through parse_modem_response into a RadioValues, and
 * prepare_set_config_queue compares the wanted settings with it and queues a command for each
 * difference. Each queued command carries a callback that updates the same RadioValues once the
 * radio accepts it, so the values should be read before a queue is built. Further functions build
 * and parse the signal polls, describe the selectable channels and powers, and keep secrets out of
 * the log.
 */
#include "microhard/microhard_at.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <regex>
#include <sstream>

#include "json_conv.h"
#include "utility/json_util.h"
#include "utility/log.h"

namespace microhard {

namespace {

constexpr const char* kMask = "********";
// Answer lines longer than this are cut before any regular expression sees them.
constexpr std::size_t kMaxLineBytes = 512;

// An empty text gives no parts and a final delimiter adds no empty one, but two delimiters in a
// row do. With '\n' as delimiter, a '\r' stays at the end of its part.
std::vector<std::string> split_lines(const std::string& text, char delimiter) {
  std::vector<std::string> parts;
  std::istringstream stream(text);
  std::string part;
  while (std::getline(stream, part, delimiter)) parts.push_back(part);
  return parts;
}

// The pointer to member lets one loop fill whichever field the pattern belongs to. The first
// capture group is the value, and log_format takes exactly one argument.
struct AnswerPattern {
  std::regex pattern;
  std::string RadioValues::*value;
  const char* log_format;
  bool secret;
};

// Built on first use and kept, since compiling the expressions for every answer would be costly.
// Order counts: parse_modem_response stops at the first pattern that matches a line.
const std::vector<AnswerPattern>& answer_patterns() {
  static const std::vector<AnswerPattern> patterns = [] {
    std::vector<AnswerPattern> p;
    p.push_back({std::regex("Encryption Type: ([0-9]+)"), &RadioValues::encryption_type,
                 "Encryption type: {}", false});
    p.push_back({std::regex("Password: (.+)"), &RadioValues::encryption_key, "Encryption key: {}", true});
    p.push_back(
        {std::regex("\\+MWVMODE: Virtual Interface Mode: ([0-9]+)"), &RadioValues::mode, "Mode: {}", false});
    p.push_back(
        {std::regex("Channel-bandwidth : ([0-9]+)"), &RadioValues::bandwidth, "Bandwidth: {}", false});
    p.push_back({std::regex("\\+MWFREQ: ([0-9]+)"), &RadioValues::channel, "Channel: {}", false});
    p.push_back({std::regex("\\+MWTXPOWER: ([0-9]+)"), &RadioValues::tx_power, "TX Power: {}", false});
    p.push_back({std::regex("TX Rate: ([0-9]+)"), &RadioValues::tx_rate, "TX Rate: {}", false});
    p.push_back({std::regex("\\+MWEMINF: ([0-9]+)"), &RadioValues::em_inf, "EM Interference: {}", false});
    p.push_back(
        {std::regex("\\+MWDISTANCE: ([0-9]+) m"), &RadioValues::distance, "Wireless distance: {}", false});
    return p;
  }();
  return patterns;
}

bool is_secret_setting(const char* key) { return is_secret_member_name(key); }

// Logs a refused setting without its value when it is a secret, and never with raw control bytes.
void log_refused(const char* key, const std::string& value) {
  // Writing the value as a JSON string is what escapes control bytes: a line feed is shown as a
  // backslash and an n.
  std::string shown =
      is_secret_setting(key) ? kMask : json::to_string(Json::Value(cut_for_log(value, 64)), false);
  LOG_WARN("Refused setting \"{}\" for the radio: {}", key, shown);
}

// A value that must be a whole number; refused (logged) otherwise.
std::optional<std::string> number_setting(const Json::Value& settings, const char* key) {
  auto text = setting_text(settings, key);
  if (!text) {
    // A missing or null setting is passed over silently; one of an unusable type, such as true or
    // 2.5, is logged. The caller gets nullopt in both cases and leaves the radio's value alone.
    // isObject has to come first because isMember needs an object.
    if (settings.isObject() && settings.isMember(key) && !settings[key].isNull()) log_refused(key, "");
    return std::nullopt;
  }
  if (!is_digits(*text)) {
    log_refused(key, *text);
    return std::nullopt;
  }
  return text;
}

// A free text (network id, password, key) that lands inside a command line.
std::optional<std::string> field_setting(const Json::Value& settings, const char* key) {
  auto text = setting_text(settings, key);
  if (!text) {
    if (settings.isObject() && settings.isMember(key) && !settings[key].isNull()) log_refused(key, "");
    return std::nullopt;
  }
  // An empty text passes this check, so a caller that must not send one tests for it, as the
  // password does.
  if (!is_safe_field(*text)) {
    log_refused(key, *text);
    return std::nullopt;
  }
  return text;
}

std::string two_digits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

// first and last run in parallel: the bandwidth code indexes both and gives the lowest and highest
// channel of that band. A channel's frequency is base_mhz plus its number.
struct ProductRow {
  const char* match;  // empty: any other product
  int base_mhz;
  std::vector<int> first;
  std::vector<int> last;
};

// The name only has to contain the match text. The row with the empty match accepts every name, so
// it must stay last or it would hide the rows after it.
const ProductRow& product_row(const std::string& product_name) {
  static const std::array<ProductRow, 3> rows{{
      {"DDL1800", 1810, {4, 3, 2, 1}, {56, 57, 58, 59}},
      {"DDL2350", 2306, {3, 1}, {79, 81}},
      {"", 2401, {6, 4}, {76, 78}},
  }};
  for (const auto& row : rows)
    if (*row.match == '\0' || product_name.find(row.match) != std::string::npos) return row;
  return rows.back();
}

std::string trim(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  auto begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

const std::vector<std::string>& read_commands() {
  static const std::vector<std::string> commands{"AT+MWVMODE", "AT+MWFREQ",    "AT+MWVENCRYPT",
                                                 "AT+MWBAND",  "AT+MWTXPOWER", "AT+MWVRATE",
                                                 "AT+MWEMINF", "AT+MWDISTANCE"};
  return commands;
}

// Fields without a matching line keep their old values, so the answers to several commands can be
// gathered in one RadioValues. A line "+MWTXPOWER: 30 dBm" sets tx_power to "30". No pattern fills
// network_id or login_password; here those change only when a set command is accepted.
void parse_modem_response(const std::string& answer, RadioValues& values) {
  for (auto line : split_lines(answer, '\n')) {
    // Matching can throw, for instance when an expression runs out of resources; catching per line
    // keeps the remaining lines of the answer.
    try {
      if (line.size() > kMaxLineBytes) line.resize(kMaxLineBytes);
      for (const auto& entry : answer_patterns()) {
        std::smatch match;
        if (!std::regex_search(line, match, entry.pattern) || match.size() < 2) continue;
        // A '\r' left on a password would make it differ from the configured key, and the key
        // would be written again.
        std::string value = match[1].str();
        while (!value.empty() && value.back() == '\r') value.pop_back();
        values.*entry.value = value;
        if (entry.secret)
          LOG_INFO(fmt::runtime(entry.log_format), kMask);
        else
          LOG_INFO(fmt::runtime(entry.log_format), value);
        break;
      }
    } catch (const std::exception& e) {
      LOG_ERROR("Caught exception: {}", e.what());
    }
  }
}

// Also reaches the batches whose own command was replaced by this one when the queue was rebuilt,
// so their callers see the refusal too.
void mark_refused(const SetCommand& command) {
  if (command.batch) command.batch->refused = true;
  for (const auto& batch : command.earlier_batches)
    if (batch) batch->refused = true;
}

namespace {

// Has no equals sign, so command_subject returns it whole and a queued flash write is matched with
// the one that replaces it.
constexpr const char* kFlashWrite = "AT&W";

// The setting a command writes: its text up to the equals sign (the whole text without one).
std::string command_subject(const std::string& command) { return command.substr(0, command.find('=')); }

}  // namespace

// Returns the length of the rebuilt queue. With channel "40" wanted and "36" in the radio it holds
// "AT+MWFREQ=40" and the flash write, so 2; with nothing different and nothing unsaved it is 0.
std::size_t prepare_set_config_queue(const Json::Value& settings, const RadioValues& values,
                                     std::deque<SetCommand>& queue, const std::shared_ptr<SetBatch>& batch) {
  // The queue is built again from the settings and the radio's values, which already hold what
  // the radio accepted: appending would send a still-queued setting (and the flash write) twice.
  std::deque<SetCommand> unsent;
  // Leaves the queue empty for the rebuild and keeps the old commands for the batch hand-over at
  // the end.
  unsent.swap(queue);
  bool needs_flash_write = false;
  auto add = [&](std::string command, std::function<void(RadioValues&)> on_ok, bool stored) {
    // For a stored setting, acceptance also marks the values as unsaved. If the flash write then
    // fails, the mark stays and the next rebuild queues the write again.
    if (stored)
      on_ok = [set = std::move(on_ok)](RadioValues& r) {
        set(r);
        r.unsaved = true;
      };
    // The callback runs after this function has returned, which is why the callers' lambdas
    // capture copies of the values and not references.
    queue.push_back(SetCommand{std::move(command), std::move(on_ok), batch, {}});
    needs_flash_write = needs_flash_write || stored;
  };

  // This and the comparisons below are made on text. setting_text turns the number 4 and the
  // string "4" into the same "4", so the JSON type makes no difference.
  if (auto mode = number_setting(settings, "mode"); mode && *mode != values.mode)
    add(
        "AT+MWVMODE=" + *mode, [v = *mode](RadioValues& r) { r.mode = v; }, true);

  if (auto password = field_setting(settings, "password");
      password && !password->empty() && *password != values.login_password)
    add(
        "AT+MSPWD=" + *password + "," + *password, [v = *password](RadioValues& r) { r.login_password = v; },
        true);

  if (auto network_id = field_setting(settings, "network_id"); network_id && *network_id != values.network_id)
    add(
        "AT+MWNETWORKID=" + *network_id, [v = *network_id](RadioValues& r) { r.network_id = v; }, true);

  // Encryption: type "0" turns it off (no key follows); otherwise a new key is written with the
  // configured type, or the radio's when none is configured.
  bool type_present = settings.isObject() && settings.isMember("encryption_type");
  auto type = number_setting(settings, "encryption_type");
  if (type && *type == "0") {
    if (values.encryption_type != "0")
      add(
          "AT+MWVENCRYPT=0",
          [](RadioValues& r) {
            // Forgetting the key makes any non-empty key count as changed when encryption is
            // turned on again, so it is written anew.
            r.encryption_key.clear();
            r.encryption_type = "0";
          },
          true);
  } else if (!type_present || type) {
    // Reached with a valid type or with none configured. A type that is present but null or
    // refused skips the key as well, which would otherwise be written with a type the settings did
    // not ask for.
    bool key_present = settings.isObject() && settings.isMember("encryption_key");
    if (key_present) {
      auto key = field_setting(settings, "encryption_key");
      // If the radio's own type is used and is "0", the key is not sent: encryption is off and the
      // settings do not turn it on.
      std::string use_type = type ? *type : values.encryption_type;
      if (key && use_type != "0" && *key != values.encryption_key)
        add(
            "AT+MWVENCRYPT=" + use_type + "," + *key,
            [k = *key, t = use_type](RadioValues& r) {
              r.encryption_key = k;
              r.encryption_type = t;
            },
            true);
    }
  }

  if (auto bandwidth = number_setting(settings, "bandwidth"); bandwidth && *bandwidth != values.bandwidth)
    add(
        "AT+MWBAND=" + *bandwidth, [v = *bandwidth](RadioValues& r) { r.bandwidth = v; }, true);

  if (auto channel = number_setting(settings, "channel"); channel && *channel != values.channel)
    add(
        "AT+MWFREQ=" + *channel, [v = *channel](RadioValues& r) { r.channel = v; }, true);

  // The transmit power takes effect at once and is not stored in flash by itself.
  if (auto power = number_setting(settings, "tx_power"); power && *power != values.tx_power)
    add(
        "AT+MWTXPOWERQ=" + *power, [v = *power](RadioValues& r) { r.tx_power = v; }, false);

  if (auto rate = number_setting(settings, "tx_rate"); rate && *rate != values.tx_rate)
    add(
        "AT+MWVRATE=" + *rate, [v = *rate](RadioValues& r) { r.tx_rate = v; }, true);

  // Only radios that reported the setting know it.
  if (auto em_inf = number_setting(settings, "em_inf");
      em_inf && !values.em_inf.empty() && *em_inf != values.em_inf)
    add(
        "AT+MWEMINF=" + *em_inf, [v = *em_inf](RadioValues& r) { r.em_inf = v; }, true);

  if (auto distance = number_setting(settings, "distance"); distance && *distance != values.distance)
    add(
        "AT+MWDISTANCE=" + *distance, [v = *distance](RadioValues& r) { r.distance = v; }, true);

  // Queued last, so that it follows the settings it has to store. It is added as not stored, since
  // otherwise its own success would pass through the wrapper that sets the unsaved mark. A mark
  // left from before is enough to queue it alone.
  if (needs_flash_write || values.unsaved)
    add(
        kFlashWrite,
        [](RadioValues& r) {
          r.unsaved = false;
          LOG_INFO("Flash written");
        },
        false);

  // A caller waiting on an earlier batch learns the fate of the command that took its place.
  for (auto& command : queue) {
    // "AT+MWFREQ=36" and "AT+MWFREQ=40" share the subject "AT+MWFREQ", so the new command takes
    // over the batches of the old one, whatever the values.
    const std::string subject = command_subject(command.command);
    for (auto& old : unsent) {
      if (command_subject(old.command) != subject) continue;
      auto carry = [&](const std::shared_ptr<SetBatch>& earlier) {
        if (earlier && earlier != batch) command.earlier_batches.push_back(earlier);
      };
      carry(old.batch);
      // Hands on inherited batches too, so a caller is still told after its command has been
      // replaced several times.
      for (const auto& earlier : old.earlier_batches) carry(earlier);
    }
  }
  return queue.size();
}

std::string poll_command(bool rssi) { return rssi ? "AT+MWRSSI" : "AT+MWSNR"; }

// Reads the second line of the answer; an answer of one line gives nullopt. In "RSSI: -62 dBm" the
// piece before the unit is taken, giving -62. Without a unit the whole line has to be a number.
std::optional<int> parse_poll_value(const std::string& answer) {
  auto lines = split_lines(answer, '\n');
  if (lines.size() < 2) return std::nullopt;
  std::string line = lines[1];
  if (line.size() > kMaxLineBytes) return std::nullopt;
  std::string value_text = line;
  auto pieces = split_lines(line, ' ');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The prefix test accepts "dB", "dBm" and a unit with '\r' behind it. A unit with nothing
    // before it, or with two blanks before it, leaves an empty text and so no value.
    if (pieces[i].compare(0, 2, "dB") == 0) {
      value_text = i == 0 ? std::string() : pieces[i - 1];
      break;
    }
  }
  value_text = trim(value_text);
  if (value_text.empty()) return std::nullopt;
  const char* begin = value_text.data();
  const char* end = begin + value_text.size();
  if (*begin == '+') ++begin;  // from_chars takes no plus sign
  int value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // The number must use up the whole text: "17.5" and "17x" are refused, as is a value too large
  // for an int.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string poll_telemetry(bool rssi, int value) {
  Json::Value report(Json::objectValue);
  report[rssi ? "RSSI" : "SNR"] = value;
  return json::to_string(report, false);
}

// Builds the two selectable lists, channel and transmit power, with "index" as the position of the
// current value in "values". For a product without its own row and bandwidth "0", channels run
// from 6 to 76; channel "36" gets index 30 and the label "36 - 2437 MHz".
Json::Value connection_settings_for(const std::string& product_name, const std::string& bandwidth,
                                    const std::string& channel, const std::string& tx_power) {
  const ProductRow& row = product_row(product_name);
  std::size_t code = 0;
  if (!bandwidth.empty() && bandwidth[0] >= '0' && bandwidth[0] <= '9')
    code = static_cast<std::size_t>(bandwidth[0] - '0');
  if (code >= row.first.size()) code = 0;  // a code the product does not list: its first band
  const int first = row.first[code];
  const int last = row.last[code];

  Json::Value channels(Json::objectValue);
  channels["name"] = "channel";
  channels["description"] = "Channel";
  channels["values"] = Json::Value(Json::arrayValue);
  channels["labels"] = Json::Value(Json::arrayValue);
  // Position of channel 36, kept when the current channel is unknown or outside the band. Every
  // band in the table contains 36, so the index stays within the list.
  int channel_index = 36 - first;
  for (int c = first; c <= last; ++c) {
    channels["values"].append(c);
    channels["labels"].append(two_digits(c) + " - " + std::to_string(row.base_mhz + c) + " MHz");
    if (std::to_string(c) == channel) channel_index = c - first;
  }
  channels["index"] = channel_index;

  Json::Value power(Json::objectValue);
  power["name"] = "tx_power";
  power["description"] = "TX Power";
  power["advanced"] = true;
  power["local"] = true;
  power["values"] = Json::Value(Json::arrayValue);
  power["labels"] = Json::Value(Json::arrayValue);
  // Position of 30, the highest power (7 + 23), kept when the current one is not listed. A current
  // power of "20" gives 13.
  int power_index = 23;
  for (int p = 7; p <= 30; ++p) {
    power["values"].append(p);
    power["labels"].append(two_digits(p));
    if (std::to_string(p) == tx_power) power_index = p - 7;
  }
  power["index"] = power_index;

  Json::Value list(Json::arrayValue);
  list.append(channels);
  list.append(power);
  return list;
}

void fill_configuration(Json::Value& configuration, const RadioValues& values) {
  // Anything but null or an object is left untouched, because assigning a member to it would
  // throw. A null turns into an object at the first assignment, and members that already exist win
  // over the radio's values.
  if (!configuration.isNull() && !configuration.isObject()) return;
  if (!values.channel.empty() && !(configuration.isObject() && configuration.isMember("channel")))
    configuration["channel"] = values.channel;
  if (!values.tx_power.empty() && !(configuration.isObject() && configuration.isMember("tx_power")))
    configuration["tx_power"] = values.tx_power;
}

std::string masked_command(const std::string& command) {
  static const std::string password_command = "AT+MSPWD=";
  static const std::string encrypt_command = "AT+MWVENCRYPT=";
  if (command.compare(0, password_command.size(), password_command) == 0) return password_command + kMask;
  if (command.compare(0, encrypt_command.size(), encrypt_command) == 0) {
    // The type before the comma stays readable: "AT+MWVENCRYPT=2,abc" becomes
    // "AT+MWVENCRYPT=2,********". "AT+MWVENCRYPT=0" carries no key and is returned whole.
    auto comma = command.find(',');
    if (comma != std::string::npos) return command.substr(0, comma + 1) + kMask;
  }
  return command;
}

bool answer_may_be_logged(const std::string& command) {
  // The plain query is refused because its answer holds the "Password:" line. 9 and 14 are the
  // lengths of the two prefixes and must change with them.
  return command != "AT+MWVENCRYPT" && command.compare(0, 9, "AT+MSPWD=") != 0 &&
         command.compare(0, 14, "AT+MWVENCRYPT=") != 0;
}

bool is_digits(const std::string& text) {
  // At most 16 digits and no sign, so "-5" is refused; leading zeros pass.
  if (text.empty() || text.size() > 16) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_safe_field(const std::string& text) {
  if (text.size() > 256) return false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // A comma would start another argument of the command, and a carriage return or line feed
    // could end it early. The unsigned byte matters: where char is signed, UTF-8 bytes from 0x80
    // up would be negative and count as control bytes.
    if (byte < 0x20 || byte == 0x7f || c == ',') return false;
  }
  return true;
}

// Gives strings unchanged and whole numbers as decimal text, so 36 and 36.0 both become "36".
// Booleans, fractions, arrays and objects give nullopt, as a missing key does.
std::optional<std::string> setting_text(const Json::Value& settings, const char* key) {
  if (!settings.isObject() || !settings.isMember(key)) return std::nullopt;
  const Json::Value& value = settings[key];
  if (value.isString()) return value.asString();
  if (value.isInt64()) return std::to_string(value.asInt64());
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  if (value.isDouble()) {
    double d = value.asDouble();
    // The range is tested before the cast, since converting a double that does not fit a long long
    // is undefined. Up to 1e15 a double holds every whole number exactly.
    if (d >= 0 && d <= 1e15 && d == static_cast<double>(static_cast<long long>(d)))
      return std::to_string(static_cast<long long>(d));
  }
  return std::nullopt;
}

}  // namespace microhard
