#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The order of content-filter versions, as dotted runs of digits.
namespace ExtensionVersionOrder {

// The filter's short version and build version texts.
struct Version {
  std::string shortVersion;
  std::string build;
  bool operator==(const Version &) const = default;
};

// Dot-separated runs of ASCII digits, each within a signed 64-bit integer;
// nullopt for anything else (an empty text or part, a sign, a blank, a
// number too large), so text from the system can never overflow a part.
std::optional<std::vector<std::int64_t>> parse(std::string_view text);

// -1, 0 or 1; missing parts count as 0 (1.2 equals 1.2.0), and a text that
// does not parse compares equal to anything.
int compare(std::string_view a, std::string_view b);

} // namespace ExtensionVersionOrder

} // namespace qm
