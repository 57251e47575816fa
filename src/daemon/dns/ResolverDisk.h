#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// What lstat says about a path in the resolver directory.
struct ResolverLstat {
  enum class Kind { file, directory, symlink, other };

  // Present when lstat failed.
  std::optional<int> failedErrno;
  Kind kind = Kind::other;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;

  bool present() const { return !failedErrno.has_value(); }
  bool operator==(const ResolverLstat &) const = default;

  static ResolverLstat failed(int error) { return {error, Kind::other, 0, 0, 0, 0}; }
};

// How resolver selection touches the file system.
class ResolverDisk {
public:
  virtual ~ResolverDisk() = default;
  // All entry names except "." and ".."; nullopt when the directory cannot be listed.
  virtual std::optional<std::vector<std::string>> list(const std::string &directory) const = 0;
  virtual std::optional<std::string> readText(const std::string &path) const = 0;
  virtual ResolverLstat lstat(const std::string &path) const = 0;
};

} // namespace qm
