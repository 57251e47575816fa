#pragma once

#include "base/files/Descriptor.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qm::platform {

// The mounts this process's own mount namespace has, by id and by device. A
// file reached through any other mount sits on one someone made in a
// namespace of their own (an overlay, a tmpfs): whatever owner it shows, it
// is that user's. The mount id says it where the kernel gives one: an
// overlay's files show devices of their layers that no mount lists. The
// table is read again whenever the kernel reports it changed. Safe from any
// thread.
class OwnMounts {
public:
  // How long one look at the table serves: a scan asks of hundreds of files
  // in a row, and the namespace's own mounts seldom change.
  static constexpr std::chrono::milliseconds askEvery{20};

  explicit OwnMounts(std::string mountInfo = "/proc/self/mountinfo");
  OwnMounts(const OwnMounts &) = delete;
  OwnMounts &operator=(const OwnMounts &) = delete;

  // Whether `dev` (as stat reports it) is one of the namespace's mounts;
  // false while the table cannot be read.
  bool has(std::uint64_t dev) const;
  // Whether the mount of this id (as statx reports it) is one of them; false
  // while the table cannot be read.
  bool hasMount(std::uint64_t mountId) const;

  // The devices of the text of a mountinfo file (its third field,
  // "major:minor"); lines that do not parse are left out.
  static std::set<std::uint64_t> devicesIn(std::string_view mountInfo);
  // Its mount ids (the first field).
  static std::set<std::uint64_t> mountIdsIn(std::string_view mountInfo);

private:
  void refreshIfChanged() const;

  std::string path_;
  mutable std::mutex lock_;
  mutable files::Descriptor fd_;
  mutable std::set<std::uint64_t> devices_;
  mutable std::set<std::uint64_t> mountIds_;
  mutable std::optional<std::chrono::steady_clock::time_point> askedAt_;
};

} // namespace qm::platform
