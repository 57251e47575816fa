/*
 * Reads key and value lines in one pass, giving up on the whole text at the first line it must
 * refuse.
 */
#include "base/text/KeyValueLines.h"

namespace qm::text {

std::optional<std::map<std::string, std::string>>
parseKeyValueLines(std::string_view text, std::size_t maxBytes, OtherLines otherLines) {
  if (text.size() > maxBytes) {
    return std::nullopt;
  }
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // At npos the whole rest is removed; end + 1 would wrap to 0 and the loop would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos && otherLines == OtherLines::skip) {
      continue;
    }
    // An empty key is refused even when other lines are skipped.
    if (equals == std::string_view::npos || equals == 0) {
      return std::nullopt;
    }
    // emplace does not overwrite, so a repeated key shows as a failed insertion.
    if (!values.emplace(line.substr(0, equals), line.substr(equals + 1)).second) {
      return std::nullopt;
    }
  }
  return values;
}

} // namespace qm::text
