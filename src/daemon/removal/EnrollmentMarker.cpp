#include "daemon/removal/EnrollmentMarker.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace qm::EnrollmentMarker {

bool record(const std::string &stateDir, const std::string &reason, const log::Sink &log) {
  std::error_code ignored;
  std::filesystem::create_directories(stateDir, ignored);
  const std::string path = (std::filesystem::path(stateDir) / fileName).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) {
      log("removal: enrollment marker could NOT be written (" + reason +
          ") errno=" + std::to_string(errno));
    }
    return false;
  }
  ::fsync(fd);
  ::close(fd);
  const int directory = ::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  log("removal: enrollment marker written (" + reason + ")");
  return true;
}

} // namespace qm::EnrollmentMarker
