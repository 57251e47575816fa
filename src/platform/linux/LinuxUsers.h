#pragma once

#include "platform/Users.h"

namespace qm::platform {

// The password database through getpwent/getpwuid, and the console user from
// logind's state files: the active session of seat0, when it is a user's
// session (a greeter's login screen is not).
class LinuxUsers : public Users {
public:
  explicit LinuxUsers(std::string logindRuntimeDirectory = "/run/systemd")
      : logindRuntimeDirectory_(std::move(logindRuntimeDirectory)) {}

  std::vector<UserEntry> entries() const override;
  std::optional<UserEntry> byUid(std::uint32_t uid) const override;
  std::optional<std::uint32_t> consoleUid() const override;
  // seat0's active session, and its user when it is a user's session.
  struct SeatSession {
    std::string sessionId; // empty when seat0 names none
    std::optional<std::uint32_t> uid;
  };
  SeatSession seatSession() const;
  const std::string &logindRuntimeDirectory() const { return logindRuntimeDirectory_; }
  bool isDirectory(const std::string &path) const override;
  // From logind's session files: USER, SEAT, CLASS and REALTIME (microseconds).
  std::vector<LoginSession> loginSessions() const override;
  std::optional<std::uint32_t> groupId(const std::string &name) const override;

private:
  std::string logindRuntimeDirectory_;
};

} // namespace qm::platform
