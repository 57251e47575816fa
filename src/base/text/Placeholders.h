#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qm::text {

// `text` with every "{{name}}" that has a value replaced by it, in one pass
// from left to right: a value is never searched again, so a value that
// itself reads "{{count}}" stays as it is. Placeholders without a value stay
// unchanged; values without a placeholder are ignored.
std::string fillPlaceholders(std::string_view text,
                             const std::map<std::string, std::string> &values);

} // namespace qm::text
