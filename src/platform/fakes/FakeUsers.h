/*
 * Answers user, group, directory and console questions from public fields that a test fills in.
 * The fields are independent of each other, so the console uid need not belong to an entry of the
 * database.
 */
#pragma once

#include "platform/Users.h"

#include <map>
#include <set>

namespace qm::platform {

// An in-memory password database and console.
class FakeUsers : public Users {
public:
  std::vector<UserEntry> database;
  std::optional<std::uint32_t> console;
  std::set<std::string> directories;
  std::map<std::string, std::uint32_t> groups;

  std::vector<UserEntry> entries() const override { return database; }
  // When entries share a uid, the first in database order is the answer.
  std::optional<UserEntry> byUid(std::uint32_t uid) const override {
    for (const UserEntry &entry : database) {
      if (entry.uid == uid) {
        return entry;
      }
    }
    return std::nullopt;
  }
  std::optional<std::uint32_t> consoleUid() const override { return console; }
  bool isDirectory(const std::string &path) const override { return directories.contains(path); }
  std::optional<std::uint32_t> groupId(const std::string &name) const override {
    const auto found = groups.find(name);
    return found == groups.end() ? std::nullopt : std::optional(found->second);
  }
};

} // namespace qm::platform
