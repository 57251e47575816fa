#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qm {

// The protections whose off periods break a lock-in streak. Coded as the raw
// string everywhere, in files and on the wire.
enum class LockInControl { blockingService, contentFilter };

inline constexpr std::array<LockInControl, 2> allLockInControls{LockInControl::blockingService,
                                                                LockInControl::contentFilter};

std::string_view rawValue(LockInControl control);
// nullopt for any string outside the known raw values.
std::optional<LockInControl> lockInControlFromRawValue(std::string_view raw);

} // namespace qm
