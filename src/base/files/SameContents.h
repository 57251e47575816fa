#pragma once

#include <optional>
#include <sys/types.h>

namespace qm::files {

// Whether the first `size` bytes of two open files are the same; none when
// either cannot be read that far.
std::optional<bool> sameContents(int a, int b, off_t size);

} // namespace qm::files
