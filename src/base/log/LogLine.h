#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qm::log {

// Where a component writes its log lines (without the newline).
using Sink = std::function<void(std::string_view line)>;

// Writes the line and a newline to standard error in a single write, so that
// lines from different threads never interleave.
void writeStderrLine(std::string_view line);
Sink stderrSink();

// For a program whose standard error no log pump stamps (the app, the
// content filter): from now on each line written above begins with the wall
// time of its writing, as the daemon's log stamps its own. Called once at
// start, before other threads run; `wallNs` reads nanoseconds since 1970.
void stampStderrLines(std::int64_t (*wallNs)());
// "[2026-01-31T08:15:02.417Z] " and the line.
std::string stampedLine(std::int64_t wallNs, std::string_view line);

// Outside text (server answers, peer strings) made safe for one log line:
// whatever could end the line or reorder it for a reader is escaped, so the
// text can never forge another line or disguise its own. ASCII controls and
// DEL as "\n", "\r", "\t", "\x1b" ...; the C1 controls, U+2028, U+2029 and the
// bidirectional controls as "\u0085", "\u202e" ...; each byte that starts no
// well-formed UTF-8 character as "\xff". Backslashes are doubled.
std::string escapeOutside(std::string_view text);

} // namespace qm::log
