/*
 * Supplies the daemon's wording to files::InstanceLock, which does the locking: take returns the
 * lock or a refusal, while holdOrExit ends the process on refusal.
 */
#include "daemon/core/DaemonInstanceLock.h"

namespace qm::DaemonInstanceLock {

namespace {

// Mode "dev" gives "another daemon of mode dev".
files::InstanceLock::Words wordsFor(std::string_view modeName) {
  return {"quillmarch-daemon", "another daemon of mode " + std::string(modeName)};
}

} // namespace

std::variant<files::FileLock, Refusal> take(const std::string &path, std::string_view modeName,
                                            const Env &env) {
  return files::InstanceLock::take(path, wordsFor(modeName), env);
}

void holdOrExit(const std::string &path, std::string_view modeName) {
  files::InstanceLock::holdOrExit(path, wordsFor(modeName));
}

} // namespace qm::DaemonInstanceLock
