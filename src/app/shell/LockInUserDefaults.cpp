/*
 * Passes reads and changes straight to the user defaults and remembers whether any change failed.
 */
#include "app/shell/LockInUserDefaults.h"

#include <utility>

namespace qm {

std::optional<std::string> LockInUserDefaults::string(const std::string &key) const {
  return defaults_.stringValue(key);
}

void LockInUserDefaults::setString(const std::string &key, const std::string &value) {
  if (!defaults_.set(key, platform::DefaultsValue::string(value))) {
    writeFailed_ = true;
  }
}

void LockInUserDefaults::remove(const std::string &key) {
  if (!defaults_.remove(key)) {
    writeFailed_ = true;
  }
}

// Reading the flag also resets it, so a failure is reported once and later changes start afresh.
bool LockInUserDefaults::synchronize() { return !std::exchange(writeFailed_, false); }

} // namespace qm
