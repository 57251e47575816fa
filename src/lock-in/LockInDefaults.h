#pragma once

#include <optional>
#include <string>

namespace qm {

// The part of the app's user defaults the lock-in core uses: string values
// under "qm.lockIn." keys, and a flush to disk that reports success.
class LockInDefaults {
public:
  virtual ~LockInDefaults() = default;

  virtual std::optional<std::string> string(const std::string &key) const = 0;
  virtual void setString(const std::string &key, const std::string &value) = 0;
  virtual void remove(const std::string &key) = 0;
  // Writes pending changes to disk; false when that could not be confirmed.
  virtual bool synchronize() = 0;
};

} // namespace qm
