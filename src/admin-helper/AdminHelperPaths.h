#pragma once

#include <string>
#include <vector>

namespace qm {

// Every path the administrator helper reads or writes. The helper runs with
// the defaults only; tests point it at a sandbox's folders.
struct AdminHelperPaths {
  std::string stateDirectory = "/Library/Application Support/Quillmarch";
  std::string programDirectory = "/Library/PrivilegedHelperTools";
  std::string installedProgram = "/Library/PrivilegedHelperTools/com.corvanta.daemon";
  // Root-owned copies the package put in place: the only sources of an install.
  std::string daemonPayload = "/usr/libexec/quillmarch/quillmarch-daemon";
  std::string filterProgram = "/usr/libexec/quillmarch/sievelark";
  std::string unitDirectory = "/etc/systemd/system";
  std::string daemonUnit = "com.corvanta.daemon.service";
  std::string filterUnit = "com.corvanta.QuillmarchMac.Sievelark.service";
  // Services of older releases, cleared by every install.
  std::vector<std::string> legacyNames = {"com.quillmarch.daemon", "com.quillmarch.daemon.dev",
                                          "com.quillmarch.helper", "com.corvanta.helper"};

  // Siblings of the state directory, so clearing the directory keeps them.
  std::string markerPath() const { return stateDirectory + ".removing"; }
  std::string lockPath() const { return stateDirectory + ".removal.lock"; }
  std::string unitPath(const std::string &unit) const { return unitDirectory + "/" + unit; }
};

} // namespace qm
