#pragma once

#include "platform/linux/LinuxUsers.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qm::platform {

// The console user, read again from logind's files only when seat0's file or
// its active session's file has changed since: the seat check every tunnel
// and every request makes costs two stats, not two reads and parses. A file
// changed too lately to tell a later change by its time is read every time
// until it has settled. Safe from any thread.
class ConsoleSeatWatch {
public:
  using Read = std::function<LinuxUsers::SeatSession()>;

  explicit ConsoleSeatWatch(std::string logindRuntimeDirectory, Read read);
  explicit ConsoleSeatWatch(const std::shared_ptr<const LinuxUsers> &users);

  std::optional<std::uint32_t> consoleUid();

  // A file's time is trusted to tell a change once it is this old: far above
  // the coarse tick file times are taken from.
  static constexpr double settledSeconds = 0.05;

  struct Stamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t changedNanos = 0;
    bool operator==(const Stamp &) const = default;
  };

private:
  std::string seatPath() const;
  std::string sessionPath(const std::string &sessionId) const;

  std::string directory_;
  Read read_;
  std::mutex lock_;
  struct Seen {
    Stamp seat;
    std::string sessionId;
    Stamp session;
    std::optional<std::uint32_t> uid;
  };
  std::optional<Seen> seen_;
};

} // namespace qm::platform
