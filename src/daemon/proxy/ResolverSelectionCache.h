#pragma once

#include "daemon/dns/ResolverDisk.h"
#include "daemon/dns/ResolverSelection.h"
#include "platform/DnsConfig.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qm {

// The resolver selection, rebuilt when marked dirty, when the resolver
// directory's stamp moves, or after maxAge seconds. Its generation rises
// whenever a rebuild may have changed which servers answer, so answers cached
// under an older generation are never reused.
class ResolverSelectionCache {
public:
  struct Source {
    std::function<ResolverSelection()> build;
    std::function<std::optional<std::string>()> dirStamp;
    std::function<double()> now;
    double maxAge = 30;

    // The system configuration and the resolver directory as the daemon reads
    // them, on the uptime clock.
    static Source system(std::shared_ptr<const platform::DnsConfig> config,
                         std::shared_ptr<const ResolverDisk> disk, std::string resolverDir);
  };

  explicit ResolverSelectionCache(Source source) : source_(std::move(source)) {}

  std::pair<ResolverSelection, std::int64_t> current();
  // Whether the selection was marked dirty or rebuilt past `generation`.
  bool movedSince(std::int64_t generation) const;
  void markDirty();

  // "<kind>:<inode>:<seconds>.<nanoseconds>", or nullopt when lstat failed.
  static std::optional<std::string> stamp(const ResolverLstat &info);

private:
  Source source_;
  mutable std::mutex lock_;
  std::optional<ResolverSelection> selection_;
  std::optional<std::string> stamp_;
  double builtAt_ = 0;
  bool dirty_ = true;
  std::int64_t generation_ = 0;
};

} // namespace qm
