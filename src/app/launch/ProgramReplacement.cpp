/*
 * Decides whether a running program's file is still the one at its installed path, from the
 * cheapest evidence to the dearest: presence, identity, size, then bytes. look() opens both files
 * and passes decide() a callback, so the contents are read only if the earlier steps leave the
 * question open.
 */
#include "app/launch/ProgramReplacement.h"

namespace qm {

ProgramReplacement::Verdict
ProgramReplacement::decide(const std::optional<File> &running, const std::optional<File> &installed,
                           bool nothingInstalled,
                           const std::function<std::optional<bool>()> &sameBytes) {
  // Tested before the unknown case, which would otherwise take it, since installed is empty here
  // too.
  if (running && nothingInstalled) {
    return Verdict::gone;
  }
  if (!running || !installed) {
    return Verdict::unknown;
  }
  // Inode numbers repeat across file systems, so the device has to match as well.
  if (running->device == installed->device && running->inode == installed->inode) {
    return Verdict::unchanged;
  }
  if (running->size != installed->size) {
    return Verdict::replaced;
  }
  const auto same = sameBytes();
  if (!same) {
    return Verdict::unknown;
  }
  return *same ? Verdict::unchanged : Verdict::replaced;
}

ProgramReplacement::Verdict ProgramReplacement::look(platform::OpenedFiles &files,
                                                     const std::string &runningPath,
                                                     const std::string &installedPath) {
  const auto running = files.open(runningPath);
  const auto installed = files.open(installedPath);
  // The callback may dereference running.regular because decide() calls it only after finding both
  // identities present.
  return decide(running.regular, installed.regular, installed.missing,
                [&] { return files.sameContents(running, installed, running.regular->size); });
}

} // namespace qm
