#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm {

// The app runs only from a bundle lying directly in the system's
// Applications folder: device setup installs root programs from the bundle,
// and the native-messaging registration points browsers at it.
namespace AppLocationPolicy {

// The facts the decision is made from. Paths are canonical (links resolved).
struct Context {
  std::string resolvedBundlePath;
  std::string resolvedSystemApplicationsPath;
  std::optional<bool> volumeIsReadOnly; // none when it cannot be read
  std::optional<std::string> resolvedUserApplicationsPath;
  // Root owns the bundle and every folder above it, and neither group nor
  // others can write them: nobody but root can swap what setup installs.
  bool bundleChainRootOnly = false;
  bool operator==(const Context &) const = default;
};

enum class Reason {
  translocated,
  readOnlyVolume,
  userApplications,
  nestedBundle,
  elsewhere,
  unprotectedFolders, // directly in Applications, but others can change it
};

std::string_view caseName(Reason reason);

// None: eligible.
std::optional<Reason> evaluate(const Context &context);

inline constexpr std::string_view kAlertMessage = "Install Corvanta in /Applications";
// Opens /Applications in the desktop's file manager.
inline constexpr std::string_view kShowApplicationsButton = "Open /Applications";
inline constexpr std::string_view kQuitButton = "Quit";
std::string informativeText(Reason reason);

// "[AppLocation] ineligible (<reason>): <bundle path as the bundle reports it>"
std::string ineligibleLogLine(Reason reason, std::string_view bundlePath);

struct ContextInputs {
  std::string executablePath = "/proc/self/exe";
  std::string systemApplicationsPath = "/Applications";
  std::optional<std::string> home; // the user's home; none skips ~/Applications
  uid_t installerUid = 0;          // who alone may be able to change the bundle
};

// The enclosing ".app" folder of a canonical executable path; the executable
// itself when it lies in none.
std::string bundlePathOfExecutable(const std::string &executablePath);

// Reads the context from the file system: the bundle holding the executable,
// canonicalised like both Applications folders; whether its mount is
// read-only; whether only the installer can change its folders.
Context context(const ContextInputs &inputs);

} // namespace AppLocationPolicy
} // namespace qm
