/*
 * Maps controls to raw strings and back. Decoding compares against rawValue over
 * allLockInControls, so a control left out of that array would encode but never decode.
 */
#include "lock-in/LockInControl.h"

namespace qm {

std::string_view rawValue(LockInControl control) {
  switch (control) {
  case LockInControl::blockingService:
    return "blocking_service";
  case LockInControl::contentFilter:
    return "content_filter";
  }
  return {};
}

std::optional<LockInControl> lockInControlFromRawValue(std::string_view raw) {
  for (LockInControl control : allLockInControls) {
    if (rawValue(control) == raw) {
      return control;
    }
  }
  return std::nullopt;
}

} // namespace qm
