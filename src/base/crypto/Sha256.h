#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// Lower-case hexadecimal of the digest (64 characters).
std::string sha256Hex(std::string_view bytes);
// Lower-case hexadecimal of any bytes.
std::string toHex(std::string_view bytes);

} // namespace qm::crypto
