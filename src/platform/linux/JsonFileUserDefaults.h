#pragma once

// User defaults in place of the platform's preferences store: one JSON
// object in a file of the user's own, shared by every process that opens it.

#include "platform/UserDefaults.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm::platform {

// Reads take the file as it stands (a rename replaces it whole, so a reader
// never sees half a write). Changes hold an exclusive flock on "<path>.lock",
// read the file again, apply the change and replace the file atomically
// (mode 0600). A file that is not a JSON object is moved aside on the next
// change, never deleted, and reads meanwhile as empty.
class JsonFileUserDefaults : public UserDefaults {
public:
  struct Env {
    // Seconds since 1970; names a file moved aside.
    std::function<std::int64_t()> wallSeconds;
    // Told once for each file moved aside, with its new path.
    std::function<void(const std::string &movedTo)> movedAside;
  };

  // Files larger than this are not read and count as corrupt.
  static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

  explicit JsonFileUserDefaults(std::string path, Env env = {});

  std::optional<DefaultsValue> value(const std::string &key) const override;
  Status update(const std::string &key, const Change &change) override;

  const std::string &path() const { return path_; }

private:
  std::string path_;
  Env env_;
};

} // namespace qm::platform
