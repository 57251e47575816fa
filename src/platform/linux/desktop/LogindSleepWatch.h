#pragma once

#include "base/log/LogLine.h"
#include "platform/SleepWatch.h"
#include "platform/linux/desktop/GioRef.h"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace qm::platform {

// Sleep and wake from logind's "PrepareForSleep" signal, and the screens'
// state from the user's session lock ("LockedHint" of its login session,
// followed through its property changes). Every call is asynchronous: the
// handlers run on the main context that was the thread's default when
// start() was called.
class LogindSleepWatch final : public SleepWatch {
public:
  // `systemBus` may be null (no system bus): then nothing is ever reported.
  // The session is the one of `pid`, else the graphical session of `uid`.
  LogindSleepWatch(gio::Ref<GDBusConnection> systemBus, pid_t pid, uid_t uid, log::Sink log);
  ~LogindSleepWatch() override;
  LogindSleepWatch(const LogindSleepWatch &) = delete;
  LogindSleepWatch &operator=(const LogindSleepWatch &) = delete;

  // This process's own session on the machine's system bus.
  static std::unique_ptr<LogindSleepWatch> forThisProcess(log::Sink log);

  void start(Handlers handlers) override;

  // The session followed, once found.
  std::optional<std::string> sessionPath() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace qm::platform
