/*
 * Judges from a Context alone whether the app may run where it lies, and words the result for the
 * alert and the log. evaluate splits paths into components and returns the first reason that fits,
 * so the order of its checks decides which explanation the user gets.
 */
#include "app/shell/AppLocationPolicy.h"

#include <algorithm>
#include <vector>

namespace qm::AppLocationPolicy {

namespace {

// Empty pieces are dropped, so "/Applications/Corvanta.app/" gives "Applications" and
// "Corvanta.app". The views point into the path, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) {
      out.push_back(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return out;
}

bool beginsWith(const std::vector<std::string_view> &path,
                const std::vector<std::string_view> &prefix) {
  // Whole components are compared, so "/Applications2" does not begin with "/Applications". The
  // size test keeps std::equal from reading past the shorter path.
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

} // namespace

std::string_view caseName(Reason reason) {
  switch (reason) {
  case Reason::translocated:
    return "translocated";
  case Reason::readOnlyVolume:
    return "readOnlyVolume";
  case Reason::userApplications:
    return "userApplications";
  case Reason::nestedBundle:
    return "nestedBundle";
  case Reason::elsewhere:
    return "elsewhere";
  case Reason::unprotectedFolders:
    return "unprotectedFolders";
  }
  return "elsewhere";
}

std::optional<Reason> evaluate(const Context &context) {
  const auto bundle = components(context.resolvedBundlePath);
  const auto applications = components(context.resolvedSystemApplicationsPath);
  // Directly inside means exactly one component more, as 2 against 1 for
  // "/Applications/Corvanta.app". For such a bundle only the folder protection is still judged,
  // not the volume.
  if (bundle.size() == applications.size() + 1 && beginsWith(bundle, applications)) {
    if (!context.bundleChainRootOnly) {
      return Reason::unprotectedFolders;
    }
    return std::nullopt;
  }
  if (context.resolvedBundlePath.find("/AppTranslocation/") != std::string::npos) {
    return Reason::translocated;
  }
  // An unknown mount state does not equal true, so it goes on to the checks below.
  if (context.volumeIsReadOnly == true) {
    return Reason::readOnlyVolume;
  }
  if (context.resolvedUserApplicationsPath) {
    const auto user = components(*context.resolvedUserApplicationsPath);
    // Any depth below the user's folder counts, unlike the exact depth asked for above.
    if (user.size() < bundle.size() && beginsWith(bundle, user)) {
      return Reason::userApplications;
    }
  }
  // A nested bundle needs at least two components more: "/Applications/Tools/Corvanta.app" has 3
  // against 1 and passes on to the next check.
  if (bundle.size() <= applications.size() + 1) {
    return Reason::elsewhere;
  }
  if (beginsWith(bundle, applications)) {
    return Reason::nestedBundle;
  }
  return Reason::elsewhere;
}

std::string informativeText(Reason reason) {
  std::string text = "Corvanta needs to run from /Applications/Corvanta.app, where its package "
                     "installs it, to set up its content filter. ";
  const std::string installWithThePackage =
      "Install Corvanta with its package (sudo scripts/install), then open it from "
      "/Applications/Corvanta.app.";
  switch (reason) {
  case Reason::translocated:
  case Reason::readOnlyVolume:
    // Both reasons share this text; the log line still tells them apart through caseName.
    return text + "This copy is on a read-only volume. " + installWithThePackage;
  case Reason::userApplications:
    return text + "This copy is in your own ~/Applications. " + installWithThePackage;
  case Reason::nestedBundle:
    return text + "This copy is in a folder inside /Applications. " + installWithThePackage;
  case Reason::elsewhere:
    return text + installWithThePackage;
  case Reason::unprotectedFolders:
    // This copy is already in the right place, so the text asks for a new installation instead of
    // a move.
    return text + "Its folders there must belong to the administrator and be writable by nobody "
                  "else. Install Corvanta again with its package (sudo scripts/install), then "
                  "open it from /Applications/Corvanta.app.";
  }
  return text;
}

std::string ineligibleLogLine(Reason reason, std::string_view bundlePath) {
  return "[AppLocation] ineligible (" + std::string(caseName(reason)) +
         "): " + std::string(bundlePath);
}

} // namespace qm::AppLocationPolicy
