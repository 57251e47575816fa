// Saves pictures of the running app, for scripts/run: its window and its
// status item's menu as the display shows them (the menu popped up by
// quillmarch-menu-host, built beside this program, as a tray host would), on
// $DISPLAY and the session bus the app uses. Waits up to 30 s for both;
// prints the paths saved. Earlier pictures are kept: each call takes the
// first pair of names not yet used.
//
//   quillmarch-app-pictures FOLDER   -> FOLDER/app-window.png, FOLDER/app-menu.png,
//                                       then FOLDER/app-window-2.png, FOLDER/app-menu-2.png, ...

#include "support/CommandRun.h"
#include "support/ExportedMenu.h"
#include "support/WaitFor.h"
#include "support/X11TopLevel.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillmarch-app-pictures FOLDER\n");
    return 64;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  qm::testing::X11TopLevel x11;
  if (!x11.connected()) {
    std::fprintf(stderr, "quillmarch-app-pictures: no display\n");
    return 1;
  }
  // The first round of names neither picture of which exists yet.
  const auto pictureNames = [&](int round) {
    const std::string suffix = round == 1 ? "" : "-" + std::to_string(round);
    return std::pair{(folder / ("app-window" + suffix + ".png")).string(),
                     (folder / ("app-menu" + suffix + ".png")).string()};
  };
  int round = 1;
  while (std::filesystem::exists(pictureNames(round).first) ||
         std::filesystem::exists(pictureNames(round).second)) {
    ++round;
  }
  const auto [windowPicture, menuPicture] = pictureNames(round);
  int failed = 0;
  std::optional<Window> window;
  if (qm::testing::waitFor(30,
                           [&] {
                             window = x11.findShown("Corvanta");
                             return window.has_value();
                           }) &&
      x11.savePng(*window, windowPicture)) {
    std::printf("%s\n", windowPicture.c_str());
  } else {
    std::fprintf(stderr, "quillmarch-app-pictures: the app's window is not shown\n");
    failed = 1;
  }
  qm::testing::ExportedMenu menu;
  const auto menuHost =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quillmarch-menu-host";
  // The blocking line is there once the menu is: "Blocking: ..." after a
  // status, "Blocking service ..." after a failed poll.
  if (qm::testing::waitFor(30, [&] { return menu.line("Blocking").has_value(); }) &&
      qm::testing::runCommand({menuHost.string(), menuPicture}).exitStatus == 0) {
    std::printf("%s\n", menuPicture.c_str());
  } else {
    std::fprintf(stderr, "quillmarch-app-pictures: the app's menu is not on the session bus, or "
                         "shows no blocking line\n");
    failed = 1;
  }
  return failed;
}
