#pragma once

#include "base/files/Descriptor.h"
#include "platform/ExecWatch.h"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// Execs through fanotify: a mount mark for exec opens on every mount of this
// process's mount namespace that can hold a program to run, marked again when
// the namespace's mounts change. Everything it needs, the descriptor, the
// open mount table and the buffers, is made at construction and kept; where
// the kernel refuses it one line says so and nothing is told. It reads the
// kernel's queue only when asked, and needs no thread. Safe from any thread.
class FanotifyExecWatch final : public ExecWatch {
public:
  explicit FanotifyExecWatch(std::function<void(std::string_view)> log,
                             std::string mountInfo = "/proc/self/mountinfo");
  FanotifyExecWatch(const FanotifyExecWatch &) = delete;
  FanotifyExecWatch &operator=(const FanotifyExecWatch &) = delete;

  std::uint64_t mountNamespace() const override { return mountNamespace_; }
  Execs takeExecs() override;

  // A mount that may hold a program to run: neither mounted noexec nor of a
  // kind that holds none (proc, sysfs, cgroups and the like).
  struct RunnableMount {
    std::uint64_t id = 0;
    // Unescaped.
    std::string point;
    // The one account that may look into it, where the kind says so: a FUSE
    // mount a user made without letting others in.
    std::optional<std::uint32_t> owner;

    bool operator==(const RunnableMount &) const = default;
  };
  static std::vector<RunnableMount> runnableMounts(std::string_view mountInfo);

private:
  // Marks every runnable mount of the table: a mount that could not be
  // marked leaves its owner's execs untold, or, with no one owner, all.
  void markMounts();
  bool mountsChanged();

  std::function<void(std::string_view)> log_;
  std::string mountInfoPath_;
  files::Descriptor fanotify_;
  files::Descriptor mountInfo_;
  std::uint64_t mountNamespace_ = 0;
  mutable std::mutex lock_;
  // Every runnable mount is marked but those of these accounts: what no
  // mark covers goes untold.
  bool allMarked_ = false;
  std::vector<std::uint32_t> unwatchedAccounts_;
  std::set<std::string> refusedLogged_;
  std::string tableText_;
  std::vector<char> events_;
};

} // namespace qm::platform
