#pragma once

// The lock-in credential in the user's keyring (libsecret on Linux). The
// keychain's placement flags have no counterpart there: there is no
// data-protection keychain to prefer and no missing entitlement to fall back
// from, and no "after first unlock, this device only" class; the secret
// service keeps items in the user's default collection, unlocked with the
// login session, never synced. So this store has one place and no fallback.

#include "base/log/LogLine.h"
#include "lock-in/LockInSecretStore.h"
#include "platform/SecretStore.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class LockInKeychainStore : public LockInSecretStore {
public:
  static constexpr std::string_view fallbackServicePrefix = "com.corvanta.QuillmarchMac";
  static constexpr const char *account = "device-token";

  // `appIdentifier`: the app's identifier; the item's service is it
  // followed by ".lock-in".
  LockInKeychainStore(std::shared_ptr<platform::SecretStore> keyring,
                      const std::optional<std::string> &appIdentifier, log::Sink log);

  std::optional<std::string> read() override;
  bool write(std::string_view data) override;
  void remove() override;

  const platform::SecretStore::Item &item() const { return item_; }

private:
  void logLine(const std::string &line) const;

  std::shared_ptr<platform::SecretStore> keyring_;
  platform::SecretStore::Item item_;
  log::Sink log_;
};

} // namespace qm
