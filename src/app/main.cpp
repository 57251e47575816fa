// quillmarch-app: the menu-bar app. Its launch sequence, status item, window,
// device setup and web bridge live in DesktopApp.

#include "app/desktop/DesktopApp.h"

int main(int argc, char **argv) {
  qm::DesktopApp app;
  return app.run(argc, argv);
}
