/*
 * Holds one credential in memory and mirrors it to the secret store, with its token's fingerprint
 * as a marker in the defaults. The constructor loads the item and checks it against the marker;
 * store and clear replace or forget it, and credential gives it out for a matching backend. Both
 * store and clear change the marker before the secret store, and that order must be kept.
 */
#include "lock-in/LockInCredentialVault.h"

#include "base/json/Json.h"
#include "base/text/CredentialText.h"
#include "lock-in/LockInAccount.h"

#include <utility>

namespace qm {

LockInCredentialVault::LockInCredentialVault(std::shared_ptr<LockInSecretStore> store,
                                             std::shared_ptr<LockInDefaults> defaults,
                                             log::Sink log)
    : store_(std::move(store)), defaults_(std::move(defaults)), log_(std::move(log)) {
  const std::optional<std::string> data = store_->read();
  if (!data) {
    return;
  }
  const std::optional<json::Json> parsed = json::parse(*data);
  const std::optional<LockInStoredCredential> decoded =
      parsed ? LockInStoredCredential::fromJson(*parsed) : std::nullopt;
  // Checked before the marker, since an empty token has a fingerprint too and could match one.
  if (!decoded || decoded->schema != 1 || decoded->token.empty() || decoded->deviceId.empty()) {
    logLine("lock in: stored credential unreadable, deleting it");
    store_->remove();
    return;
  }
  // Only the credential whose fingerprint the defaults name is live; any other
  // was superseded or cleared while its deletion did not get through.
  const std::optional<std::string> marker = defaults_->string(liveCredentialKey);
  if (!marker || *marker != LockInAccount::fingerprint(decoded->token)) {
    logLine("lock in: stored credential is not the live one (superseded or cleared), deleting it");
    store_->remove();
    return;
  }
  stored_ = decoded;
}

bool LockInCredentialVault::store(const std::string &token, const std::string &deviceId,
                                  const std::optional<std::string> &backend) {
  if (CredentialText::problemOf(token) || CredentialText::problemOf(deviceId)) {
    return false;
  }
  // The backend is left out of this comparison: a change of backend alone is written but reported
  // as no rotation.
  const bool rotates = !(stored_ && stored_->token == token && stored_->deviceId == deviceId);
  std::optional<std::string> keptBackend;
  if (backend) {
    keptBackend = normalizedBackend(*backend);
  } else if (!rotates) {
    keptBackend = stored_->backend;
  }
  const LockInStoredCredential next{1, token, deviceId, keptBackend};
  // The token and device id are equal here, so false also means "not rotated".
  if (stored_ && *stored_ == next) {
    return false;
  }
  // Marker first: if the app stops before persist, an old token no longer matches it, and the next
  // launch deletes that item instead of reviving it.
  defaults_->setString(liveCredentialKey, LockInAccount::fingerprint(token));
  synchronizeDefaults();
  stored_ = next;
  persist();
  return rotates;
}

void LockInCredentialVault::clear() {
  // If the removal below fails, the leftover item has no marker and the next launch rejects it.
  defaults_->remove(liveCredentialKey);
  synchronizeDefaults();
  stored_.reset();
  store_->remove();
}

bool LockInCredentialVault::clearIfBackendChanged(std::string_view apiBase) {
  if (!stored_) {
    return false;
  }
  std::string normalized = normalizedBackend(apiBase);
  if (!stored_->backend) {
    // The token is unchanged, so the marker needs no update.
    stored_->backend = std::move(normalized);
    persist();
    return false;
  }
  if (*stored_->backend == normalized) {
    return false;
  }
  logLine("lock in: backend changed, clearing the stored credential");
  clear();
  return true;
}

std::optional<LockInCredential> LockInCredentialVault::credential(std::string_view apiBase) const {
  // A missing backend counts as a mismatch, even against an empty apiBase.
  if (!stored_ || !stored_->backend || *stored_->backend != normalizedBackend(apiBase)) {
    return std::nullopt;
  }
  return LockInCredential{stored_->token, stored_->deviceId, std::nullopt};
}

std::string LockInCredentialVault::normalizedBackend(std::string_view apiBase) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!apiBase.empty() && isBlank(apiBase.front())) {
    apiBase.remove_prefix(1);
  }
  while (!apiBase.empty() && isBlank(apiBase.back())) {
    apiBase.remove_suffix(1);
  }
  std::string normalized(apiBase);
  for (char &c : normalized) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // Blanks went first, so "/V1// " ends as "/v1"; a final line break shields the slash before it,
  // and "/v1/\n" stays as it is.
  while (!normalized.empty() && normalized.back() == '/') {
    normalized.pop_back();
  }
  return normalized;
}

void LockInCredentialVault::persist() {
  if (!stored_) {
    return;
  }
  // A credential that cannot be stored whole must not linger half-stored: it
  // stays in memory for this launch only.
  if (!store_->write(json::compact(stored_->toJson()))) {
    logLine("lock in: credential write failed; this launch keeps it in memory only");
    store_->remove();
  }
}

void LockInCredentialVault::synchronizeDefaults() {
  if (!defaults_->synchronize()) {
    logLine("lock in: the live credential key may not have reached disk");
  }
}

void LockInCredentialVault::logLine(const char *line) const {
  if (log_) {
    log_(line);
  }
}

} // namespace qm
