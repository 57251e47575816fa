// quillmarch-app: the menu-bar app. Its launch sequence, status item and
// window live in DesktopApp; what other parts plug in goes into its seams.

#include "app/desktop/DesktopApp.h"

int main(int argc, char **argv) {
  qm::DesktopApp app;
  return app.run(argc, argv);
}
