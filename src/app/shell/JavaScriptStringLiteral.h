#pragma once

#include <string>
#include <string_view>

namespace qm {

// A JavaScript string literal, quotes included, that can be placed in script
// source: the JSON string form, with U+2028 and U+2029 escaped too (JSON
// allows them raw; older JavaScript ends a line at them). Bytes that are not
// UTF-8 become U+FFFD.
std::string javaScriptStringLiteral(std::string_view text);

// U+2028 and U+2029 in JSON text replaced by their \u escapes, so the JSON
// can be pasted into script source as an expression.
std::string escapeLineSeparators(std::string_view json);

} // namespace qm
