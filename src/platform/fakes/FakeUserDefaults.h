/*
 * Keeps settings in a map and passes each stored value through the caller's change function to get
 * the next one. A refused write returns before the change is called or counted.
 */
#pragma once

#include "platform/UserDefaults.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace qm::platform {

// User defaults in memory, with a switch that makes writes fail.
class FakeUserDefaults : public UserDefaults {
public:
  std::optional<DefaultsValue> value(const std::string &key) const override {
    const auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }

  Status update(const std::string &key, const Change &change) override {
    if (failWrites) {
      return Status::error("writes fail (test)");
    }
    ++changes;
    // The change sees nullopt for a missing key and returns nullopt to remove it.
    if (auto next = change(value(key))) {
      values.insert_or_assign(key, std::move(*next));
    } else {
      values.erase(key);
    }
    return Status::ok();
  }

  std::map<std::string, DefaultsValue> values;
  bool failWrites = false;
  std::size_t changes = 0;
};

} // namespace qm::platform
