/*
 * Copies the bundled sound files into a destination folder, writing just those whose bytes differ
 * from what is already there. The sources are read into memory first, and the folder is created
 * only if at least one could be read; then each sound is compared and written by itself. A failure
 * on one sound is logged and the loop goes on, while a folder that cannot be created ends the run
 * with an empty result.
 */
#include "app/notifications/NotificationSounds.h"

#include "app/notifications/NotificationSoundGesture.h"
#include "base/files/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

namespace qm::NotificationSounds {

namespace {

constexpr NotificationSoundGesture kGestures[] = {
    NotificationSoundGesture::gain, NotificationSoundGesture::loss,
    NotificationSoundGesture::reblock, NotificationSoundGesture::signature};

// The three named codes are worded for what readFile refuses under the options used here; others
// fall back to the system's text.
std::string reason(int error) {
  switch (error) {
  case ELOOP:
    return "a link, not followed";
  case EFBIG:
    return "larger than a sound may be";
  case EINVAL:
    return "not a regular file";
  default:
    return std::strerror(error);
  }
}

std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

} // namespace

std::vector<std::string> installIntoUserLibrary(const Env &env) {
  const auto logLine = [&](const std::string &line) {
    if (env.log) {
      env.log(line);
    }
  };
  // Escaped for log lines only; the file operations below use the raw path.
  const std::string folder = log::escapeOutside(env.destinationFolder);

  // Sorted by name, the order they are compared and written in.
  std::map<std::string, std::string> bundled;
  for (const NotificationSoundGesture gesture : kGestures) {
    const std::string name = NotificationSoundGestures::fileName(gesture);
    // Starts at zero for each sound, so a code left by an earlier read is not taken for this one.
    int error = 0;
    auto bytes = files::readFile(env.resourceFolder + "/" + name, maxSoundBytes,
                                 files::Links::refuse, &error);
    if (bytes) {
      bundled.emplace(name, std::move(*bytes));
    } else if (error == ENOENT) {
      logLine("[NotificationSounds] bundled sound missing: " + name);
    } else {
      logLine("[NotificationSounds] cannot read bundled " + name + ": " + reason(error));
    }
  }
  if (bundled.empty()) {
    return {};
  }

  std::error_code made;
  std::filesystem::create_directories(env.destinationFolder, made);
  // The second test catches a path that exists without being a folder when no error was reported;
  // made is then clear, so the fixed text is logged.
  if (made || !std::filesystem::is_directory(env.destinationFolder)) {
    logLine("[NotificationSounds] cannot create " + folder + ": " +
            (made ? made.message() : std::string("not a folder")));
    return {};
  }

  std::vector<std::string> installed;
  std::size_t kept = 0;
  std::size_t failed = 0;
  for (const auto &[name, bytes] : bundled) {
    const std::string path = env.destinationFolder + "/" + name;
    // A link or anything else in the way counts as absent and is replaced.
    if (files::readFile(path, maxSoundBytes, files::Links::refuse) == bytes) {
      ++kept;
      continue;
    }
    const Status written = files::atomicWrite(path, bytes, 0644);
    if (written) {
      installed.push_back(name);
    } else {
      ++failed;
      logLine("[NotificationSounds] cannot write " + name + " into " + folder + ": " +
              log::escapeOutside(written.message()));
    }
  }
  // With every sound kept, neither branch runs and no summary is logged. If some were written and
  // others failed, the first branch runs and the failures have only their own lines from the loop.
  if (!installed.empty()) {
    logLine("[NotificationSounds] installed " + joined(installed) + " into " + folder + " (kept " +
            std::to_string(kept) + ")");
  } else if (failed > 0) {
    logLine("[NotificationSounds] nothing installed: " + std::to_string(failed) +
            " file(s) failed to write into " + folder);
  }
  return installed;
}

} // namespace qm::NotificationSounds
