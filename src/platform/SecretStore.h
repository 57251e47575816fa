#pragma once

#include <string>

namespace qm::platform {

// Small secrets of the signed-in user kept by the desktop's keyring. No call
// ever asks the user anything (no unlock or create prompt) and none waits
// long: a keyring that is locked, missing or slow reads as unavailable.
class SecretStore {
public:
  virtual ~SecretStore() = default;

  // One item, named by the service that owns it and an account within it.
  struct Item {
    std::string service;
    std::string account;
  };

  enum class Outcome { found, notFound, unavailable, failed };
  struct Read {
    Outcome outcome = Outcome::failed;
    std::string secret; // found only; empty when the stored bytes are not UTF-8 text
  };

  virtual Read read(const Item &item) = 0;
  // Each answers whether the keyring took the secret: `add` makes or
  // replaces the item, `update` changes only an existing one.
  virtual bool add(const Item &item, const std::string &secret) = 0;
  virtual bool update(const Item &item, const std::string &secret) = 0;
  // Deletes every matching item; true when none is left (also when there was
  // none), false when the keyring could not be asked or refused.
  virtual bool remove(const Item &item) = 0;
};

} // namespace qm::platform
