#pragma once

// What the fuzz targets share: a private network namespace for targets that open sockets or
// start drivers, a scratch folder for files, and a logger that formats every line but keeps none.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_support {

// Moves the process into a network namespace of its own with only "lo" up, so drivers and links
// started from fuzzed input can reach nothing outside. Aborts when that is not possible: such a
// target must never run on the machine's real interfaces.
void enter_private_netns();

// A fresh folder under the system's temporary folder, removed at exit.
const std::string& scratch_dir();

// Every log line is formatted (the masking and cutting code runs) and dropped; OSTREL_FUZZ_LOG=1
// prints them to standard error instead.
void quiet_logging();

// Writes bytes to path (replacing it); false on failure.
bool write_file(const std::string& path, const uint8_t* data, std::size_t size);

}  // namespace fuzz_support
