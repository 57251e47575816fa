#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::crypto {

// Standard alphabet with padding.
std::string base64Encode(std::string_view bytes);
// Strict: standard alphabet, correct padding, no whitespace; nullopt otherwise.
std::optional<std::string> base64Decode(std::string_view text);

} // namespace qm::crypto
