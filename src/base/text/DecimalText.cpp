/*
 * Writes a double as its shortest round-trip text and marks whole numbers as fractions.
 */
#include "base/text/DecimalText.h"

#include <charconv>

namespace qm::text {

std::string shortestDecimal(double finiteValue) {
  // Ample room: the longest shortest form of a double takes 24 characters, so to_chars cannot run
  // out.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, finiteValue);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

} // namespace qm::text
