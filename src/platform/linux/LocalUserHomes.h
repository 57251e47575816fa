#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// The homes of the local users, read from the password file again only when
// the file is no longer the one last read: the desktop-entry index asks at
// every check of its folders, and the file hardly ever changes. Safe from any
// thread.
class LocalUserHomes {
public:
  struct User {
    std::uint32_t uid = 0;
    std::string home;
    bool operator==(const User &) const = default;
  };

  explicit LocalUserHomes(std::string passwdPath = "/etc/passwd");

  // The users in the file as it is now (parseUsers()); none when it cannot
  // be read.
  std::vector<User> currentUsers();
  // Their homes.
  std::vector<std::string> current();

  // The local users (uid 1000 to 65533) in password-file text, with homes.
  static std::vector<User> parseUsers(std::string_view passwd);
  static std::vector<std::string> parse(std::string_view passwd);

private:
  // What tells the file apart from an earlier one: a replaced file has
  // another inode, an edit in place another size or change time.
  struct Stamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const Stamp &) const = default;
  };
  std::optional<Stamp> stampNow() const;

  const std::string path_;
  std::mutex lock_;
  // The stamp the file had before it was read into homes_.
  std::optional<Stamp> stamp_;
  std::vector<User> users_;
};

} // namespace qm::platform
