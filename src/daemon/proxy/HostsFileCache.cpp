/*
 * Answers name lookups from a parsed hosts table and compares a change stamp on each call to
 * decide whether to parse again. The text and the stamp come from two functions, so the cache
 * itself does not touch the file. One lock covers the table, its stamp and the parse count.
 */
#include "daemon/proxy/HostsFileCache.h"

#include "base/files/AtomicFile.h"
#include "daemon/dns/DNSResolver.h"

#include <algorithm>
#include <sstream>
#include <sys/stat.h>

namespace qm {

HostsFileCache::Source HostsFileCache::Source::file(std::string path) {
  Source source;
  source.text = [path] { return files::readFile(path, maxFileBytes); };
  source.stamp = [path]() -> std::optional<std::string> {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      return std::nullopt;
    }
    // Device and inode change when another file is renamed into place; size and modification time
    // show an edit of the same file.
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
  };
  return source;
}

HostsFileCache::Table HostsFileCache::parse(const std::string &text) {
  Table table;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Without a "#", find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::vector<std::string> tokens;
    std::string token;
    for (const char c : line) {
      if (c == ' ' || c == '\t' || c == '\r') {
        if (!token.empty()) {
          tokens.push_back(std::move(token));
          token.clear();
        }
      } else {
        token += c;
      }
    }
    if (!token.empty()) {
      tokens.push_back(std::move(token));
    }
    // Needs an address and at least one name; only the success of the conversion matters here.
    if (tokens.size() < 2 || !DNSResolver::socketAddress(DNSServer{tokens[0], 53, std::nullopt})) {
      continue;
    }
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      auto &list = table[DNSResolver::canonicalName(tokens[i])];
      if (std::find(list.begin(), list.end(), tokens[0]) == list.end()) {
        list.push_back(tokens[0]);
      }
    }
  }
  return table;
}

std::vector<std::string> HostsFileCache::addresses(const std::string &name) {
  // Taken before the text is read: if the file changes in between, the newer text is kept under
  // the older stamp and the next call parses again.
  const auto stamp = source_.stamp ? source_.stamp() : std::nullopt;
  std::lock_guard guard(lock_);
  if (!stamp || stamp != parsedStamp_) {
    // Text that cannot be read gives an empty table, not the previous one.
    table_ = parse(source_.text ? source_.text().value_or("") : "");
    parsedStamp_ = stamp;
    ++parses_;
  }
  const auto found = table_.find(DNSResolver::canonicalName(name));
  return found == table_.end() ? std::vector<std::string>{} : found->second;
}

void HostsFileCache::forget() {
  std::lock_guard guard(lock_);
  parsedStamp_.reset();
}

int HostsFileCache::parses() const {
  std::lock_guard guard(lock_);
  return parses_;
}

} // namespace qm
