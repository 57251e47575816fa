// quillmarch-app: the menu-bar app. Its launch sequence, status item, window,
// device setup and web bridge live in DesktopApp.

#include "app/desktop/DesktopApp.h"
#include "app/shell/AppCommandLine.h"
#include "base/log/LogLine.h"
#include "platform/linux/LinuxClocks.h"

int main(int argc, char **argv) {
  // Before the toolkit reads the command line, which would answer --help with
  // its own options and refuse --version.
  if (const auto answer = qm::AppCommandLine::parse(qm::cli::argumentsOf(argc, argv))) {
    return qm::cli::give(*answer);
  }
  // Its log is a plain file a person reads: each line carries its time.
  qm::log::stampStderrLines(&qm::platform::LinuxClocks::wallNowNs);
  qm::DesktopApp app;
  return app.run(argc, argv);
}
