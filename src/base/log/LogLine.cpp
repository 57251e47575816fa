#include "base/log/LogLine.h"

#include <cerrno>
#include <unistd.h>

namespace qm::log {

void writeStderrLine(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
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

std::string escapeOutside(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      if (byte < 0x20 || byte == 0x7f) {
        out += "\\x";
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0f];
      } else {
        out += c;
      }
    }
  }
  return out;
}

} // namespace qm::log
