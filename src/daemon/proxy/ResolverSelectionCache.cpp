#include "daemon/proxy/ResolverSelectionCache.h"

#include <chrono>

namespace qm {

ResolverSelectionCache::Source
ResolverSelectionCache::Source::system(std::shared_ptr<const platform::DnsConfig> config,
                                       std::shared_ptr<const ResolverDisk> disk,
                                       std::string resolverDir) {
  Source source;
  source.build = [config, disk, resolverDir] {
    const auto snapshot =
        config ? config->readSystemDNS().usableSnapshot() : platform::SystemDNSSnapshot::empty();
    return ResolverSelection::build(snapshot, resolverDir, *disk);
  };
  source.dirStamp = [disk, resolverDir] { return stamp(disk->lstat(resolverDir)); };
  source.now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  return source;
}

std::optional<std::string> ResolverSelectionCache::stamp(const ResolverLstat &info) {
  if (!info.present()) {
    return std::nullopt;
  }
  const char *kind = "other";
  switch (info.kind) {
  case ResolverLstat::Kind::file:
    kind = "file";
    break;
  case ResolverLstat::Kind::directory:
    kind = "directory";
    break;
  case ResolverLstat::Kind::symlink:
    kind = "symlink";
    break;
  case ResolverLstat::Kind::other:
    break;
  }
  return std::string(kind) + ":" + std::to_string(info.inode) + ":" +
         std::to_string(info.modifiedSeconds) + "." + std::to_string(info.modifiedNanoseconds);
}

std::pair<ResolverSelection, std::int64_t> ResolverSelectionCache::current() {
  std::lock_guard guard(lock_);
  const auto dirStamp = source_.dirStamp();
  const double now = source_.now();
  if (!dirty_ && selection_ && dirStamp == stamp_ && now - builtAt_ < source_.maxAge) {
    return {*selection_, generation_};
  }
  ResolverSelection rebuilt = source_.build();
  if (dirty_ || !selection_ || !(rebuilt == *selection_)) {
    ++generation_;
  }
  selection_ = std::move(rebuilt);
  stamp_ = dirStamp;
  builtAt_ = now;
  dirty_ = false;
  return {*selection_, generation_};
}

bool ResolverSelectionCache::movedSince(std::int64_t generation) const {
  std::lock_guard guard(lock_);
  return dirty_ || generation_ != generation;
}

void ResolverSelectionCache::markDirty() {
  std::lock_guard guard(lock_);
  dirty_ = true;
}

} // namespace qm
