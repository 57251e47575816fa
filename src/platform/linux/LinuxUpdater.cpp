/*
 * The factory ignores both arguments and hands back a null pointer.
 */
#include "platform/linux/LinuxUpdater.h"

namespace qm::platform {

std::unique_ptr<Updater> makeUpdater(const std::string &, const std::string &) { return nullptr; }

} // namespace qm::platform
