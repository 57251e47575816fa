#pragma once

#include "platform/DaemonUnitFile.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The build flavour shared by the daemon, the app and the native host. Where
// the flavour names the daemon's service definition, Linux has its systemd
// unit file.
enum class CorvantaFlavour { prod, dev };

namespace Flavour {

inline constexpr CorvantaFlavour build = CorvantaFlavour::prod;

inline std::optional<CorvantaFlavour> fromRawValue(std::string_view raw) {
  if (raw == "prod") {
    return CorvantaFlavour::prod;
  }
  if (raw == "dev") {
    return CorvantaFlavour::dev;
  }
  return std::nullopt;
}
inline std::string_view rawValue(CorvantaFlavour flavour) {
  return flavour == CorvantaFlavour::dev ? "dev" : "prod";
}
inline std::string_view suffix(CorvantaFlavour flavour) {
  return flavour == CorvantaFlavour::dev ? ".dev" : "";
}
inline std::string launchDaemonPlistPath(CorvantaFlavour flavour) {
  return platform::daemonUnitFilePath(flavour == CorvantaFlavour::dev);
}
inline std::string nativeHostName(CorvantaFlavour flavour) {
  return "com.corvanta.native_messaging" + std::string(suffix(flavour));
}

} // namespace Flavour
} // namespace qm
