/*
 * Collects from the file system the facts that evaluate later judges without touching the disk.
 * context resolves the executable first and derives the bundle, its mount and its protection from
 * that path.
 */
#include "app/shell/AppLocationPolicy.h"

#include "base/files/PathInfo.h"

namespace qm::AppLocationPolicy {

// Cuts the path back one slash at a time, so the innermost ".app" wins:
// "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app" gives "/Applications/Corvanta.app".
std::string bundlePathOfExecutable(const std::string &executablePath) {
  std::string folder = executablePath;
  while (true) {
    const std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
      return executablePath;
    }
    folder.resize(slash);
    if (folder.ends_with(".app")) {
      return folder;
    }
  }
}

Context context(const ContextInputs &inputs) {
  // Resolved before the bundle is looked for: the default "/proc/self/exe" is a link whose own
  // path has no ".app" folder.
  const std::string executable = files::canonicalPath(inputs.executablePath);
  Context context;
  context.resolvedBundlePath = files::canonicalPath(bundlePathOfExecutable(executable));
  context.resolvedSystemApplicationsPath = files::canonicalPath(inputs.systemApplicationsPath);
  if (inputs.home) {
    context.resolvedUserApplicationsPath = files::canonicalPath(*inputs.home + "/Applications");
  }
  context.volumeIsReadOnly = files::isOnReadOnlyMount(context.resolvedBundlePath);
  // From the program itself up: the bundle's inner folders count as much as
  // the ones above it.
  context.bundleChainRootOnly = files::onlyOwnerCanChange(executable, inputs.installerUid);
  return context;
}

} // namespace qm::AppLocationPolicy
