/*
 * Lowers ASCII letters in a copy by plain byte arithmetic, without the locale-dependent tolower.
 */
#include "base/text/AsciiCase.h"

namespace qm::text {

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

} // namespace qm::text
