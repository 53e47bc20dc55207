#pragma once

// Host utilities: the host's IPv4 interfaces, which local address reaches a radio or peer,
// reachability and latency pings, a free UDP port, thread naming, text splitting and the
// dotted-IPv4 conversions the interface matching rests on. Nothing here throws for bad input;
// failures come back as the empty string, false, an empty optional or the maximum duration.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One local IPv4 address.
struct NetworkInterface {
  std::string name;                      // adapter name (UTF-8)
  std::string ip;                        // dotted
  std::string netmask;                   // dotted, from the address's on-link prefix length
  std::optional<std::string> broadcast;  // dotted; empty only for the loopback entry
};

// The fixed loopback entry ("lo", 127.0.0.1/8, no broadcast), then one entry per IPv4 address
// of every interface that is up and running, in the system's order. Queried afresh per call,
// except while an InterfaceSnapshot lives on the calling thread (then its list is returned).
std::vector<NetworkInterface> get_network_interfaces();

// Reads the interfaces once and, while it lives, makes get_network_interfaces() (and so
// get_local_ip, get_network_interface and the drivers' address lookups) on this thread answer
// from that list. For a short check that asks many times about one moment (one received
// message); never hold one across a wait or a host callback. A nested one shares the outer list.
class InterfaceSnapshot {
 public:
  InterfaceSnapshot();
  ~InterfaceSnapshot();
  InterfaceSnapshot(const InterfaceSnapshot&) = delete;
  InterfaceSnapshot& operator=(const InterfaceSnapshot&) = delete;

 private:
  std::vector<NetworkInterface> interfaces;
  bool outermost = false;
};

// The ip of the first interface whose name starts with text, or whose subnet contains the
// address text; empty when none matches or text is empty.
std::string get_local_ip(const std::string& text);

// The name of the first interface whose subnet contains address; empty when none does.
std::string get_network_interface(const std::string& address);

// The host-order number of a strict dotted quad: four decimal fields 0 to 255 without leading
// zeros, nothing before, between or after ("127.0.0.2"); empty for anything else ("lo", "127",
// " 127.0.0.2", "127.0.0.2.x", "127.0.0.010", which some readers take as octal).
std::optional<uint32_t> parse_dotted_quad(std::string_view text);

// The ip of the first interface whose subnet contains a peer's address, given as a strict dotted
// quad; empty for any other text. Unlike get_local_ip it never matches an interface by name: a
// peer names addresses, only the host's own settings name interfaces.
std::string get_local_ip_for_peer(const std::string& address);

// Dotted quad of a host-order number, most significant byte first.
std::string ipv4_to_string(uint32_t ip);

// Host-order number of a dotted text; a missing or invalid part (above 255, not a number)
// counts 0, parts beyond the fourth are ignored ("10.16" -> 10.16.0.0, "tun" -> 0).
uint32_t string_to_ipv4(const std::string& text);

// Base-10 conversion of the whole text to a signed 32-bit value stored into out (so "-1" gives
// 0xffffffff). False, out unchanged, for no digits, trailing characters or a 32-bit overflow.
bool string_to_int(const char* text, uint32_t& out);

// Whether one echo request to host was answered within timeout. A host that is not an IPv4
// literal or a host name is refused (false). Pings take turns with every other command run.
bool ping(const std::string& host, std::chrono::milliseconds timeout);

// Reply time of one large (20000-byte) echo request; the largest value when none was read.
std::chrono::microseconds get_ping_latency(const std::string& host);

// Runs a command line split at blanks (no shell: no quoting, no expansion) with the default
// time-out, and returns its standard output lines then its standard error lines, each ended by
// "\n". Runs take turns process-wide.
std::string exec(const std::string& command_line);

// As above with the arguments given one by one, extra "NAME=value" environment entries and a
// time-out after which the child is killed (the text read until then is returned).
std::string exec(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                 const std::vector<std::string>& extra_environment = {});

// Time-out of exec(command_line).
inline constexpr std::chrono::milliseconds kExecDefaultTimeout{10000};

// A UDP port that was free a moment ago (bound to port 0 and read back); empty on error.
std::optional<uint16_t> get_free_udp_port();

// Names the calling thread for debuggers and system tools; cut to the system's limit of
// 15 bytes at a UTF-8 character boundary.
void set_thread_name(const std::string& name);

// Fields of text between delimiters: "" gives none, a trailing delimiter adds no empty field,
// "a,,b" gives "a", "", "b".
std::vector<std::string> split(const std::string& text, char delimiter);

namespace utility::detail {

// The interface entry for an address and its on-link prefix length (0 to 32).
NetworkInterface make_network_interface(const std::string& name, uint32_t ip, unsigned prefix_length);

// Whether a host text may be given to the ping command: an IPv4 literal or a host name.
bool is_valid_ping_host(const std::string& host);

// Whether ping output reports one reply received.
bool ping_output_received(const std::string& output);

// Minimum reply time from ping output, truncated to microseconds; the largest value when no
// summary line can be read.
std::chrono::microseconds ping_output_min_latency(const std::string& output);

// The name set_thread_name gives the system: at most 15 bytes, cut at a character boundary.
std::string truncate_thread_name(const std::string& name);

}  // namespace utility::detail
