// Saves pictures of the running app, for scripts/run: its window and its
// status item's menu as the display shows them (the menu popped up by
// quillmarch-menu-host, built beside this program, as a tray host would), on
// $DISPLAY and the session bus the app uses. Waits up to 30 s for both;
// prints the paths saved.
//
//   quillmarch-app-pictures FOLDER   -> FOLDER/app-window.png, FOLDER/app-menu.png

#include "support/CommandRun.h"
#include "support/ExportedMenu.h"
#include "support/WaitFor.h"
#include "support/X11TopLevel.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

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
  int failed = 0;
  std::optional<Window> window;
  const std::string windowPicture = (folder / "app-window.png").string();
  if (qm::testing::waitFor(30,
                           [&] {
                             window = x11.find("Corvanta");
                             return window && x11.isShown(*window);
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
  const std::string menuPicture = (folder / "app-menu.png").string();
  if (qm::testing::waitFor(30, [&] { return menu.line("Blocking: ").has_value(); }) &&
      qm::testing::runCommand({menuHost.string(), menuPicture}).exitStatus == 0) {
    std::printf("%s\n", menuPicture.c_str());
  } else {
    std::fprintf(stderr, "quillmarch-app-pictures: the app's menu is not on the session bus\n");
    failed = 1;
  }
  return failed;
}
