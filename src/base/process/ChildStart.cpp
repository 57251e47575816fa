/*
 * Starts a child through posix_spawn. startChild first has a plan record the signal settings and
 * descriptor changes, then builds the argument and environment arrays, then spawns once or through
 * the retry helper. The plan and both arrays stay alive until startChild returns, so a repeated
 * attempt reuses them unchanged. Errors travel as returned errno values, and a failure at any step
 * gives a pid of -1.
 */
#include "base/process/ChildStart.h"

#include "base/dispatch/SpawnRetry.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>

extern char **environ;

namespace qm::process {

namespace {

// The pointers borrow from `texts`, which must outlive them unchanged. The closing null is the end
// marker exec expects: {"sleep", "60"} gives three entries.
std::vector<char *> pointersTo(const std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string &text : texts) {
    pointers.push_back(const_cast<char *>(text.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// The spawn's attributes and file actions, destroyed however the start ends.
class SpawnPlan {
public:
  SpawnPlan() {
    attributesMade_ = posix_spawnattr_init(&attributes_) == 0;
    actionsMade_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnPlan() {
    if (actionsMade_) {
      posix_spawn_file_actions_destroy(&actions_);
    }
    if (attributesMade_) {
      posix_spawnattr_destroy(&attributes_);
    }
  }
  SpawnPlan(const SpawnPlan &) = delete;
  SpawnPlan &operator=(const SpawnPlan &) = delete;

  // 0, or the errno value of the first step that failed.
  int prepare(const ChildStart &start) {
    // A failed init leaves nothing to configure; its own error value was not kept, so ENOMEM
    // stands for either one.
    if (!attributesMade_ || !actionsMade_) {
      return ENOMEM;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The mask and default set stored below take effect in the child through these flags; without
    // them the stored values are ignored.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (start.newSession) {
      flags |= POSIX_SPAWN_SETSID;
    }
    int error = posix_spawnattr_setsigmask(&attributes_, &none);
    if (error == 0) {
      error = posix_spawnattr_setsigdefault(&attributes_, &all);
    }
    if (error == 0) {
      error = posix_spawnattr_setflags(&attributes_, flags);
    }
    // The actions run in the child in the order added, 0 then 1 then 2. A stream taken from
    // descriptor 0 for output therefore gets whatever 0 has already become.
    for (int fd = 0; fd < 3 && error == 0; ++fd) {
      const ChildStart::Stream &stream = start.standard[static_cast<std::size_t>(fd)];
      switch (stream.kind) {
      case ChildStart::Stream::inherited:
        break;
      case ChildStart::Stream::null:
        error = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                                 fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case ChildStart::Stream::descriptor:
        error = posix_spawn_file_actions_adddup2(&actions_, stream.fd, fd);
        break;
      }
    }
    // Added last, because the sources of the duplications above may themselves be numbered 3 or
    // higher and must still be open when they are copied.
    if (error == 0 && start.closeOthers) {
      error = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }
    return error;
  }

  int spawn(pid_t &pid, const ChildStart &start, char *const *argv, char *const *envp) {
    return ::posix_spawn(&pid, start.program.c_str(), &actions_, &attributes_, argv, envp);
  }

private:
  posix_spawnattr_t attributes_{};
  posix_spawn_file_actions_t actions_{};
  bool attributesMade_ = false;
  bool actionsMade_ = false;
};

} // namespace

StartedChild startChild(const ChildStart &start) {
  SpawnPlan plan;
  if (const int error = plan.prepare(start); error != 0) {
    return {-1, error};
  }
  const auto argv = pointersTo(start.argv);
  // Declared outside the branch so that the array `envp` points into is still there when the spawn
  // runs.
  std::vector<char *> ownEnvironment;
  if (start.environment) {
    ownEnvironment = pointersTo(*start.environment);
  }
  char *const *envp = start.environment ? ownEnvironment.data() : environ;
  pid_t pid = -1;
  const auto once = [&] { return plan.spawn(pid, start, argv.data(), envp); };
  const int error = start.retryAs ? dispatch::spawnRetrying(once, *start.retryAs) : once();
  if (error != 0) {
    return {-1, error};
  }
  return {pid, 0};
}

} // namespace qm::process
