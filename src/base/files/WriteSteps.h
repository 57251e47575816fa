#pragma once

#include "base/Status.h"

#include <string>
#include <string_view>

// The steps every durable writer of this folder takes: writing a whole run,
// flushing the folder that holds a renamed file, and naming what failed.
namespace qm::files::steps {

// "what path: reason" for the errno `error`.
std::string errnoText(const std::string &what, const std::string &path, int error);
// The folder holding `path` ("." for a bare name).
std::string directoryOf(const std::string &path);
// Writes all of `bytes`, again after an interruption; false with errno set
// when a write failed.
bool writeAll(int fd, std::string_view bytes);
// Flushes the folder itself, so a rename in it lasts.
Status fsyncDirectory(const std::string &directory);

} // namespace qm::files::steps
