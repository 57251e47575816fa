#include "app/shell/JavaScriptStringLiteral.h"

#include "base/json/Json.h"

namespace qm {

std::string escapeLineSeparators(std::string_view json) {
  // U+2028 is E2 80 A8 and U+2029 is E2 80 A9 in UTF-8.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

std::string javaScriptStringLiteral(std::string_view text) {
  return escapeLineSeparators(json::compact(json::Json(std::string(text))));
}

} // namespace qm
