/*
 * Answers secret reads and writes from a map that a test can seed, and keeps a trace of the calls
 * for it to inspect. Writes are logged before they are tried, so `writes` holds the refused ones
 * too, while `items` changes only when a write succeeds.
 */
#pragma once

#include "platform/SecretStore.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::platform {

// A keyring in memory. `readOutcome` forces what reads answer (none: found
// or notFound from the items); writes can be made to fail.
class FakeSecretStore : public SecretStore {
public:
  Read read(const Item &item) override {
    ++reads;
    // A forced outcome comes with an empty secret, even when it is `found`.
    if (readOutcome) {
      return {*readOutcome, {}};
    }
    const auto it = items.find(key(item));
    return it == items.end() ? Read{Outcome::notFound, {}} : Read{Outcome::found, it->second};
  }

  bool add(const Item &item, const std::string &secret) override {
    writes.push_back("add " + secret);
    if (failWrites) {
      return false;
    }
    items[key(item)] = secret;
    return true;
  }

  // Fails for an item that is not stored, whereas add() overwrites one that is.
  bool update(const Item &item, const std::string &secret) override {
    writes.push_back("update " + secret);
    if (failWrites || !items.contains(key(item))) {
      return false;
    }
    items[key(item)] = secret;
    return true;
  }

  bool remove(const Item &item) override {
    writes.push_back("remove");
    if (failWrites) {
      return false;
    }
    items.erase(key(item));
    return true;
  }

  static std::pair<std::string, std::string> key(const Item &item) {
    return {item.service, item.account};
  }

  std::map<std::pair<std::string, std::string>, std::string> items;
  std::optional<Outcome> readOutcome;
  bool failWrites = false;
  int reads = 0;
  std::vector<std::string> writes;
};

} // namespace qm::platform
