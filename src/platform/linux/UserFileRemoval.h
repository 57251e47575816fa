#pragma once

#include <cstdint>
#include <string>

namespace qm::platform {

// Removes one of a user's files or folders acting as that user: a child
// process takes the user's numeric uid, primary gid and groups, so the
// removal can reach nothing the user could not. Never a user name on a
// command line, never a shell text.
namespace UserFileRemoval {

// The status of the removal: 0 removed (or already gone), 1 it failed, 3 a
// folder that is a symbolic link (refused, nothing followed), 124 it ran past
// `timeoutSeconds` and was killed, 127 the child could not be started or
// could not become the user.
int removeAsUser(std::uint32_t uid, const std::string &path, bool tree, double timeoutSeconds);

} // namespace UserFileRemoval
} // namespace qm::platform
