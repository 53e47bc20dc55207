// The DoodleLabs discovery reply and the bounded readers of the radio's tool output.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <stdexcept>

#include "doodle_labs/doodle_labs_driver.h"
#include "json_conv.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/utility.h"

namespace doodle_labs {

namespace {

// Longest tool output read, and longest line matched: the rest of an oversize answer is dropped.
constexpr std::size_t kMaxToolText = 64 * 1024;
// Applied before any regex runs, which bounds the work of a single match.
constexpr std::size_t kMaxLine = 512;
// Unlike tool output, a discovery reply above this size is refused whole, not cut.
constexpr std::size_t kMaxReply = 8 * 1024;

// Tabs and carriage returns become spaces, so the patterns below need to allow only for spaces.
// Both limits cut silently: a value beyond them is simply not found by the parsers.
std::vector<std::string> bounded_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (auto& line : split(text.substr(0, kMaxToolText), '\n')) {
    for (char& c : line)
      if (c == '\t' || c == '\r') c = ' ';
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The whole text must be the number: "12a", an empty text or a leading space throws, and so does
// 2147483648 read as int32_t. Both failures are std::out_of_range, so a caller has one type to
// catch.
template <typename T>
T strict_number(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range)
    throw std::out_of_range("number out of range: " + cut_for_log(text, 32));
  if (ec != std::errc() || ptr != end) throw std::out_of_range("not a number: " + cut_for_log(text, 32));
  return value;
}

// A decimal with '.' whatever the locale (from_chars is locale-free); 0 for no number.
double decimal(const std::string& text) {
  // The fixed format takes no exponent: "1e3" stops at the 'e', ptr falls short of end and the
  // answer is 0. Negative numbers also give 0, which is why signed_decimal exists.
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || value < 0) return 0;
  return value;
}

// The sign is taken off first because decimal answers 0 for negative input: "-95" becomes
// -decimal("95"), that is -95.
double signed_decimal(const std::string& text) {
  if (!text.empty() && text[0] == '-') return -decimal(text.substr(1));
  return decimal(text);
}

// A value worked out from the radio's numbers as an int (cut toward zero); out of range like a
// number that does not fit, since converting it would be undefined.
int fitting_int(double value, const char* what) {
  // Cutting comes before the range check, so 2147483647.9 still fits. The check is written as a
  // negated "in range" so that NaN, which fails every such comparison, throws as well.
  const double whole = std::trunc(value);
  if (!(whole >= static_cast<double>(INT32_MIN) && whole <= static_cast<double>(INT32_MAX)))
    throw std::out_of_range(std::string(what) + " out of range");
  return static_cast<int>(whole);
}

// Searches the lines in order, from (line, offset), for pattern; the match and the position after it.
bool search_from(const std::vector<std::string>& lines, std::size_t& line, std::size_t& offset,
                 const std::regex& pattern, std::smatch& match) {
  // Line and offset belong to the caller and stay just behind the match, so the next search can go
  // on within the same line. Moving to another line resets the offset to 0.
  for (; line < lines.size(); ++line, offset = 0) {
    const std::string& text = lines[line];
    if (offset > text.size()) continue;
    // The match holds iterators into these strings, so the lines must outlive every use of its
    // groups.
    if (std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(offset), text.end(), match, pattern)) {
      // Measured from the start of the line, not from the old offset, so it can serve directly as
      // the next offset.
      offset = static_cast<std::size_t>(match[0].second - text.begin());
      return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

// Each search starts where the previous one ended, so the fields must appear in the order of the
// calls below. One missing field gives nothing at all, not a partial object, while a number that
// does not fit throws std::out_of_range.
std::optional<Json::Value> parse_wireless_summary(const std::string& text) {
  // The greedy group runs to the last quote on the line, so a network name that itself contains
  // quotes is kept whole.
  static const std::regex essid("ESSID: \"(.*)\"");
  // Takes two numbers from one line: "Channel: 6 (2.437 GHz)" gives 6 and 2.437, with the
  // non-digits between them skipped.
  static const std::regex channel("Channel: ([0-9]+)[^0-9]*([0-9]+[.][0-9]+)");
  static const std::regex txpower("Tx-Power: ([0-9]+)");
  static const std::regex quality("Link Quality: ([0-9]+)/([0-9]+)");
  static const std::regex signal("Signal: (-?[0-9]+)");
  static const std::regex noise("Noise: (-?[0-9]+)");
  static const std::regex bitrate("Bit Rate: ([0-9]+[.][0-9]+)");
  const auto lines = bounded_lines(text);
  std::size_t line = 0, offset = 0;
  std::smatch m;
  Json::Value out(Json::objectValue);
  if (!search_from(lines, line, offset, essid, m)) return std::nullopt;
  out["network_id"] = m[1].str();
  if (!search_from(lines, line, offset, channel, m)) return std::nullopt;
  out["channel"] = strict_number<int32_t>(m[1].str());
  // 2.437 becomes 2437. Rounding is needed because the floating-point product can land just under
  // the whole number, and fitting_int would then cut it to 2436.
  out["frequency"] = fitting_int(std::round(decimal(m[2].str()) * 1000), "frequency");
  if (!search_from(lines, line, offset, txpower, m)) return std::nullopt;
  out["txpower"] = strict_number<int32_t>(m[1].str());
  if (!search_from(lines, line, offset, quality, m)) return std::nullopt;
  const double q = decimal(m[1].str()), q_max = decimal(m[2].str());
  // A maximum of 0 would divide by zero, so it reports 0. Otherwise the result is a percentage cut
  // toward zero: 35/70 gives 50.
  out["quality"] = q_max == 0 ? 0 : fitting_int(q * 100 / q_max, "quality");
  if (!search_from(lines, line, offset, signal, m)) return std::nullopt;
  // Copied out because the next search overwrites m.
  const std::string signal_text = m[1].str();
  if (!search_from(lines, line, offset, noise, m)) return std::nullopt;
  const std::string noise_text = m[1].str();
  if (!search_from(lines, line, offset, bitrate, m)) return std::nullopt;
  out["RSSI"] = strict_number<int32_t>(signal_text);
  out["noise"] = strict_number<int32_t>(noise_text);
  // Signal less noise: -60 and -95 give 35.
  out["SNR"] = fitting_int(signed_decimal(signal_text) - signed_decimal(noise_text), "SNR");
  out["tx_mhz"] = decimal(m[1].str());
  return out;
}

// Works in three steps: split the dump into one block per station, choose a block, then read its
// fields in fixed order. As in parse_wireless_summary, a missing field yields nothing and an
// oversize number throws.
std::optional<Json::Value> parse_station_dump(const std::string& text, const std::string& pattern) {
  // Matching six full hex pairs guarantees a 17-character address, which the fixed positions used
  // for the comparison below rely on.
  static const std::regex header("^ *Station ([0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){5})");
  const auto lines = bounded_lines(text);
  // Blocks: [first line, end) of each station.
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  std::vector<std::string> macs;
  std::smatch m;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_search(lines[i], m, header)) {
      // A new header closes the block before it; the last block keeps its initial end, the end of
      // the text.
      if (!blocks.empty()) blocks.back().second = i;
      blocks.push_back({i, lines.size()});
      macs.push_back(m[1].str());
    }
  }
  if (blocks.empty()) return std::nullopt;
  // With an empty pattern the last station in the dump is used.
  std::size_t chosen = blocks.size() - 1;
  if (!pattern.empty()) {
    // The pattern names the last two bytes of the station's MAC address in hexadecimal.
    const auto dot = pattern.find('.');
    if (dot == std::string::npos) return std::nullopt;
    unsigned hi = 0, lo = 0;
    const std::string a = pattern.substr(0, dot), b = pattern.substr(dot + 1);
    // Parsed as numbers, so leading zeros and letter case do not matter: "a" matches the address
    // byte "0A".
    auto r1 = std::from_chars(a.data(), a.data() + a.size(), hi, 16);
    auto r2 = std::from_chars(b.data(), b.data() + b.size(), lo, 16);
    if (r1.ec != std::errc() || r2.ec != std::errc()) return std::nullopt;
    bool found = false;
    for (std::size_t i = 0; i < macs.size(); ++i) {
      // In aa:bb:cc:dd:ee:ff the last two bytes start at positions 12 and 15. The header pattern
      // has already checked the digits, so stoul cannot throw here.
      const unsigned mac_hi = std::stoul(macs[i].substr(12, 2), nullptr, 16);
      const unsigned mac_lo = std::stoul(macs[i].substr(15, 2), nullptr, 16);
      if (mac_hi == hi && mac_lo == lo) {
        chosen = i;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  // Searching a copy of the chosen block alone keeps a field missing from this station from being
  // filled with the next station's value.
  const std::vector<std::string> block(lines.begin() + static_cast<std::ptrdiff_t>(blocks[chosen].first),
                                       lines.begin() + static_cast<std::ptrdiff_t>(blocks[chosen].second));
  static const std::regex rx_bytes("rx bytes: *([0-9]+)");
  static const std::regex rx_packets("rx packets: *([0-9]+)");
  static const std::regex tx_bytes("tx bytes: *([0-9]+)");
  static const std::regex tx_packets("tx packets: *([0-9]+)");
  // The pairs of dots stand for any two characters, which fits "-60 [-63, -64]": " [" and ", "
  // separate the three readings.
  static const std::regex signal("signal: *(-?[0-9]+)..(-?[0-9]+)..(-?[0-9]+)");
  static const std::regex tx_bitrate("tx bitrate: *([0-9]+[.][0-9]+)");
  static const std::regex rx_bitrate("rx bitrate: *([0-9]+[.][0-9]+)");
  std::size_t line = 0, offset = 0;
  Json::Value out(Json::objectValue);
  if (!search_from(block, line, offset, rx_bytes, m)) return std::nullopt;
  // The byte counter is stored as read; no rate is worked out here. It is 64 bits wide because
  // such a count can pass 4 GiB.
  out["rx_rate"] = Json::UInt64(strict_number<uint64_t>(m[1].str()));
  if (!search_from(block, line, offset, rx_packets, m)) return std::nullopt;
  out["rx_packets"] = Json::UInt64(strict_number<uint64_t>(m[1].str()));
  if (!search_from(block, line, offset, tx_bytes, m)) return std::nullopt;
  out["tx_rate"] = Json::UInt64(strict_number<uint64_t>(m[1].str()));
  if (!search_from(block, line, offset, tx_packets, m)) return std::nullopt;
  out["tx_packets"] = Json::UInt64(strict_number<uint64_t>(m[1].str()));
  if (!search_from(block, line, offset, signal, m)) return std::nullopt;
  out["RSSI"] = strict_number<int32_t>(m[1].str());
  out["RSSI1"] = strict_number<int32_t>(m[2].str());
  out["RSSI2"] = strict_number<int32_t>(m[3].str());
  if (!search_from(block, line, offset, tx_bitrate, m)) return std::nullopt;
  out["tx_mhz"] = decimal(m[1].str());
  if (!search_from(block, line, offset, rx_bitrate, m)) return std::nullopt;
  out["rx_mhz"] = decimal(m[1].str());
  return out;
}

// Splits at the first '=', so the value may contain more of them: a.b='x=y' gives a.b and x=y. A
// line without '=' or with nothing after it gives nothing.
std::optional<std::pair<std::string, std::string>> parse_uci_line(const std::string& line) {
  const auto eq = line.find('=');
  if (eq == std::string::npos || eq + 1 >= line.size()) return std::nullopt;
  std::string key = line.substr(0, eq);
  std::string value = line.substr(eq + 1);
  // At most one quote goes from each end. The second emptiness check matters for a value that is a
  // lone quote: the first step empties it, and back() on an empty string is undefined.
  if (!value.empty() && value.front() == '\'') value.erase(0, 1);
  if (!value.empty() && value.back() == '\'') value.pop_back();
  return std::make_pair(std::move(key), std::move(value));
}

// Returns the first match within the first kMaxLine bytes, or an empty string when there is none.
std::string extract_model_number(const std::string& text) {
  static const std::regex model("RM-[0-9]+");
  if (text.empty()) return "";
  const std::string bounded = text.substr(0, kMaxLine);
  std::smatch m;
  if (std::regex_search(bounded, m, model)) return m[0].str();
  return "";
}

std::pair<std::string, std::string> extract_ip_and_pattern(const std::string& text) {
  static const std::regex address(R"((\d{1,3}\.\d{1,3}\.(\d{1,3})\.(\d{1,3})))");
  if (text.empty()) return {"", ""};
  const std::string bounded = text.substr(0, kMaxLine);
  std::smatch m;
  if (!std::regex_search(bounded, m, address)) return {"", ""};
  // Each group has at most three digits, so stoi can neither fail nor overflow.
  const int third = std::stoi(m[2].str()), fourth = std::stoi(m[3].str());
  return {m[1].str(), fmt::format("{:x}.{:x}", third, fourth)};
}

// Refuses control characters, line breaks among them, and texts over 256 bytes. An empty text
// passes unless numeric is set. Reading bytes as unsigned keeps those from 0x80 up, as in UTF-8
// text, from comparing as negative and being refused.
bool is_valid_radio_value(const std::string& text, bool numeric) {
  if (text.size() > 256) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  if (numeric) {
    if (text.empty()) return false;
    // Digits only, so a sign or a decimal point is refused too.
    for (char c : text)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace detail

namespace discovery {

// Turns "ingress":] into "ingress":["lo"], since the unopened bracket would make the JSON parser
// reject the whole reply. Every occurrence is replaced in one pass, and text without it comes back
// unchanged.
std::string repair_ingress(const std::string& text) {
  static const std::string broken = "ingress\":]";
  static const std::string repaired = "ingress\":[\"lo\"]";
  std::string out;
  std::size_t from = 0;
  while (true) {
    const auto at = text.find(broken, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += repaired;
    // Continues behind the replaced piece in the source text, so inserted text is never searched
    // again.
    from = at + broken.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::optional<datalink::discovery::Candidate> MsgDecoder::decode(const net::Datagram& reply) {
  if (reply.data.empty() || reply.data.size() > kMaxReply) return std::nullopt;
  const std::string text = repair_ingress(std::string(reply.data.begin(), reply.data.end()));
  Json::Value document;
  // The object check must come before isMember, which jsoncpp allows only on an object or null.
  if (!string_to_json(text, document) || !document.isObject()) return std::nullopt;
  // Both members must be present for the reply to count as a radio's answer; the value of
  // "ingress" itself is not read.
  if (!document.isMember("ingress") || !document.isMember("IPaddr")) return std::nullopt;
  const Json::Value& addresses = document["IPaddr"];
  if (!addresses.isArray() || addresses.empty() || !addresses[0].isString()) return std::nullopt;
  std::string address = addresses[0].asString();
  address = address.substr(0, address.find('/'));
  if (address.empty() || address.size() > 15) return std::nullopt;
  // Only a radio on one of our own links: a reply must not aim the login at some other host.
  if (get_network_interface(address).empty()) {
    LOG_WARN("DoodleLabs reply from {} names {}, which is on no local subnet: ignored", reply.source.address,
             cut_for_log(address, 32));
    return std::nullopt;
  }
  // A difference is only logged: the candidate keeps the address named in the reply, while its
  // port is the one the reply came from.
  if (address != reply.source.address)
    LOG_WARN("DoodleLabs reply from {} names another address: {}", reply.source.address, address);
  datalink::discovery::Candidate candidate;
  candidate.address = address;
  candidate.port = reply.source.port;
  // Keeps the whole parsed reply, after the ingress repair, for whoever uses the candidate.
  candidate.info = document;
  return candidate;
}

}  // namespace discovery

}  // namespace doodle_labs
