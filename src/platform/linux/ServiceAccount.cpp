/*
 * Looks up an account's uid in the password database.
 */
#include "platform/linux/ServiceAccount.h"

#include <pwd.h>
#include <vector>

namespace qm::platform {

std::optional<std::uint32_t> serviceAccount(const char *name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd *found = nullptr;
  // An unknown name is no error: the call returns 0 and leaves `found` null.
  if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

} // namespace qm::platform
