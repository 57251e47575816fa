#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Where the app keeps its lock-in credential: one secret item (the platform's
// keychain or secret service). Its content is a secret: implementations never
// log it.
class LockInSecretStore {
public:
  virtual ~LockInSecretStore() = default;

  // The stored item; nullopt when there is none or it cannot be read.
  virtual std::optional<std::string> read() = 0;
  // Stores the data, replacing any earlier item; true on success.
  virtual bool write(std::string_view data) = 0;
  // Removes the item; failures are the store's own business (it logs them).
  virtual void remove() = 0;
};

} // namespace qm
