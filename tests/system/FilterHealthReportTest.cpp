// The app's filter-health report against the real daemon in the sandbox: an
// installed app's reports are accepted in order, and a repeated one is older.

#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char *innerVariable = "QM_FILTER_REPORT_TEST_INNER";
const std::string socketPath = "/var/run/com.corvanta.daemon.dev.sock";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";
// The app's install path, and the native host's: a team program that is not
// the app.
const fs::path installedApp = "/usr/bin/quillmarch-app";
const fs::path installedHost = "/usr/libexec/quillmarch/quillmarch-native-host";

// The sandbox shares the host's /usr: an overlay whose upper layer is on the
// sandbox's /run tmpfs takes the installed copies, so the host's folders are
// never written.
bool writableOverlay(const fs::path &folder) {
  const fs::path layer = "/run/qm-overlay" / folder.relative_path();
  fs::create_directories(layer / "upper");
  fs::create_directories(layer / "work");
  const std::string options = "lowerdir=" + folder.string() +
                              ",upperdir=" + (layer / "upper").string() +
                              ",workdir=" + (layer / "work").string();
  return ::mount("qm-overlay", folder.c_str(), "overlay", 0, options.c_str()) == 0;
}

bool logHas(const std::string &text) {
  const auto log = testing::readText(logPath);
  return log && log->find(text) != std::string::npos;
}

TEST(FilterHealthReportTest, TheDaemonAcceptsTheAppsReportsInOrder) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(writableOverlay("/usr/bin"));
  ASSERT_TRUE(writableOverlay("/usr/libexec"));
  for (const fs::path &path : {installedApp, installedHost}) {
    fs::create_directories(path.parent_path());
    fs::copy_file(QM_FILTER_REPORT_PROBE_PATH, path);
    fs::permissions(path, fs::perms(0755));
  }

  fakes::FakeBackend backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(testing::waitFor(20, [] { return logHas("Listening on " + socketPath); }));

  // Another program of the system gets its status once the daemon has one,
  // but its report is dropped (and so cannot disturb the app's order).
  const auto fromHost = [] {
    return testing::runCommand({installedHost.string(), socketPath}).output;
  };
  EXPECT_TRUE(testing::waitFor(20, [&] {
    return fromHost() == "untrusted\nuntrusted\nuntrusted\n";
  })) << fromHost();
  EXPECT_EQ(testing::runCommand({installedApp.string(), socketPath}).output,
            "accepted\naccepted\nignored: older\n");
}

} // namespace
} // namespace qm
