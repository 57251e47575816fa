#pragma once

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

// Outside text (server answers, peer strings) made safe for one log line:
// control characters are escaped ("\n", "\r", "\t", "\x1b" ...), so it can
// never end the line and forge another. Backslashes are doubled.
std::string escapeOutside(std::string_view text);

} // namespace qm::log
