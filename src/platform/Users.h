#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// One entry of the password database.
struct UserEntry {
  std::string name;
  std::uint32_t uid = 0;
  std::string home;

  bool operator==(const UserEntry &) const = default;
};

// One login session as the session manager keeps it.
struct LoginSession {
  std::string user;
  // "seat0" for the machine's own screen; empty for a session without a seat.
  std::string seat;
  // "user" for a person's session; "greeter" and others are not.
  std::string sessionClass;
  // Whole seconds since 1970; nullopt when not recorded.
  std::optional<std::int64_t> loginSeconds;

  bool operator==(const LoginSession &) const = default;
};

// The machine's accounts and the person at its screen.
class Users {
public:
  virtual ~Users() = default;

  // Every entry of the password database, in its order (duplicates kept).
  virtual std::vector<UserEntry> entries() const = 0;
  // The entry of one uid; nullopt when the database has none.
  virtual std::optional<UserEntry> byUid(std::uint32_t uid) const = 0;
  // The uid of the user whose graphical session is in front at the machine's
  // console, never a login screen; nullopt when nobody is logged in there.
  virtual std::optional<std::uint32_t> consoleUid() const = 0;
  // Whether `path` is a directory (links followed, as a home may be one).
  virtual bool isDirectory(const std::string &path) const = 0;
  // Every login session the session manager knows; empty when none can be read.
  virtual std::vector<LoginSession> loginSessions() const { return {}; }
  // The id of the group named `name`; nullopt when the group database has none.
  virtual std::optional<std::uint32_t> groupId(const std::string &) const { return std::nullopt; }
};

} // namespace qm::platform
