#pragma once

#include "platform/Users.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

// A person with a home on this machine, whose app folders a removal clears.
struct RemovalUser {
  std::string name;
  std::uint32_t uid = 0;
  std::string home;

  bool operator==(const RemovalUser &) const = default;

  // This platform's people: uid from 1000 up to (not including) the overflow
  // id 65534, a home under /home/ that is a directory, a name not starting
  // with "_"; the first entry of each uid, in database order.
  static std::vector<RemovalUser> all(const platform::Users &users);

  static constexpr std::uint32_t kFirstPersonUid = 1000;
  static constexpr std::uint32_t kOverflowUid = 65534;
};

} // namespace qm
