/*
 * Reads user ids and home folders from a password file and keeps the result until the file's stamp
 * changes. Callers reach the cache through currentUsers(), which compares a fresh stamp with the
 * kept one and parses the text again only if they differ. The homes-only methods go through the
 * user methods and drop the ids. One mutex covers the stamp and the users, so the two change
 * together.
 */
#include "platform/linux/LocalUserHomes.h"

#include "base/files/AtomicFile.h"

#include <charconv>
#include <sys/stat.h>

namespace qm::platform {

namespace {

constexpr std::size_t kMaxPasswdBytes = 1024 * 1024;

std::int64_t nanoseconds(const timespec &time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

LocalUserHomes::LocalUserHomes(std::string passwdPath) : path_(std::move(passwdPath)) {}

std::optional<LocalUserHomes::Stamp> LocalUserHomes::stampNow() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return Stamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
               static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim),
               nanoseconds(info.st_ctim)};
}

std::vector<std::string> LocalUserHomes::current() {
  std::vector<std::string> homes;
  for (auto &user : currentUsers()) {
    homes.push_back(std::move(user.home));
  }
  return homes;
}

std::vector<std::string> LocalUserHomes::parse(std::string_view passwd) {
  std::vector<std::string> homes;
  for (auto &user : parseUsers(passwd)) {
    homes.push_back(std::move(user.home));
  }
  return homes;
}

std::vector<LocalUserHomes::User> LocalUserHomes::currentUsers() {
  std::lock_guard guard(lock_);
  const auto stamp = stampNow();
  if (stamp && stamp == stamp_) {
    return users_;
  }
  // Stamped before the read: a change meanwhile leaves a stamp that no
  // longer matches, and the next call reads again.
  const auto text = stamp ? files::readFile(path_, kMaxPasswdBytes) : std::nullopt;
  users_ = parseUsers(text.value_or(""));
  // After a failed stat or read the list is empty and no stamp is kept, so the next call that can
  // stat the file reads it again.
  stamp_ = text ? stamp : std::nullopt;
  return users_;
}

std::vector<LocalUserHomes::User> LocalUserHomes::parseUsers(std::string_view passwd) {
  std::vector<User> homes;
  // The bound counts accepted users, not lines: skipped entries don't use it up.
  for (std::size_t start = 0; start < passwd.size() && homes.size() < 256;) {
    auto end = passwd.find('\n', start);
    if (end == std::string_view::npos) {
      end = passwd.size();
    }
    // name:password:uid:gid:gecos:home:shell
    std::vector<std::string_view> fields;
    for (std::size_t at = start;;) {
      const auto colon = passwd.find(':', at);
      // A colon past the line's end belongs to a later entry. An empty field still counts:
      // "ann:x:1000:1000::/home/ann:/bin/sh" gives seven, with the home at index 5.
      if (colon == std::string_view::npos || colon > end) {
        fields.push_back(passwd.substr(at, end - at));
        break;
      }
      fields.push_back(passwd.substr(at, colon - at));
      at = colon + 1;
    }
    // Advanced before the checks, since the loop header has no step and a skipped line must not be
    // read again.
    start = end + 1;
    std::uint32_t uid = 0;
    if (fields.size() < 7 ||
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), uid).ec !=
            std::errc() ||
        uid < 1000 || uid >= 65534 || !fields[5].starts_with('/')) {
      continue;
    }
    homes.push_back(User{uid, std::string(fields[5])});
  }
  return homes;
}

} // namespace qm::platform
