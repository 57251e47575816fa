/*
 * Keeps the values in a public map that tests can fill or inspect directly, beside a count of
 * change calls.
 */
#pragma once

// Test fake: user defaults in memory, with a switch for an unconfirmed flush.

#include "lock-in/LockInDefaults.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace qm {

class FakeLockInDefaults : public LockInDefaults {
public:
  std::optional<std::string> string(const std::string &key) const override {
    const auto it = values.find(key);
    if (it == values.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  void setString(const std::string &key, const std::string &value) override {
    // Counts calls, not differences: storing an equal value or removing an absent key counts too.
    ++changes;
    values[key] = value;
  }
  void remove(const std::string &key) override {
    ++changes;
    values.erase(key);
  }
  // Only reports the switch; values already set stay in the map even when it is false.
  bool synchronize() override { return synchronizeSucceeds; }

  std::map<std::string, std::string> values;
  bool synchronizeSucceeds = true;
  std::size_t changes = 0;
};

} // namespace qm
