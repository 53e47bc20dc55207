#pragma once

// The operating-system layer under the host utilities. Only the files under
// utility/src/platform/<system>/ call the system directly; everything above uses these
// functions, so another system needs only its own folder beside the Linux one.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace utility::platform {

// One IPv4 address of an interface that is up and running.
struct InterfaceAddress {
  std::string name;
  uint32_t ip = 0;             // host order
  unsigned prefix_length = 0;  // 0 to 32
};

// Every IPv4 address of the interfaces that are up and running, in the system's order.
// Empty when the system cannot be asked (error is then set).
std::vector<InterfaceAddress> list_ipv4_addresses(std::string& error);

// What a child process wrote and how it ended.
struct ProcessOutput {
  std::string out;  // standard output, as written
  std::string err;  // standard error, as written
  bool started = false;
  bool timed_out = false;  // killed after the time-out
  std::string error;       // why starting, reading or waiting failed; empty when it did not
};

// Starts argv[0] (searched on PATH) directly, without a shell, with stdin on /dev/null and the
// caller's environment plus extra_environment ("NAME=value", replacing entries of that name).
// Both pipes are read to their end while the child runs; a child still running at the time-out
// is killed. Returns once the child has been reaped.
ProcessOutput run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_environment,
                          std::chrono::milliseconds timeout);

// Which step of finding a free UDP port failed.
enum class FreePortStep { none, create, bind, query };

// Binds an IPv4 UDP socket to any address and port 0, reads the chosen port back and closes it.
FreePortStep find_free_udp_port(uint16_t& port);

// Gives the calling thread a name the system shows; the caller keeps it within the limit.
void set_current_thread_name(const std::string& name);

// Longest thread name in bytes that the system accepts.
constexpr std::size_t kMaxThreadNameBytes = 15;

}  // namespace utility::platform
