#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::files {

// Moves `path` aside to "<path>.<label>.<seconds>.<pid>" (with a further
// ".<n>" when that name is taken), never replacing an existing file.
// Returns the new path, or nullopt when nothing was moved.
std::optional<std::string> moveAside(const std::string &path, const std::string &label,
                                     std::int64_t epochSeconds);

} // namespace qm::files
