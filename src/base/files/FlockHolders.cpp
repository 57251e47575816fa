#include "base/files/FlockHolders.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qm::files {

namespace {

template <typename Number> bool parse(std::string_view text, Number &value, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc{} && end == text.data() + text.size();
}

// "08:01:1234": the major and minor device numbers in hex, the inode in
// decimal.
bool sameFile(std::string_view field, dev_t device, ino_t inode) {
  const auto first = field.find(':');
  const auto second = field.find(':', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    return false;
  }
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long number = 0;
  return parse(field.substr(0, first), major, 16) &&
         parse(field.substr(first + 1, second - first - 1), minor, 16) &&
         parse(field.substr(second + 1), number) && major == ::major(device) &&
         minor == ::minor(device) && number == inode;
}

// The effective user of process `pid`; false when it is gone.
bool effectiveUserOf(pid_t pid, uid_t &user) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) {
      std::istringstream ids(line.substr(4));
      uid_t real = 0;
      return static_cast<bool>(ids >> real >> user);
    }
  }
  return false;
}

} // namespace

std::vector<pid_t> flockHolders(std::string_view procLocks, dev_t device, ino_t inode) {
  std::vector<pid_t> holders;
  std::istringstream lines{std::string(procLocks)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    const std::vector<std::string> fields{std::istream_iterator<std::string>(words),
                                          std::istream_iterator<std::string>()};
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter has "->"
    // after the number.
    if (fields.size() < 6 || fields[1] != "FLOCK" || !sameFile(fields[5], device, inode)) {
      continue;
    }
    pid_t pid = 0;
    holders.push_back(parse(fields[4], pid) && pid > 0 ? pid : 0);
  }
  return holders;
}

bool heldOnlyByOtherAccounts(dev_t device, ino_t inode) {
  std::ifstream file("/proc/locks");
  if (!file) {
    return false;
  }
  const std::string table{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto holders = flockHolders(table, device, inode);
  if (holders.empty()) {
    return false;
  }
  for (const pid_t pid : holders) {
    // A holder that is gone left its lock to a process it made: never one
    // of this program's, whose lock descriptors close on exec.
    uid_t user = 0;
    if (pid == 0 || (effectiveUserOf(pid, user) && user == ::geteuid())) {
      return false;
    }
  }
  return true;
}

} // namespace qm::files
