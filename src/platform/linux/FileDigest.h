#pragma once

#include <optional>
#include <string>

namespace qm::platform {

// The lower-case hexadecimal SHA-256 of what an open file holds, read from its
// start to its end; nullopt when a read fails.
std::optional<std::string> sha256OfOpenFile(int fd);

} // namespace qm::platform
