// The running app after an install that changed its program, under Xvfb with
// a private session bus inside the sandbox, facing a daemon stand-in that
// judges its running file and then the daemon itself: the app starts the
// installed program in its place, which is served again.

#include "extension-support/AppGroupContainer.h"
#include "platform/linux/secret/PrivateSessionBus.h"
#include "support/AppSandbox.h"
#include "support/ChildProcess.h"
#include "support/FakeBackend.h"
#include "support/FakeControlSocket.h"
#include "support/FakeWebHost.h"
#include "support/SandboxedTest.h"
#include "support/XvfbDisplay.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

bool sameFile(const std::string &a, const std::string &b) {
  struct stat left {};
  struct stat right {};
  return ::stat(a.c_str(), &left) == 0 && ::stat(b.c_str(), &right) == 0 &&
         left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

TEST(AppReinstallTest, AnInstallThatChangesTheProgramStartsTheInstalledOneInTheAppsPlace) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_APP_REINSTALL_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  const fs::path folder = testing::prepareAppSandbox("app-reinstall");
  ASSERT_FALSE(folder.empty());
  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing::PrivateSessionBus bus;
  const std::string installed = testing::kInstalledAppProgram;
  ASSERT_TRUE(testing::installOnFreshFolder(QM_APP_PATH, installed));

  std::atomic<pid_t> appPid{0};
  std::atomic<int> refused{0};
  std::atomic<int> servedSinceRefused{0};
  fs::create_directories("/var/run");
  testing::FakeControlSocket daemon(
      "/var/run/com.corvanta.daemon.sock",
      [&](const std::string &request) -> std::optional<std::string> {
        if (request.find("\"get_status\"") == std::string::npos) {
          return R"({"ok":true})";
        }
        // The stand-in judges the app's running file as the daemon does;
        // until the test knows the app's process it does not answer.
        if (appPid == 0) {
          return std::nullopt;
        }
        if (!sameFile("/proc/" + std::to_string(appPid.load()) + "/exe", installed)) {
          ++refused;
          return R"({"error":"unauthorized"})";
        }
        if (refused > 0) {
          ++servedSinceRefused;
        }
        return R"({"should_block":true,"energy":12.5})";
      });
  ASSERT_TRUE(daemon.listening());

  const fs::path logPath = folder / "app.log";
  const auto log = [&] { return testing::readText(logPath).value_or(""); };
  testing::ChildProcess app({installed}, testing::appWindowEnvironment(), logPath);
  appPid = app.pid();
  ASSERT_TRUE(testing::waitFor(60, [&] { return daemon.requests().size() >= 2; })) << log();
  EXPECT_EQ(refused, 0) << log();

  // Another build installed over the running app, as a package upgrade does.
  const std::string next = installed + ".new";
  fs::copy_file(installed, next);
  std::ofstream(next, std::ios::app) << "another build";
  fs::rename(next, installed);

  // Refused, it starts the installed program in this same process and is
  // served again.
  ASSERT_TRUE(testing::waitFor(30, [&] { return servedSinceRefused > 0; }))
      << "refused " << refused << " times\n"
      << log();
  EXPECT_TRUE(sameFile("/proc/" + std::to_string(app.pid()) + "/exe", installed));
  EXPECT_NE(log().find("[Launch] another program was installed at " + installed), std::string::npos)
      << log();
}

// The same with the daemon itself: it refuses the app's file once another
// build is installed and serves the program the app starts in its place.
TEST(AppReinstallTest, TheDaemonServesTheProgramTheAppStartsInItsPlace) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_APP_REINSTALL_DAEMON_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  const fs::path folder = testing::prepareAppSandbox("app-reinstall-daemon");
  ASSERT_FALSE(folder.empty());
  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing::PrivateSessionBus bus;
  // Where the daemon's development run knows the app.
  const std::string installed = "/Applications/CorvantaDev.app/Contents/MacOS/quillmarch-app";
  fs::create_directories(fs::path(installed).parent_path());
  fs::copy_file(QM_APP_PATH, installed);
  fs::permissions(installed, fs::perms(0755));
  fakes::FakeBackend backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  const fs::path daemonLog = "/var/log/quillmarch-daemon.dev.log";
  const auto daemonLogHas = [&](const std::string &text) {
    return testing::readText(daemonLog).value_or("").find(text) != std::string::npos;
  };
  const std::string socket = "/var/run/com.corvanta.daemon.dev.sock";
  ASSERT_TRUE(testing::waitFor(20, [&] { return daemonLogHas("Listening on " + socket); }));
  // The app dials the production socket; the daemon here runs as dev.
  fs::create_symlink(socket, "/var/run/com.corvanta.daemon.sock");

  const fs::path logPath = folder / "app.log";
  const auto log = [&] { return testing::readText(logPath).value_or(""); };
  const fs::path shared = AppGroupContainer::forHome("/root") + "/block_state.json";
  testing::ChildProcess app({installed}, testing::appWindowEnvironment(), logPath);
  ASSERT_TRUE(testing::waitFor(60, [&] { return fs::exists(shared); })) << log();

  const std::string next = installed + ".new";
  fs::copy_file(installed, next);
  std::ofstream(next, std::ios::app) << "another build";
  fs::rename(next, installed);
  ASSERT_TRUE(testing::waitFor(30, [&] { return daemonLogHas("Refused verb 'get_status'"); }))
      << testing::readText(daemonLog).value_or("");
  fs::remove(shared);

  // Only a served status writes the shared block state again.
  ASSERT_TRUE(testing::waitFor(30, [&] { return fs::exists(shared); })) << log();
  EXPECT_TRUE(sameFile("/proc/" + std::to_string(app.pid()) + "/exe", installed));
}

} // namespace
} // namespace qm
