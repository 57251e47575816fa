/*
 * Keeps a growing set of action ids in one JSON file in the state directory. Reading tells a
 * missing file, which means no ids, from one that cannot be used. Adding rests on that difference:
 * it merges into what was read, writes the whole set back and reads it again to confirm.
 */
#include "daemon/removal/RemovalNeverCommit.h"

#include "base/files/AtomicFile.h"
#include "base/json/Json.h"
#include "daemon/removal/RemovalNotifier.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace qm::RemovalNeverCommit {

std::string path(const std::string &stateDir) { return stateDir + "/removal-never-commit.json"; }

std::optional<std::set<std::int64_t>> load(const std::string &stateDir) {
  const std::string file = path(stateDir);
  struct stat info {};
  // Looked at before reading, because the reader answers nothing both for a missing file and for a
  // bad one.
  if (::lstat(file.c_str(), &info) != 0) {
    return errno == ENOENT ? std::optional<std::set<std::int64_t>>(std::set<std::int64_t>{})
                           : std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  const auto bytes =
      RemovalNotifier::readBoundedRegularFile(file, RemovalNotifier::kRemovalFileMaxBytes, {});
  const auto parsed = bytes ? json::parse(*bytes) : std::nullopt;
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const auto version = parsed->find("v");
  const auto ids = parsed->find("actionIds");
  if (version == parsed->end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kVersion || ids == parsed->end() || !ids->is_array()) {
    return std::nullopt;
  }
  std::set<std::int64_t> loaded;
  for (const auto &id : *ids) {
    // 3.0 counts as 3; elements that are not whole numbers are skipped.
    if (json::isIntegral(id)) {
      loaded.insert(id.is_number_float() ? static_cast<std::int64_t>(id.get<double>())
                                         : id.get<std::int64_t>());
    }
  }
  return loaded;
}

bool add(const std::set<std::int64_t> &ids, const std::string &stateDir) {
  const auto loaded = load(stateDir);
  if (!loaded) {
    return false;
  }
  std::set<std::int64_t> all = *loaded;
  all.insert(ids.begin(), ids.end());
  struct stat info {};
  // Nothing new to store, so no write. The file must exist for this: an empty set with no file
  // still writes a record.
  if (all == *loaded && ::lstat(path(stateDir).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    return true;
  }
  // The error can be dropped because the write and the read-back below decide the result.
  std::error_code ignored;
  std::filesystem::create_directories(stateDir, ignored);
  const json::Json record{{"actionIds", std::vector<std::int64_t>(all.begin(), all.end())},
                          {"v", kVersion}};
  // Durable, folder included: a handover is deleted only after this.
  if (!files::atomicWriteDurable(path(stateDir), json::compact(record), 0600).isOk()) {
    return false;
  }
  // A record that cannot be read back compares unequal to the set, so it counts as a failure.
  return load(stateDir) == all;
}

} // namespace qm::RemovalNeverCommit
