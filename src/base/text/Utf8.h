#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::utf8 {

// Well-formed UTF-8 throughout: no overlong forms, surrogates or values past
// U+10FFFF.

// The length (1 to 4) of the well-formed character that `bytes` starts with;
// 0 when it starts with none (or is empty).
std::size_t leadingCharacterLength(std::string_view bytes);

bool isValid(std::string_view bytes);

// The code point of one well-formed character (as `leadingCharacterLength`
// measures it).
char32_t scalarOf(std::string_view character);

// Each maximal ill-formed subsequence replaced by U+FFFD, so the result is
// always valid UTF-8.
std::string withReplacements(std::string_view bytes);

// The first `count` characters (code points) of valid UTF-8 text.
std::string prefix(std::string_view text, std::size_t count);

// How many bytes at the end of `bytes` begin a character that the bytes do
// not finish (0 to 3); those bytes may be completed by the next chunk.
std::size_t incompleteTailLength(std::string_view bytes);

// ISO Latin-1 bytes as UTF-8 text (every byte is a character there).
std::string fromLatin1(std::string_view bytes);

// Valid UTF-8 text without the tabs and Unicode space separators (category
// Zs, U+0020 and U+00A0 among them) at either end; line breaks are kept.
std::string_view trimBlanks(std::string_view text);

} // namespace qm::utf8
