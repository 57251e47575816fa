#pragma once

#include "daemon/removal/DaemonStrings.h"
#include "platform/Users.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qm::RemovalNotifier {

// How a removal was requested; stored in the marker by its raw text.
enum class Origin { appMissing, inApp };
std::string_view rawValue(Origin origin);
std::optional<Origin> originFromRawValue(std::string_view text);

struct ConsoleUser {
  std::string name;
  std::uint32_t uid = 0;
  std::string home;

  bool operator==(const ConsoleUser &) const = default;
};

// The notice to show.
struct Kind {
  enum Type { queued, blockingOff, cannotQueue, completion };
  Type type = completion;
  Origin origin = Origin::inApp; // queued only
  double remainingSeconds = 0;   // queued only

  static Kind queuedNotice(Origin origin, double remainingSeconds) {
    return {queued, origin, remainingSeconds};
  }
};

struct Rendered {
  std::string title;
  std::string subtitle; // may be empty
  std::string body;

  bool operator==(const Rendered &) const = default;
};

// Removal files are read with this bound; preference files with the larger.
constexpr std::size_t kRemovalFileMaxBytes = 262144;
constexpr std::size_t kPreferenceFileMaxBytes = 1048576;

// The key under which the app stores its own language choice.
constexpr std::string_view kAppLanguageKey = "corvantaAppLanguage";
// Where this system keeps its locale settings, in order.
inline const std::vector<std::string> &systemLocaleFiles() {
  static const std::vector<std::string> files = {"/etc/locale.conf", "/etc/default/locale"};
  return files;
}
constexpr std::string_view kSoundName = "corvanta-signature";

// Minutes up to 60, then hours up to 24, then days, each rounded up;
// negative and non-finite values count as 0 ("1 minute").
std::string formatDuration(double seconds, DaemonStrings::Locale locale);

Rendered render(const Kind &kind, DaemonStrings::Locale locale);

// The user of the active graphical session at the console; nothing for root,
// a login screen, or a uid the password database does not know.
std::optional<ConsoleUser> consoleUser(const platform::Users &users);

// The notice language of a user: the app's own stored choice (read only when
// the app's defaults file belongs to `uid`), then the user's locale settings
// (home + "/.config/locale.conf"), then the system's, finally English.
DaemonStrings::Locale locale(const std::string &home, std::optional<std::uint32_t> uid,
                             std::string_view appIdentifier,
                             const std::vector<std::string> &systemFiles = systemLocaleFiles());
DaemonStrings::Locale locale(const std::vector<std::string> &preferredLanguages);

std::string soundPath(const std::string &home);
bool hasSound(const std::string &home);

// A regular file of at most maxBytes, opened without following a link and,
// with an owner, owned by that uid; nothing otherwise.
std::optional<std::string> readBoundedRegularFile(const std::string &path, std::size_t maxBytes,
                                                  std::optional<uid_t> owner);

// The posting command: notify-send as the user, on the user's session bus.
// The texts travel only as arguments.
std::vector<std::string> argv(const Rendered &rendered, const ConsoleUser &user, bool withSound);

} // namespace qm::RemovalNotifier
