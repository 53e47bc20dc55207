#include "utility/utility.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>

#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/platform.h"

namespace {

const char* const kLoopbackName = "lo";
const char* const kLoopbackIp = "127.0.0.1";
const char* const kLoopbackNetmask = "255.0.0.0";

// Margin over a ping's own wait for starting the tool and printing its summary.
constexpr std::chrono::milliseconds kPingStartMargin{500};
// The large ping waits this long for its reply, so the exec mutex is never held for long.
constexpr std::chrono::milliseconds kLatencyPingWait{4000};
// Longest output line the summary search looks at (regular expressions only on bounded text).
constexpr std::size_t kMaxSummaryLine = 512;

// Output text as the lines of the stream, each ended by "\n".
void append_lines(std::string& result, const std::string& text) {
  if (text.empty()) return;
  result += text;
  if (text.back() != '\n') result += '\n';
}

// Outside text for a log line: cut, and control characters shown as '?' so it stays one line.
std::string printable(const std::string& text) {
  std::string shown = cut_for_log(text, 64);
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, and UTF-8
  // text would turn into '?'.
  for (auto& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return shown;
}

// For log lines only: arguments are not quoted, so one that contains a space looks like two.
std::string join_argv(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// Not recursive: the exec overload that takes an argument list locks it, so nothing called under
// that lock may call exec again.
std::mutex& exec_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Seconds for ping's -W, in thousandths (the tool takes fractions); at least one millisecond.
std::string ping_wait_seconds(std::chrono::milliseconds timeout) {
  // Raising zero and negative values to 1 also keeps the remainder below from being negative. For
  // example, 1500 ms gives "1.500" and 0 gives "0.001".
  long long ms = timeout.count() < 1 ? 1 : timeout.count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
  return text;
}

// Accepts dot-separated labels of 1 to 63 letters, digits or hyphens, with no hyphen at either end
// of a label, and at most 253 characters in all.
bool is_host_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label_start = 0;
  // The bound includes host.size() so that a trailing dot is seen as one more, empty label and
  // refused: for "a." the second pass starts at 2 and finds length 0. After a normal last label
  // the start is size() + 1, which ends the loop.
  while (label_start <= host.size()) {
    std::size_t label_end = host.find('.', label_start);
    if (label_end == std::string::npos) label_end = host.size();
    const std::size_t length = label_end - label_start;
    if (length == 0 || length > 63) return false;
    if (host[label_start] == '-' || host[label_end - 1] == '-') return false;
    for (std::size_t i = label_start; i < label_end; ++i) {
      const char c = host[i];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    label_start = label_end + 1;
  }
  return true;
}

}  // namespace

namespace utility::detail {

NetworkInterface make_network_interface(const std::string& name, uint32_t ip, unsigned prefix_length) {
  if (prefix_length > 32) prefix_length = 32;
  const uint32_t host_mask =
      prefix_length == 0 ? 0xffffffffu : (prefix_length == 32 ? 0u : (0xffffffffu >> prefix_length));
  NetworkInterface entry;
  entry.name = name;
  entry.ip = ipv4_to_string(ip);
  entry.netmask = ipv4_to_string(~host_mask);
  entry.broadcast = ipv4_to_string(ip | host_mask);
  return entry;
}

bool is_valid_ping_host(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
  return is_host_name(host);
}

bool ping_output_received(const std::string& output) {
  // The leading space keeps a count such as "11 received" from matching. The wording is that of
  // the C locale, which ping() asks for through LC_ALL.
  return output.find(" 1 received") != std::string::npos;
}

std::chrono::microseconds ping_output_min_latency(const std::string& output) {
  // "rtt min/avg/max/mdev = 0.045/0.051/0.060/0.007 ms": the minimum, read exactly (no float).
  static const std::string kSummary = "rtt min/avg/max/mdev = ";
  // Stays at the maximum when no line can be read, so callers must treat that value as "no
  // latency". If several summary lines match, the last one wins.
  auto result = std::chrono::microseconds::max();
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > kMaxSummaryLine) continue;
    const auto at = line.find(kSummary);
    if (at == std::string::npos) continue;
    std::size_t i = at + kSummary.size();
    long long whole = 0;
    std::size_t digits = 0;
    // Twelve digits at most, so that the multiplication by 1000 cannot overflow. A longer number
    // leaves a digit as the next character, and the check for '/' then skips the line.
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 12) {
      whole = whole * 10 + (line[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0) continue;
    long long micros = whole * 1000;
    if (i < line.size() && line[i] == '.') {
      ++i;
      // Weight of the next decimal in microseconds: 100, 10, 1, then 0, so further digits are read
      // but dropped. "0.045" gives 0 + 40 + 5 = 45, and "1.5" gives 1000 + 500 = 1500.
      long long scale = 100;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        if (scale > 0) micros += (line[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
    }
    if (i >= line.size() || line[i] != '/') continue;
    result = std::chrono::microseconds(micros);
  }
  return result;
}

std::string truncate_thread_name(const std::string& name) {
  const std::size_t limit = utility::platform::kMaxThreadNameBytes;
  if (name.size() <= limit) return name;
  // name[cut] is the first byte left out. If it starts a character, the cut already lies on a
  // boundary and the loop does not move it.
  std::size_t cut = limit;
  // Step back over UTF-8 continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

}  // namespace utility::detail

namespace {

// The list of the outermost InterfaceSnapshot alive on this thread, if any.
thread_local const std::vector<NetworkInterface>* current_snapshot = nullptr;

std::vector<NetworkInterface> read_network_interfaces() {
  std::vector<NetworkInterface> result;
  // Loopback comes first and is present even if the listing fails; it carries no broadcast
  // address.
  result.push_back(NetworkInterface{kLoopbackName, kLoopbackIp, kLoopbackNetmask, std::nullopt});
  try {
    std::string error;
    const auto addresses = utility::platform::list_ipv4_addresses(error);
    if (!error.empty()) LOG_WARN("Listing the network interfaces failed: {}", error);
    for (const auto& address : addresses) {
      auto entry = utility::detail::make_network_interface(address.name, address.ip, address.prefix_length);
      // Already added above, so it is not listed twice.
      if (entry.ip == kLoopbackIp) continue;
      result.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    LOG_WARN("Listing the network interfaces failed: {}", e.what());
  }
  return result;
}

}  // namespace

InterfaceSnapshot::InterfaceSnapshot() {
  // A nested snapshot reads nothing and leaves outermost alone, so the lookups keep using the
  // outer list until the outer object ends.
  if (current_snapshot != nullptr) return;
  interfaces = read_network_interfaces();
  // Points into this object and is set only once the list is complete. The snapshot must be
  // destroyed on the thread that created it, because the destructor clears only its own thread's
  // pointer.
  current_snapshot = &interfaces;
  outermost = true;
}

InterfaceSnapshot::~InterfaceSnapshot() {
  if (outermost) current_snapshot = nullptr;
}

// Returns a copy. Under a snapshot it shows the interfaces as they were when the snapshot was
// taken, so later changes stay unseen until it ends.
std::vector<NetworkInterface> get_network_interfaces() {
  if (current_snapshot != nullptr) return *current_snapshot;
  return read_network_interfaces();
}

namespace {

// The snapshot's list without a copy, or a fresh one read into storage.
const std::vector<NetworkInterface>& interfaces_now(std::vector<NetworkInterface>& storage) {
  if (current_snapshot != nullptr) return *current_snapshot;
  storage = read_network_interfaces();
  return storage;
}

}  // namespace

std::string get_local_ip(const std::string& text) {
  if (text.empty()) return {};
  const uint32_t wanted = string_to_ipv4(text);
  std::vector<NetworkInterface> storage;
  for (const auto& entry : interfaces_now(storage)) {
    if (entry.name.compare(0, text.size(), text) == 0) return entry.ip;
    const uint32_t netmask = string_to_ipv4(entry.netmask);
    // A zero netmask is skipped because it would reduce both sides to 0 and match every address.
    if (netmask != 0 && (string_to_ipv4(entry.ip) & netmask) == (wanted & netmask)) return entry.ip;
  }
  return {};
}

// Matches by subnet only, with the same masking as get_local_ip, and returns an empty string when
// no entry fits.
std::string get_network_interface(const std::string& address) {
  if (address.empty()) return {};
  const uint32_t wanted = string_to_ipv4(address);
  std::vector<NetworkInterface> storage;
  for (const auto& entry : interfaces_now(storage)) {
    const uint32_t netmask = string_to_ipv4(entry.netmask);
    if (netmask != 0 && (string_to_ipv4(entry.ip) & netmask) == (wanted & netmask)) return entry.name;
  }
  return {};
}

std::optional<uint32_t> parse_dotted_quad(std::string_view text) {
  uint32_t result = 0;
  std::size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    uint32_t value = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + static_cast<uint32_t>(text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    result = (result << 8) | value;
  }
  if (i != text.size()) return std::nullopt;
  return result;
}

std::string get_local_ip_for_peer(const std::string& address) {
  const auto wanted = parse_dotted_quad(address);
  if (!wanted) return {};
  std::vector<NetworkInterface> storage;
  for (const auto& entry : interfaces_now(storage)) {
    const uint32_t netmask = string_to_ipv4(entry.netmask);
    if (netmask != 0 && (string_to_ipv4(entry.ip) & netmask) == (*wanted & netmask)) return entry.ip;
  }
  return {};
}

std::string ipv4_to_string(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xff, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
                ip & 0xff);
  return text;
}

uint32_t string_to_ipv4(const std::string& text) {
  // Asked for every interface address on every message: the parts are taken in place rather
  // than through a stream. A missing or empty part counts as 0.
  uint32_t result = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    uint32_t part = 0;
    if (start <= text.size()) {
      const std::size_t dot = text.find('.', start);
      const std::string field =
          text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      uint32_t value = 0;
      // Negative numbers fail the range check too, since string_to_int wraps them to large
      // unsigned values.
      if (string_to_int(field.c_str(), value) && value < 256) part = value;
      // After the last part the start moves past the end, so the remaining rounds skip the search
      // and shift in zeros.
      start = dot == std::string::npos ? text.size() + 1 : dot + 1;
    }
    result = (result << 8) | part;
  }
  return result;
}

// Leaves out unchanged on failure. The whole text must be a decimal number, though strtol allows
// leading spaces and a sign. "-1" is stored as 4294967295, while "3000000000" is refused for
// exceeding INT32_MAX.
bool string_to_int(const char* text, uint32_t& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0') return false;
  // long is 64-bit here: the value must fit the 32-bit conversion the callers expect.
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<uint32_t>(static_cast<int32_t>(value));
  return true;
}

bool ping(const std::string& host, std::chrono::milliseconds timeout) {
  if (host.empty()) return false;
  if (!utility::detail::is_valid_ping_host(host)) {
    LOG_WARN("Refusing to ping \"{}\": not an IPv4 address or host name", printable(host));
    return false;
  }
  // The process gets 500 ms more than ping's own wait, so that ping can normally print its summary
  // before it is killed. "--" ends the options, so the host is read as an operand.
  const auto output = exec({"ping", "-n", "-c", "1", "-W", ping_wait_seconds(timeout), "--", host},
                           timeout + kPingStartMargin, {"LC_ALL=C"});
  return utility::detail::ping_output_received(output);
}

// Returns the maximum both for a refused host and for a ping without a readable summary. With its
// 20000-byte payload and fixed limit of 4.5 seconds, it is a slower probe than ping().
std::chrono::microseconds get_ping_latency(const std::string& host) {
  if (host.empty() || !utility::detail::is_valid_ping_host(host)) {
    LOG_WARN("Refusing to ping \"{}\": not an IPv4 address or host name", printable(host));
    return std::chrono::microseconds::max();
  }
  const auto output =
      exec({"ping", "-n", "-c", "1", "-s", "20000", "-W", ping_wait_seconds(kLatencyPingWait), "--", host},
           kLatencyPingWait + kPingStartMargin, {"LC_ALL=C"});
  return utility::detail::ping_output_min_latency(output);
}

// Splits on whitespace without a shell, so quotes, pipes and variables have no special meaning:
// echo "a b" passes the two arguments "a and b", each with its quote mark.
std::string exec(const std::string& command_line) {
  std::vector<std::string> argv;
  std::istringstream words(command_line);
  std::string word;
  while (words >> word) argv.push_back(word);
  return exec(argv, kExecDefaultTimeout);
}

std::string exec(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                 const std::vector<std::string>& extra_environment) {
  // The time-out starts inside run_process, after the lock is taken, so a caller may wait longer
  // than its time-out while another command runs.
  std::lock_guard<std::mutex> lock(exec_mutex());
  std::string result;
  try {
    if (argv.empty()) {
      LOG_WARN("Executing command \"{}\" failed with: {}", "", "no command");
      return result;
    }
    const auto output = utility::platform::run_process(argv, extra_environment, timeout);
    // Standard output comes first, then standard error, whatever order the child wrote them in.
    // Output gathered before a time-out or error is returned as well, and the text alone does not
    // tell the caller that the command failed.
    append_lines(result, output.out);
    append_lines(result, output.err);
    if (!output.error.empty()) {
      LOG_WARN("Executing command \"{}\" failed with: {}", join_argv(argv), output.error);
    } else if (output.timed_out) {
      LOG_WARN("Executing command \"{}\" failed with: {}", join_argv(argv), "timed out, killed");
    }
  } catch (const std::exception& e) {
    LOG_WARN("Executing command \"{}\" failed with: {}", join_argv(argv), e.what());
  }
  return result;
}

std::optional<uint16_t> get_free_udp_port() {
  uint16_t port = 0;
  switch (utility::platform::find_free_udp_port(port)) {
    case utility::platform::FreePortStep::none:
      return port;
    case utility::platform::FreePortStep::create:
      LOG_ERROR("Error creating socket");
      break;
    case utility::platform::FreePortStep::bind:
      LOG_ERROR("Error binding socket");
      break;
    case utility::platform::FreePortStep::query:
      LOG_ERROR("Error getting socket port");
      break;
  }
  return std::nullopt;
}

void set_thread_name(const std::string& name) {
  // Shortened here first, at a character boundary, because the platform function cuts by bytes.
  utility::platform::set_current_thread_name(utility::detail::truncate_thread_name(name));
}

// Empty fields between delimiters are kept, but a trailing delimiter adds none: "a,,b" gives three
// fields, "a," gives one, and empty text gives an empty list.
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  std::string field;
  while (std::getline(stream, field, delimiter)) result.push_back(field);
  return result;
}
