#pragma once

// The visible lines of the app's exported menu as a picture: no tray host
// runs under Xvfb to pop the menu up, so pango renders what a host would list.

#include "support/CommandRun.h"
#include "support/ExportedMenu.h"

#include <string>

namespace qm::testing {

inline bool saveMenuPicture(ExportedMenu &menu, const std::string &path) {
  std::string text;
  for (const auto &line : menu.lines()) {
    if (line.visible) {
      text += (line.label.empty() ? std::string("────────────") : line.label) + "\n";
    }
  }
  if (!text.empty()) {
    text.pop_back();
  }
  return !text.empty() && runCommand({"pango-view", "--no-display", "--font=Sans 11", "--margin=10",
                                      "--background=#f6f6f6", "--foreground=#222222",
                                      "--output=" + path, "--text=" + text})
                                  .exitStatus == 0;
}

} // namespace qm::testing
