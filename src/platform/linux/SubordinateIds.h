#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// The user ids each account was given for user namespaces of its own
// (/etc/subuid). A process of such a namespace is reported under one of
// them, so with them one person could pass for thousands of accounts: a
// bound shared out by account counts them as the account that owns them.
class SubordinateIds {
public:
  using Account = std::uint32_t;
  // The account a name in the file names; none for a name not known.
  using AccountNamed = std::function<std::optional<Account>(std::string_view name)>;
  // The account that owns `account`: itself, or the user whose subordinate
  // id it is. Bounds shared out by account share by it.
  using OwnerOf = std::function<Account(Account account)>;

  // Lines of `owner:first:count`, `owner` a name or an id; a line that is
  // not one is passed over.
  static SubordinateIds parse(std::string_view text, const AccountNamed &accountNamed);
  // /etc/subuid as it is at start, owners looked up in the password
  // database; none when the file cannot be read.
  static SubordinateIds load(const std::string &path = "/etc/subuid");

  // The account owning `account` as one of its subordinate ids; itself
  // when none does.
  Account ownerOf(Account account) const;

private:
  struct Range {
    Account first = 0;
    std::uint64_t count = 0;
    Account owner = 0;
  };
  std::vector<Range> ranges_;
};

} // namespace qm::platform
