#pragma once

#include <string>
#include <string_view>

namespace qm::text {

// `text` with A to Z made a to z and every other byte left as it is: schemes
// and host names compare without regard to case, whatever the locale.
std::string asciiLowercased(std::string_view text);

} // namespace qm::text
