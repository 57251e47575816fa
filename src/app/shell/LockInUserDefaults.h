#pragma once

#include "lock-in/LockInDefaults.h"
#include "platform/UserDefaults.h"

#include <optional>
#include <string>

namespace qm {

// The lock-in core's defaults over the app's user defaults. Every change is
// written through at once; synchronize() reports whether all of them since
// the last call reached the file.
class LockInUserDefaults : public LockInDefaults {
public:
  explicit LockInUserDefaults(platform::UserDefaults &defaults) : defaults_(defaults) {}

  std::optional<std::string> string(const std::string &key) const override;
  void setString(const std::string &key, const std::string &value) override;
  void remove(const std::string &key) override;
  bool synchronize() override;

private:
  platform::UserDefaults &defaults_;
  bool writeFailed_ = false;
};

} // namespace qm
