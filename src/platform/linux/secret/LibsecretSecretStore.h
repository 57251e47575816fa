#pragma once

#include "platform/SecretStore.h"

namespace qm::platform {

// The user's keyring through libsecret (the freedesktop secret service on
// the session bus). Never prompts: a locked item or collection, a missing
// default collection or a missing service reads as unavailable and is not
// written. Every call is cancelled after `timeoutSeconds`.
class LibsecretSecretStore final : public SecretStore {
public:
  explicit LibsecretSecretStore(double timeoutSeconds = 2.0) : timeoutSeconds_(timeoutSeconds) {}

  Read read(const Item &item) override;
  bool add(const Item &item, const std::string &secret) override;
  bool update(const Item &item, const std::string &secret) override;
  bool remove(const Item &item) override;

private:
  double timeoutSeconds_;
};

} // namespace qm::platform
