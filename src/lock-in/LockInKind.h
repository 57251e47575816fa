#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qm {

// What one lock-in observation says about a control.
enum class LockInKind { offOpen, offClose, on };

inline constexpr std::array<LockInKind, 3> allLockInKinds{LockInKind::offOpen, LockInKind::offClose,
                                                          LockInKind::on};

std::string_view rawValue(LockInKind kind);
// nullopt for any string outside the known raw values.
std::optional<LockInKind> lockInKindFromRawValue(std::string_view raw);

} // namespace qm
