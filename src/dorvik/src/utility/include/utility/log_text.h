#pragma once

// Shaping outside text for log lines: one event stays one line, and no peer can fill a line; and
// the check of a name from outside before it is kept or shown.

#include <string>
#include <string_view>

// Cuts outside text for a log line (about 256 bytes), marking the cut.
std::string cut_for_log(std::string_view text, std::size_t max_bytes = 256);

// The text with control characters written as \n, \r, \t or \xNN and bytes that are not valid
// UTF-8 as \xNN (C1 controls and U+2028/U+2029 too, byte by byte); other valid UTF-8 (and the
// backslash) stay as they are. Every log line of the library
// passes through it (utility/log.h), so a forged line break cannot start a second line.
std::string escape_for_log(std::string_view text);

// Whether a name from outside (a vehicle's "machine_name") is sound: 1 to max_bytes bytes of
// valid UTF-8 without control characters (C0, DEL, C1, the line and paragraph separators) and
// format characters (zero-width ones, direction marks and overrides, the byte order mark), not
// blank and neither beginning nor ending with white space. Such a name can be listed, stored and
// shown as it is, and looks like no other.
bool is_sound_name(std::string_view name, std::size_t max_bytes = 128);
