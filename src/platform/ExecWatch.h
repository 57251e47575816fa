#pragma once

#include <cstdint>
#include <vector>

namespace qm::platform {

// Which processes started running another program (an exec), told by the
// kernel as each happens, so a process that settles and then runs a listed
// program need not wait for its turn to be looked at again. It sees the execs
// of files on the mounts of its own mount namespace; a process in another
// namespace can run files on mounts it cannot see.
class ExecWatch {
public:
  // How much of what ran since the last take was told.
  enum class Told {
    // Nothing is told: the kernel refused, or a mount that can hold a
    // program, and that no one account owns, is not watched.
    nothing,
    // Some exec may have gone untold (the kernel's queue overflowed, a read
    // failed, a mount appeared before it was watched): every process must
    // be looked at again.
    withGaps,
    // Every exec from the namespace's mounts.
    every,
  };
  struct Execs {
    // Every process told to have run a program since the last take, once.
    std::vector<std::int32_t> pids;
    Told told = Told::every;
    // Accounts with a mount of their own the kernel would not let be watched
    // (a user's FUSE mount, which no other account may look into): what
    // their processes run from it goes untold.
    std::vector<std::uint32_t> unwatchedAccounts;
  };

  virtual ~ExecWatch() = default;
  // The mount namespace whose mounts are watched, as ProcessTable names one.
  virtual std::uint64_t mountNamespace() const = 0;
  // What was told since the last call.
  virtual Execs takeExecs() = 0;
};

} // namespace qm::platform
