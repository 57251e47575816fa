/*
 * Builds the text of a shell launcher and installs it as an executable file. The script chooses
 * when it runs, by looking for the service's plist, between starting the host and printing a
 * ready-made frame. Paths, frame and length are fixed when the text is built, so a change to any
 * of them takes effect only once the script is generated and written again.
 */
#include "extension-support/NativeHostLauncher.h"

#include "base/files/AtomicFile.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qm::NativeHostLauncher {

// Derived from the JSON so that the two cannot drift apart: 217 bytes is octal 331, which gives
// \331 and then \000 three times.
std::string lengthPrefix() {
  const auto length = static_cast<std::uint32_t>(unavailableFrameJSON.size());
  std::string prefix;
  for (int shift = 0; shift < 32; shift += 8) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\%03o", (length >> shift) & 0xffu);
    prefix += escape;
  }
  return prefix;
}

std::string path(const std::string &home, CorvantaFlavour flavour) {
  return home + "/Library/Application Support/Corvanta/native-host" +
         std::string(Flavour::suffix(flavour)) + ".sh";
}

// Nothing is expanded inside single quotes. A quote in the text closes the string, adds an escaped
// quote and reopens it, so it's becomes 'it'\''s'.
std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted += '\'';
  return quoted;
}

std::string script(const std::string &hostPath, CorvantaFlavour flavour,
                   const std::optional<std::string> &plistPath, int dwell) {
  const std::string plist = plistPath.value_or(Flavour::launchDaemonPlistPath(flavour));
  const std::string plistDirectory = std::filesystem::path(plist).parent_path().string();
  // `exec` lets sleep take the shell's place, so the same process stays alive, with its output
  // open, for `dwell` seconds.
  const std::string sleep = "exec /bin/sleep " + std::to_string(dwell) + "\n";
  std::string text;
  text += "#!/bin/sh\n";
  text += "# Corvanta native messaging launcher (#8951, " +
          std::string(Flavour::rawValue(flavour)) + "). Written by the Corvanta app at\n";
  text += "# every launch; the browsers' native-messaging manifests point here. While the "
          "blocking service\n";
  text += "# is installed it runs the app's own host; once it is removed it tells the Corvanta "
          "extension so,\n";
  text += "# and the extension stops blocking. Kept on purpose after a removal.\n";
  text += "PLIST=" + shellQuote(plist) + "\n";
  text += "HOST=" + shellQuote(hostPath) + "\n";
  // An unreadable directory counts as installed, because a missing plist could not be told from a
  // hidden one. `-L` catches a dangling link, for which `-e` is false.
  text += "if [ ! -r " + shellQuote(plistDirectory) +
          " ] || [ -e \"$PLIST\" ] || [ -L \"$PLIST\" ]; then\n";
  // When the host cannot be run, control falls through to a silent sleep: the service is not
  // reported as gone.
  text += "  if [ -e \"$PLIST\" ] && [ -x \"$HOST\" ]; then exec \"$HOST\" \"$@\"; fi\n";
  text += "  " + sleep;
  text += "fi\n";
  // The prefix is printf's format, so its escapes become bytes; the JSON goes through %s and is
  // copied literally. It is pasted between single quotes unescaped, so it must not contain one.
  text += "printf '" + lengthPrefix() + "'\n";
  text += "printf '%s' '" + std::string(unavailableFrameJSON) + "'\n";
  text += sleep;
  return text;
}

bool write(std::string_view scriptText, const std::string &path) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (error) {
    return false;
  }
  return files::atomicWrite(path, scriptText, 0755).isOk();
}

} // namespace qm::NativeHostLauncher
