#pragma once

#include "platform/UserDefaults.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace qm {

// The identifiers of a daemon feed's entries that the app has handled, so
// each is shown once: a list in the user defaults, oldest first, keeping the
// newest 200. A stored value that is not a list of `Id` reads as empty and
// is replaced by the next write. Ids whose write failed are kept in memory
// too, so a store that cannot be written repeats nothing while the app runs.
template <class Id> class SeenIdStore {
  static_assert(std::is_same_v<Id, std::int64_t> || std::is_same_v<Id, std::string>);

public:
  static constexpr std::size_t capacity = 200;

  SeenIdStore(platform::UserDefaults &defaults, std::string key)
      : defaults_(&defaults), key_(std::move(key)) {}

  bool contains(const Id &id) const {
    const auto stored = read(defaults_->value(key_));
    return unstored_.contains(id) || std::find(stored.begin(), stored.end(), id) != stored.end();
  }

  // Appends the ids not yet seen, in order, dropping the oldest beyond the
  // capacity. Writes nothing when every id was seen.
  void record(const std::vector<Id> &ids) {
    if (ids.empty()) {
      return;
    }
    const Status written = defaults_->update(
        key_,
        [&](const std::optional<platform::DefaultsValue> &current)
            -> std::optional<platform::DefaultsValue> {
          auto list = read(current);
          const std::size_t before = list.size();
          for (const auto &id : ids) {
            if (std::find(list.begin(), list.end(), id) == list.end()) {
              list.push_back(id);
            }
          }
          if (list.size() == before && current) {
            return current;
          }
          if (list.size() > capacity) {
            list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(capacity));
          }
          return write(list);
        });
    if (!written.isOk()) {
      unstored_.insert(ids.begin(), ids.end());
    }
  }

  // The entries whose id is new (a repeat within the list counts once), in
  // order, recorded as seen.
  template <class Entry, class IdOf>
  std::vector<Entry> takeUnseen(const std::vector<Entry> &entries, IdOf idOf) {
    std::vector<Entry> fresh;
    if (entries.empty()) {
      return fresh;
    }
    const auto stored = read(defaults_->value(key_));
    std::vector<Id> ids;
    for (const auto &entry : entries) {
      const Id id = idOf(entry);
      const bool seen = unstored_.contains(id) ||
                        std::find(stored.begin(), stored.end(), id) != stored.end() ||
                        std::find(ids.begin(), ids.end(), id) != ids.end();
      if (!seen) {
        ids.push_back(id);
        fresh.push_back(entry);
      }
    }
    record(ids);
    return fresh;
  }

private:
  static std::vector<Id> read(const std::optional<platform::DefaultsValue> &value) {
    if (!value) {
      return {};
    }
    if constexpr (std::is_same_v<Id, std::string>) {
      return value->asStringArray().value_or(std::vector<std::string>{});
    } else {
      std::vector<Id> ids;
      const auto elements = value->asArray();
      if (!elements) {
        return {};
      }
      for (const auto &element : *elements) {
        const auto id = element.asInteger();
        if (!id) {
          return {};
        }
        ids.push_back(*id);
      }
      return ids;
    }
  }

  static platform::DefaultsValue write(const std::vector<Id> &ids) {
    if constexpr (std::is_same_v<Id, std::string>) {
      return platform::DefaultsValue::stringArray(ids);
    } else {
      std::vector<platform::DefaultsValue> values;
      values.reserve(ids.size());
      for (const auto id : ids) {
        values.push_back(platform::DefaultsValue::integer(id));
      }
      return platform::DefaultsValue::array(values);
    }
  }

  platform::UserDefaults *defaults_;
  std::string key_;
  std::set<Id> unstored_;
};

} // namespace qm
