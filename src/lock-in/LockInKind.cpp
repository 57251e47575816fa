/*
 * Converts a lock-in kind to its raw text and back; decoding compares against rawValue for each
 * listed kind, so both directions share one switch.
 */
#include "lock-in/LockInKind.h"

namespace qm {

std::string_view rawValue(LockInKind kind) {
  switch (kind) {
  case LockInKind::offOpen:
    return "off_open";
  case LockInKind::offClose:
    return "off_close";
  case LockInKind::on:
    return "on";
  }
  return {};
}

std::optional<LockInKind> lockInKindFromRawValue(std::string_view raw) {
  for (LockInKind kind : allLockInKinds) {
    if (rawValue(kind) == raw) {
      return kind;
    }
  }
  return std::nullopt;
}

} // namespace qm
