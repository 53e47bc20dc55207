#pragma once

// Runs a tool (ip, nm, ...) for a test: started directly, without a shell, with both outputs
// read to their end and a time-out after which it is killed.

#include <chrono>
#include <string>
#include <vector>

namespace ostrel_test {

struct CommandResult {
  int exit_code = -1;  // -1 when it could not start, was killed or ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// argv[0] is searched on PATH.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The arguments joined by blanks, for messages.
std::string join_command(const std::vector<std::string>& argv);

}  // namespace ostrel_test
