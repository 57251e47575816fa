#pragma once

#include "base/log/LogLine.h"
#include "lock-in/LockInCredential.h"
#include "lock-in/LockInDefaults.h"
#include "lock-in/LockInSecretStore.h"
#include "lock-in/LockInStoredCredential.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Keeps the app's lock-in credential across launches. The credential lives in
// the secret store; the user defaults hold only the fingerprint of the live
// token, and at launch a stored credential is used only when it matches that
// marker (anything else is a leftover and is deleted). The credential is
// handed out only for the backend it belongs to. No lock: the app's lock-in
// coordinator uses it from the main queue only.
class LockInCredentialVault {
public:
  static constexpr const char *liveCredentialKey = "qm.lockIn.liveCredential";

  // Loads and validates the stored credential. Never fails. `store` and
  // `defaults` must not be null.
  LockInCredentialVault(std::shared_ptr<LockInSecretStore> store,
                        std::shared_ptr<LockInDefaults> defaults, log::Sink log);

  // Makes this the live credential. Returns true when it rotated (the token or
  // device id differs from the one held, or none was held). A token or device
  // id that is no credential text (empty, blank, a control character ...) is
  // refused: false, nothing changes. Without a backend, the held
  // one is kept when the credential does not rotate.
  bool store(const std::string &token, const std::string &deviceId,
             const std::optional<std::string> &backend);
  // Forgets the credential everywhere.
  void clear();
  // Clears the credential when it belongs to another backend (true then); a
  // credential without a backend adopts this one.
  bool clearIfBackendChanged(std::string_view apiBase);
  // The credential (without a user id) when it belongs to this backend.
  std::optional<LockInCredential> credential(std::string_view apiBase) const;

  // Spaces and tabs trimmed, lower-cased, trailing slashes removed; line
  // breaks are kept.
  static std::string normalizedBackend(std::string_view apiBase);

  const std::optional<LockInStoredCredential> &stored() const { return stored_; }

private:
  void persist();
  void synchronizeDefaults();
  void logLine(const char *line) const;

  std::shared_ptr<LockInSecretStore> store_;
  std::shared_ptr<LockInDefaults> defaults_;
  log::Sink log_;
  std::optional<LockInStoredCredential> stored_;
};

} // namespace qm
