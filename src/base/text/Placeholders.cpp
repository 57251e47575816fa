#include "base/text/Placeholders.h"

namespace qm::text {

std::string fillPlaceholders(std::string_view text,
                             const std::map<std::string, std::string> &values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      break;
    }
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      break;
    }
    const auto value = values.find(std::string(text.substr(open + 2, close - open - 2)));
    if (value == values.end()) {
      // Not ours: keep the braces and look again just after them, so a
      // placeholder starting inside ("{{{{app}}") is still found.
      out.append(text.substr(at, open + 2 - at));
      at = open + 2;
      continue;
    }
    out.append(text.substr(at, open - at));
    out.append(value->second);
    at = close + 2;
  }
  out.append(text.substr(at));
  return out;
}

} // namespace qm::text
