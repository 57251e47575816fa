/*
 * Answers who the machine's users and groups are from the C library's databases, and who is logged
 * in from logind's state files. The state files go through one path: a file is read into a
 * key/value map, and the callers pick out the keys they need. Session ids, whether named by the
 * seat file or found in the sessions folder, are checked before they become part of a file path.
 * Nothing is cached, so each call sees the files as they are then, and what cannot be read comes
 * back as an empty value or list, not as an error.
 */
#include "platform/linux/LinuxUsers.h"

#include "base/files/AtomicFile.h"

#include <charconv>
#include <dirent.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>

namespace qm::platform {

namespace {

constexpr std::size_t kMaxStateFileBytes = 65536;

// logind's state files are KEY=VALUE lines.
std::map<std::string, std::string> readKeyValues(const std::string &path) {
  // An unreadable file gives an empty map, the same as a file with no pairs. A line without '=' is
  // skipped, a value keeps any later '=', and emplace keeps the first value when a key is
  // repeated.
  std::map<std::string, std::string> values;
  const auto text = files::readFile(path, kMaxStateFileBytes, files::Links::refuse);
  if (!text) {
    return values;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The last line may lack its newline; the rest is then emptied so that the loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto equals = line.find('=');
    if (equals != std::string_view::npos) {
      values.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
  }
  return values;
}

std::optional<std::uint32_t> parseUid(const std::string &text) {
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 with `end`
  // short of the text; the whole text must be used up. A number above 32 bits comes back as an
  // error.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return uid;
}

// A session id names a file in logind's folder: letters and digits only.
bool isSessionId(const std::string &id) {
  if (id.empty() || id.size() > 64) {
    return false;
  }
  // With '/' and '.' refused, an id such as "../sessions/2" cannot lead out of the sessions
  // folder.
  for (char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) {
      return false;
    }
  }
  return true;
}

// getpwent walks one process-wide cursor.
std::mutex passwordDatabaseLock;

} // namespace

std::vector<UserEntry> LinuxUsers::entries() const {
  // Held from setpwent to endpwent, as a second walk in between would move the same cursor. The
  // entry's strings are copied at once because the next getpwent may overwrite them.
  std::lock_guard lock(passwordDatabaseLock);
  std::vector<UserEntry> result;
  ::setpwent();
  while (const passwd *entry = ::getpwent()) {
    result.push_back({entry->pw_name ? entry->pw_name : "",
                      static_cast<std::uint32_t>(entry->pw_uid),
                      entry->pw_dir ? entry->pw_dir : ""});
  }
  ::endpwent();
  return result;
}

std::optional<UserEntry> LinuxUsers::byUid(std::uint32_t uid) const {
  passwd storage{};
  passwd *found = nullptr;
  // The strings of the found entry lie in this buffer, so they are copied before it goes. An entry
  // too large for it is reported as no user.
  std::string buffer(16384, '\0');
  if (::getpwuid_r(uid, &storage, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return UserEntry{found->pw_name ? found->pw_name : "", uid, found->pw_dir ? found->pw_dir : ""};
}

std::optional<std::uint32_t> LinuxUsers::consoleUid() const { return seatSession().uid; }

LinuxUsers::SeatSession LinuxUsers::seatSession() const {
  SeatSession found;
  const auto seat = readKeyValues(logindRuntimeDirectory_ + "/seats/seat0");
  const auto active = seat.find("ACTIVE");
  if (active == seat.end() || !isSessionId(active->second)) {
    return found;
  }
  // Set before the session file is read: a greeter's session or a malformed UID still leaves the
  // id filled in, with no uid.
  found.sessionId = active->second;
  const auto session = readKeyValues(logindRuntimeDirectory_ + "/sessions/" + active->second);
  const auto sessionClass = session.find("CLASS");
  const auto uid = session.find("UID");
  if (sessionClass == session.end() || sessionClass->second != "user" || uid == session.end()) {
    return found;
  }
  found.uid = parseUid(uid->second);
  return found;
}

std::vector<LoginSession> LinuxUsers::loginSessions() const {
  // Far above any real machine's session count; bounds a hostile folder.
  constexpr std::size_t kMaxSessions = 4096;
  std::vector<LoginSession> sessions;
  const std::string folder = logindRuntimeDirectory_ + "/sessions";
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return sessions;
  }
  while (const dirent *entry = ::readdir(dir)) {
    const std::string id = entry->d_name;
    // This passes over "." and ".." as well as any file with a dot in its name.
    if (!isSessionId(id)) {
      continue;
    }
    const auto values = readKeyValues(folder + "/" + id);
    const auto field = [&values](const char *key) {
      const auto it = values.find(key);
      return it == values.end() ? std::string() : it->second;
    };
    LoginSession session{field("USER"), field("SEAT"), field("CLASS"), std::nullopt};
    const std::string realtime = field("REALTIME");
    std::uint64_t micros = 0;
    const auto [end, error] =
        std::from_chars(realtime.data(), realtime.data() + realtime.size(), micros);
    // Only a fully numeric time counts, cut down to whole seconds: 1700000000999999 gives
    // 1700000000. Otherwise the session is listed without a login time.
    if (!realtime.empty() && error == std::errc() && end == realtime.data() + realtime.size()) {
      session.loginSeconds = static_cast<std::int64_t>(micros / 1'000'000);
    }
    sessions.push_back(std::move(session));
    // Leaves the loop, not the function, so that the folder is still closed.
    if (sessions.size() >= kMaxSessions) {
      break;
    }
  }
  ::closedir(dir);
  return sessions;
}

bool LinuxUsers::isDirectory(const std::string &path) const {
  struct stat info {};
  // stat follows links, so a link to a directory counts as one.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::uint32_t> LinuxUsers::groupId(const std::string &name) const {
  group storage{};
  group *found = nullptr;
  std::string buffer(16384, '\0');
  // A name that is not found returns 0 with `found` null, so both are checked.
  if (::getgrnam_r(name.c_str(), &storage, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(found->gr_gid);
}

} // namespace qm::platform
