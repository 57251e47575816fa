#pragma once

#include "daemon/dns/ResolverDisk.h"

namespace qm {

// The resolver directory as the file system holds it. readText never follows
// a symbolic link and refuses anything but a regular file of at most
// kMaxFileBytes of valid UTF-8.
class PosixResolverDisk : public ResolverDisk {
public:
  static constexpr std::size_t kMaxFileBytes = 65536;

  std::optional<std::vector<std::string>> list(const std::string &directory) const override;
  std::optional<std::string> readText(const std::string &path) const override;
  ResolverLstat lstat(const std::string &path) const override;
};

} // namespace qm
