/*
 * Filters the user database down to the people whose homes a removal handles, keeping database
 * order.
 */
#include "daemon/removal/RemovalUser.h"

#include <set>

namespace qm {

std::vector<RemovalUser> RemovalUser::all(const platform::Users &users) {
  std::vector<RemovalUser> people;
  std::set<std::uint32_t> seen;
  for (const platform::UserEntry &entry : users.entries()) {
    if (entry.uid < kFirstPersonUid || entry.uid >= kOverflowUid ||
        !entry.home.starts_with("/home/") || entry.name.empty() || entry.name.starts_with("_") ||
        seen.contains(entry.uid) || !users.isDirectory(entry.home)) {
      continue;
    }
    // Recorded only on acceptance: an entry refused for a missing home leaves its uid open to a
    // later entry.
    seen.insert(entry.uid);
    people.push_back({entry.name, entry.uid, entry.home});
  }
  return people;
}

} // namespace qm
