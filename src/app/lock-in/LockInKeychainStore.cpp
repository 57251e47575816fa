#include "app/lock-in/LockInKeychainStore.h"

#include <utility>

namespace qm {

namespace {

// The keyring has no numeric status: the log names the outcome instead.
const char *outcomeText(platform::SecretStore::Outcome outcome) {
  switch (outcome) {
  case platform::SecretStore::Outcome::found:
    return "found";
  case platform::SecretStore::Outcome::notFound:
    return "not found";
  case platform::SecretStore::Outcome::unavailable:
    return "keyring unavailable";
  case platform::SecretStore::Outcome::failed:
    return "keyring error";
  }
  return "keyring error";
}

} // namespace

LockInKeychainStore::LockInKeychainStore(std::shared_ptr<platform::SecretStore> keyring,
                                         const std::optional<std::string> &appIdentifier,
                                         log::Sink log)
    : keyring_(std::move(keyring)), item_{(appIdentifier && !appIdentifier->empty()
                                               ? *appIdentifier
                                               : std::string(fallbackServicePrefix)) +
                                              ".lock-in",
                                          account},
      log_(std::move(log)) {}

void LockInKeychainStore::logLine(const std::string &line) const {
  if (log_) {
    log_(line);
  }
}

std::optional<std::string> LockInKeychainStore::read() {
  const auto read = keyring_->read(item_);
  switch (read.outcome) {
  case platform::SecretStore::Outcome::found:
    // Bytes that are not text come back empty: the vault finds them unreadable.
    return read.secret;
  case platform::SecretStore::Outcome::notFound:
    return std::nullopt;
  case platform::SecretStore::Outcome::unavailable:
  case platform::SecretStore::Outcome::failed:
    break;
  }
  // A session without a keyring is a fact of the desktop, not a failure.
  if (read.outcome == platform::SecretStore::Outcome::unavailable) {
    logLine("[LockIn] no keyring in this session: the streak's credential is not kept");
  } else {
    logLine(std::string("[LockIn] keyring read failed (") + outcomeText(read.outcome) + ")");
  }
  return std::nullopt;
}

bool LockInKeychainStore::write(std::string_view data) {
  const std::string secret(data);
  // An existing item is changed in place; only a missing one is made anew.
  if (keyring_->update(item_, secret) || keyring_->add(item_, secret)) {
    return true;
  }
  logLine("[LockIn] keyring add failed (unavailable or refused)");
  return false;
}

void LockInKeychainStore::remove() {
  if (!keyring_->remove(item_)) {
    logLine("[LockIn] keyring delete failed (unavailable or refused)");
  }
}

} // namespace qm
