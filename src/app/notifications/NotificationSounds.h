#pragma once

#include "base/log/LogLine.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qm {

// Copies the app's four notice sounds into the user's sounds folder, where
// the notification server plays them by path. Run once per launch; every
// failure is logged and the rest go on.
namespace NotificationSounds {

// A sound larger than this is no sound of ours.
constexpr std::size_t maxSoundBytes = 8 * 1024 * 1024;

struct Env {
  // The app's installed sound resources.
  std::string resourceFolder;
  // The user's sounds folder (made with its parents when missing).
  std::string destinationFolder;
  log::Sink log;
};

// Only regular files are read, no link is followed and no file is read past
// the bound; a copy already in place with the same bytes is kept. Returns
// the names written.
std::vector<std::string> installIntoUserLibrary(const Env &env);

} // namespace NotificationSounds
} // namespace qm
