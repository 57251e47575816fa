#pragma once

#include "base/Status.h"

#include <string>

namespace qm {

// The app's login item: an XDG autostart entry in the user's autostart
// folder, so the desktop starts the app at sign-in.
class LoginItem {
public:
  enum class State {
    notRegistered, // no entry: the app may add one
    enabled,       // our entry, switched on
    switchedOff,   // the user turned it off (Hidden or the desktop's own switch)
  };

  static constexpr const char *kFileName = "com.corvanta.QuillmarchMac.desktop";

  // `autostartFolder`: ~/.config/autostart; `program`: the absolute path the
  // desktop starts.
  LoginItem(std::string autostartFolder, std::string program);

  State state() const;
  // Writes the entry (atomically, 0644), making the folder when missing.
  Status registerItem() const;

  // The state an entry's text gives.
  static State stateOf(std::string_view entryText);
  // The entry's text for `program`.
  static std::string entryText(const std::string &program);

  std::string path() const { return folder_ + "/" + kFileName; }

private:
  std::string folder_;
  std::string program_;
};

} // namespace qm
