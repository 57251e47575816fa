#pragma once

#include "daemon/core/DaemonMode.h"

#include <string>
#include <vector>

namespace qm {

// Every path a removal touches, for one run mode.
struct RemovalManifest {
  struct Item {
    std::string id;
    std::string path;

    bool operator==(const Item &) const = default;
  };

  DaemonMode mode;

  std::string stateDirectory() const { return mode.stateDirectory(); }
  // Siblings of the state directory, so clearing the directory keeps them.
  std::string lockPath() const { return stateDirectory() + ".removal.lock"; }
  std::string markerPath() const { return stateDirectory() + ".removing"; }
  std::string socketPath() const { return mode.socketPath(); }
  std::string logPath() const { return mode.logPath(); }
  std::string rotatedLogPath() const { return logPath() + ".1"; }
  std::string programPath() const;
  // The daemon's service unit file of this flavour and of the other one.
  std::string unitFilePath() const;
  std::string otherUnitFilePath() const;
  // The app's identifier for this flavour, naming its per-user folders.
  std::string appIdentifier() const;

  // The sound files and the login item; the sounds (shared by both flavours)
  // only when `sharedAllowed`.
  std::vector<Item> perUserFiles(const std::string &home, bool sharedAllowed) const;
  // The app's data, cache and settings folders; the shared group container
  // only when `sharedAllowed`.
  std::vector<Item> perUserDirs(const std::string &home, bool sharedAllowed) const;

  static constexpr const char *kSoundNames[] = {"corvanta-gain", "corvanta-loss",
                                                "corvanta-reblock", "corvanta-signature"};
};

} // namespace qm
