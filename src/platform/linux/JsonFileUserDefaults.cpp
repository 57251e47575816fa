/*
 * Keeps key-value settings in one JSON object on disk and reads the file again for each lookup or
 * change, so no copy is held in memory. Lookups take no lock. A change holds a lock file from its
 * read to its write, so changes to different keys by two updaters are both kept.
 */
#include "platform/linux/JsonFileUserDefaults.h"

#include "base/files/AtomicFile.h"
#include "base/files/FileLock.h"
#include "base/files/MoveAside.h"
#include "base/json/Json.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace qm::platform {

namespace {

enum class FileState { absent, object, corrupt };

struct Contents {
  FileState state = FileState::absent;
  json::Json object = json::Json::object();
};

Contents readContents(const std::string &path) {
  struct stat info {};
  // lstat sees a link itself, so even a dangling one counts as present rather than absent.
  if (::lstat(path.c_str(), &info) != 0) {
    return {};
  }
  Contents contents;
  // Stays corrupt unless the text is read and parses to an object; valid JSON such as [1] is
  // corrupt too.
  contents.state = FileState::corrupt;
  if (auto text =
          files::readFile(path, JsonFileUserDefaults::kMaxFileBytes, files::Links::refuse)) {
    if (auto parsed = json::parse(*text); parsed && parsed->is_object()) {
      contents.state = FileState::object;
      contents.object = std::move(*parsed);
    }
  }
  return contents;
}

Status makeParentFolder(const std::string &path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) {
    return Status::ok();
  }
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) {
    return Status::error("cannot create " + parent.string() + ": " + error.message());
  }
  return Status::ok();
}

} // namespace

JsonFileUserDefaults::JsonFileUserDefaults(std::string path, Env env)
    : path_(std::move(path)), env_(std::move(env)) {
  if (!env_.wallSeconds) {
    env_.wallSeconds = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  }
}

std::optional<DefaultsValue> JsonFileUserDefaults::value(const std::string &key) const {
  const Contents contents = readContents(path_);
  const auto found = contents.object.find(key);
  if (found == contents.object.end()) {
    return std::nullopt;
  }
  return DefaultsValue::fromJson(*found);
}

Status JsonFileUserDefaults::update(const std::string &key, const Change &change) {
  // The lock file lives in this folder, so the folder must exist first.
  if (Status made = makeParentFolder(path_); !made) {
    return made;
  }
  auto lock = files::FileLock::acquire(path_ + ".lock");
  if (!lock) {
    return Status::error("cannot lock " + path_ + ".lock: " + std::strerror(errno));
  }
  Contents contents = readContents(path_);
  if (contents.state == FileState::corrupt) {
    // The object is empty here, so writing now would lose the unreadable file's bytes; if it can't
    // be moved, nothing is written.
    const auto moved = files::moveAside(path_, "corrupt", env_.wallSeconds());
    if (!moved) {
      return Status::error("cannot move the unreadable " + path_ + " aside");
    }
    if (env_.movedAside) {
      env_.movedAside(*moved);
    }
  }

  const auto found = contents.object.find(key);
  const std::optional<DefaultsValue> current = found == contents.object.end()
                                                   ? std::nullopt
                                                   : std::optional(DefaultsValue::fromJson(*found));
  // An empty optional means no such key going in, and erases the key coming out.
  const std::optional<DefaultsValue> next = change(current);
  // After a corrupt file was moved aside, even an unchanged value is written, so that the path
  // holds an object again.
  if (next == current && contents.state != FileState::corrupt) {
    return Status::ok();
  }
  if (next) {
    contents.object[key] = next->json();
  } else {
    contents.object.erase(key);
  }
  return files::atomicWriteDurable(path_, json::pretty(contents.object) + "\n", 0600);
}

} // namespace qm::platform
