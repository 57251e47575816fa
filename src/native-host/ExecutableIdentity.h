#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::nativehost {

// Which file an executable is: a replaced or rewritten file differs in one of
// these.
struct ExecutableIdentity {
  std::uint32_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
  bool operator==(const ExecutableIdentity &) const = default;

  static std::optional<ExecutableIdentity> atPath(const std::string &path);
  // The image the kernel loaded for this process ("/proc/self/exe" names it
  // even after the file at its path was replaced or deleted).
  static std::optional<ExecutableIdentity> loadedImage();
};

bool executableWasReplaced(const ExecutableIdentity &launch,
                           const std::optional<ExecutableIdentity> &current);

// The running executable's resolved path; nullopt once it was deleted.
std::optional<std::string> launchExecutablePath();

} // namespace qm::nativehost
