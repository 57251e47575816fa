// What a script interpreter runs: its scripts, by file and by content, and
// the listed files the kernel opened for it to run.
#include "daemon/apps/AppKillEnforcer.h"
#include "daemon/apps/AppKillEnforcerNaming.h"

#include <string_view>
#include <utility>

namespace qm::AppKillEnforcer::detail {

std::optional<OpenedEntry> openedListedFile(std::int32_t pid,
                                            const ExecutableFingerprints::Listing &listing,
                                            const Env &env) {
  const auto &processes = *env.processes;
  const auto startedAt = processes.startTimeMicros(pid);
  const auto opener = startedAt ? env.openers->opener(pid, *startedAt) : std::nullopt;
  if (!opener) {
    return std::nullopt;
  }
  const auto user = processes.userOf(pid);
  for (const auto &file : opener->files) {
    if (!file.toRun) {
      continue;
    }
    if (auto entry = ExecutableFingerprints::listedEntryOfFile(listing, file.dev, file.ino, user)) {
      return OpenedEntry{std::move(*entry), *startedAt, user};
    }
  }
  return std::nullopt;
}

// The listed entry one of the scripts a process runs is, for `user`'s
// processes: the very file of a listed program under another name (a hard
// link, a descriptor), whoever owns it, or a file of `user`'s own with a
// listed program's content.
std::optional<std::string> listedEntryOfScripts(const ExecutableFingerprints::Listing &listing,
                                                const std::vector<std::string> &scripts,
                                                const std::optional<std::uint32_t> &user,
                                                const Env &env) {
  for (const auto &script : scripts) {
    const auto stamp = env.bundles->regularFileStamp(script);
    if (stamp) {
      if (auto entry = ExecutableFingerprints::listedEntryOfFile(
              listing, static_cast<std::uint64_t>(stamp->dev), stamp->ino, user)) {
        return entry;
      }
      // Another account's copy speaks for that account's processes alone:
      // a module planted in /tmp where root's Python looks, a script left
      // where a root tool moved to.
      if (!stamp->rootOwned && stamp->owner != 0 && stamp->owner != user) {
        continue;
      }
    }
    if (auto entry = env.fingerprints->listedEntryOf(listing, script, *env.bundles, user)) {
      return entry;
    }
  }
  return std::nullopt;
}

} // namespace qm::AppKillEnforcer::detail
