// The app started at login, as its autostart entry starts it: shortly after
// the user logged in on seat0 and with a tray host on the desktop, it stays in
// the tray without showing its window; a second start shows it. Under Xvfb
// with a private session bus, inside the sandbox.

#include "platform/linux/secret/PrivateSessionBus.h"
#include "support/AppSandbox.h"
#include "support/ChildProcess.h"
#include "support/ExportedMenu.h"
#include "support/FakeTrayHost.h"
#include "support/SandboxedTest.h"
#include "support/XvfbDisplay.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

// Last: Xlib defines macros (None, Success) that other headers use as names.
#include "support/X11TopLevel.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char *innerVariable = "QM_APP_LOGIN_START_TEST_INNER";

// logind's record of root's graphical session on seat0, begun `secondsAgo`.
void writeLoginSession(int secondsAgo) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      static_cast<long long>(secondsAgo) * 1'000'000;
  fs::create_directories("/run/systemd/sessions");
  std::ofstream("/run/systemd/sessions/2")
      << "# This is private data. Do not parse.\nUID=0\nUSER=root\nACTIVE=1\nSTATE=active\n"
         "TYPE=x11\nCLASS=user\nSEAT=seat0\nREALTIME="
      << micros << "\nMONOTONIC=1\n";
}

TEST(AppLoginStartTest, ARecentLoginWithATrayHostShowsNoWindowUntilASecondStart) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  const fs::path folder = testing::prepareAppSandbox("app-login-start");
  ASSERT_FALSE(folder.empty());
  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing::PrivateSessionBus bus;
  testing::FakeTrayHost tray;
  ASSERT_TRUE(testing::waitFor(10, [&] { return tray.nameOwned(); }));
  testing::X11TopLevel x11;
  ASSERT_TRUE(x11.connected());
  writeLoginSession(10);
  const auto loginWritten = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::installOnFreshFolder(QM_APP_PATH, testing::kInstalledAppProgram));

  // The app's trace of its page loads says when the start is over.
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
      {"NO_AT_BRIDGE", "1"},
      {"ASAN_OPTIONS", "detect_leaks=0"},
      {"QUILLMARCH_APP_DEBUG", "1"}};
  const fs::path logPath = folder / "app.log";
  const auto log = [&] { return testing::readText(logPath).value_or(""); };
  const auto logged = [&](const std::string &text) {
    return log().find(text) != std::string::npos;
  };
  testing::ChildProcess app({testing::kInstalledAppProgram}, environment, logPath);

  // The launch decided, its status item reached the tray, and the page load
  // was released: the start is over, and its window was never mapped.
  ASSERT_TRUE(testing::waitFor(30, [&] {
    return logged("→ showsWindow=false") && logged("[ShellLoad] released");
  })) << log();
  // The planted login, 10 s old when written, plus however long the start
  // took on this machine: the launch read it, not another clock.
  const std::string said = "[Launch] seconds since console login=";
  const std::string text = log();
  const auto at = text.find(said);
  ASSERT_NE(at, std::string::npos) << text;
  const long seconds = std::strtol(text.c_str() + at + said.size(), nullptr, 10);
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now() - loginWritten)
                         .count();
  EXPECT_GE(seconds, 10) << text;
  EXPECT_LE(seconds, 10 + since + 1) << text;
  ASSERT_TRUE(testing::waitFor(10, [&] { return tray.registrations() > 0; })) << log();
  testing::ExportedMenu menu;
  ASSERT_TRUE(testing::waitFor(10, [&] { return menu.line("Open Corvanta").has_value(); }));
  const auto window = x11.find("Corvanta");
  EXPECT_FALSE(window && x11.isShown(*window)) << log();
  EXPECT_FALSE(logged("no status-item host")) << log();
  // The package ships no sound files: the notices use the sound theme's.
  EXPECT_FALSE(logged("[NotificationSounds]")) << log();

  // Started again (from the menu of applications): the window comes forward.
  {
    testing::ChildProcess second({testing::kInstalledAppProgram}, environment,
                                 folder / "second.log");
    ASSERT_TRUE(testing::waitFor(20, [&] {
      const auto shown = x11.find("Corvanta");
      return shown && x11.isShown(*shown);
    })) << log();
  }
}

} // namespace
} // namespace qm
