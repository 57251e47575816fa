#pragma once

#include "base/json/Json.h"
#include "daemon/backend/ConnectionAnchor.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// What the feeds of pushed server events share: reading their payloads field
// by field, placing them on the server's clock, and bounded lists.
namespace StatusFeedRules {

// The payload as a JSON object; nullopt for anything else (bytes that are
// not JSON included).
std::optional<json::Json> payloadObject(std::string_view payload);

// The member as a non-empty string; nullopt when missing, of another type or empty.
std::optional<std::string> nonEmptyString(const json::Json &object, const char *key);

// A whole JSON number (3 or 3.0, not 2.5) inside the signed or unsigned
// 64-bit range, as decimal text; nullopt for anything else.
std::optional<std::string> wholeNumberText(const json::Json &value);

// The member as an RFC 3339 date-time (the fraction of a second optional), in
// seconds since 1970; nullopt when missing, not a string or not a timestamp.
std::optional<double> timestamp(const json::Json &object, const char *key);

// The server's time now: the anchor's server date plus the monotonic time
// since it was taken (never less than 0), else the wall clock.
double serverTimeEstimate(const std::optional<ConnectionAnchor> &anchor, double monoNow,
                          double wallNow);

// Seconds from `emitted` to `serverNow`, 0 for an emission in the future.
double ageAt(double emitted, double serverNow);

// "^[a-z][a-z0-9<joiner>]{0,31}$": the shape of alert kinds, sound prefixes
// and open-target names.
bool isLowerIdentifier(std::string_view text, char joiner);

// A random version-4 UUID in lower-case text.
std::string lowercaseUuid();

// Drops the oldest items until at most `cap` remain.
template <typename List> void keepNewest(List &items, std::size_t cap) {
  if (items.size() > cap) {
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(items.size() - cap));
  }
}

// The items `keep` holds for, in their order.
template <typename Item, typename Keep>
std::vector<Item> itemsWhere(const std::vector<Item> &items, Keep keep) {
  std::vector<Item> out;
  for (const Item &item : items) {
    if (keep(item)) {
      out.push_back(item);
    }
  }
  return out;
}

// De-duplication keys, oldest first, trimmed only by their cap.
template <typename Key> class RecentKeys {
public:
  explicit RecentKeys(std::size_t cap) : cap_(cap) {}
  bool contains(const Key &key) const {
    for (const Key &held : keys_) {
      if (held == key) {
        return true;
      }
    }
    return false;
  }
  void record(Key key) {
    keys_.push_back(std::move(key));
    keepNewest(keys_, cap_);
  }
  const std::deque<Key> &keys() const { return keys_; }

private:
  std::size_t cap_;
  std::deque<Key> keys_;
};

} // namespace StatusFeedRules

} // namespace qm
