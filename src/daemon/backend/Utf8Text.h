#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::utf8 {

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValid(std::string_view bytes);

// The first `count` characters (code points) of valid UTF-8 text.
std::string prefix(std::string_view text, std::size_t count);

// How many bytes at the end of `bytes` begin a character that the bytes do
// not finish (0 to 3); those bytes may be completed by the next chunk.
std::size_t incompleteTailLength(std::string_view bytes);

} // namespace qm::utf8
