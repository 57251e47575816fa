#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::text {

enum class OtherLines { refuse, skip };

// "KEY=value" lines as a map, for small machine-written texts. nullopt when a
// key is empty or repeated, the text is longer than `maxBytes`, or (unless
// skipped) a non-empty line has no "=". A final line without its newline
// counts; "\r\n" endings are taken as "\n". Values are kept as they stand.
std::optional<std::map<std::string, std::string>>
parseKeyValueLines(std::string_view text, std::size_t maxBytes,
                   OtherLines otherLines = OtherLines::refuse);

} // namespace qm::text
