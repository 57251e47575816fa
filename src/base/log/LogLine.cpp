#include "base/log/LogLine.h"

#include "base/text/Utf8.h"
#include "base/time/TimeFormat.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace qm::log {

namespace {

std::atomic<std::int64_t (*)()> stampClock{nullptr};

} // namespace

void stampStderrLines(std::int64_t (*wallNs)()) { stampClock.store(wallNs); }

std::string stampedLine(std::int64_t wallNs, std::string_view line) {
  std::string stamped = "[" + timefmt::formatLogStamp(wallNs) + "] ";
  stamped.append(line);
  return stamped;
}

void writeStderrLine(std::string_view line) {
  const auto clock = stampClock.load();
  std::string buffer = clock ? stampedLine(clock(), line) : std::string(line);
  buffer += '\n';
  std::string_view rest = buffer;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return; // nowhere left to report a failing log
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

Sink stderrSink() {
  return [](std::string_view line) { writeStderrLine(line); };
}

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Characters past ASCII that end a line or reorder its text for whoever reads
// the log: the C1 controls (U+0085 ends a line), the line and paragraph
// separators, and the bidirectional marks, embeddings, overrides and isolates.
bool breaksOrReordersLine(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x061c || c == 0x200e ||
         c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void appendHex(std::string &out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += hexDigits[(value >> shift) & 0x0f];
  }
}

void appendAsciiEscaped(std::string &out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  switch (c) {
  case '\n':
    out += "\\n";
    return;
  case '\r':
    out += "\\r";
    return;
  case '\t':
    out += "\\t";
    return;
  case '\\':
    out += "\\\\";
    return;
  default:
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      appendHex(out, byte, 2);
    } else {
      out += c;
    }
  }
}

} // namespace

std::string escapeOutside(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8::leadingCharacterLength(text);
    if (length == 0) {
      // A byte that starts no character: a reader's decoder could make it
      // anything, a line end included.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (length == 1) {
      appendAsciiEscaped(out, text[0]);
    } else if (const char32_t scalar = utf8::scalarOf(text.substr(0, length));
               breaksOrReordersLine(scalar)) {
      out += "\\u";
      appendHex(out, scalar, 4);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

} // namespace qm::log
