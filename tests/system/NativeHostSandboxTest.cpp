// The real native host against the real daemon inside the sandbox: installed
// at its path it passes the daemon's native-host tier; the same program
// anywhere else is refused.

#include "support/FakeBackend.h"
#include "support/HostPipes.h"
#include "support/SandboxedTest.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/mount.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char *innerVariable = "QM_NATIVE_HOST_SANDBOX_TEST_INNER";
const fs::path installFolder = "/usr/libexec/quillmarch";
const fs::path installedHost = installFolder / "quillmarch-native-host";

TEST(NativeHostSandboxTest, TheInstalledHostIsServedAndACopyElsewhereIsRefused) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installAsNativeHost(QM_NATIVE_HOST_PATH, installedHost));
  const fs::path elsewhere = "/var/run/qm-elsewhere/quillmarch-native-host";
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file(QM_NATIVE_HOST_PATH, elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));

  fakes::FakeBackend backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  const std::string devSocket = "/var/run/com.corvanta.daemon.dev.sock";
  ASSERT_TRUE(testing::waitFor(20, [&] { return fs::exists(devSocket); }));
  // The host always dials the production socket; the daemon here runs as dev.
  fs::create_symlink(devSocket, "/var/run/com.corvanta.daemon.sock");

  {
    testing::HostPipes host({installedHost.string()});
    const auto state = host.nextFrame(10);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->contains("type"));
    EXPECT_EQ((*state)["daemonUnavailable"], false);
    const auto setup = host.nextOfType("setup", 10);
    ASSERT_TRUE(setup);
    EXPECT_EQ((*setup)["setup"]["daemonReachable"], true) << setup->dump();
    EXPECT_EQ((*setup)["setup"]["daemonPeerDenied"], false);
    host.closeInput();
    EXPECT_EQ(host.exitWithin(5), 0);
  }
  {
    testing::HostPipes host({elsewhere.string()});
    ASSERT_TRUE(host.nextFrame(10));
    std::optional<json::Json> setup;
    for (int i = 0; i < 3; ++i) {
      setup = host.nextOfType("setup", 10);
      ASSERT_TRUE(setup);
      EXPECT_EQ((*setup)["setup"]["daemonReachable"], false);
    }
    EXPECT_EQ((*setup)["setup"]["daemonPeerDenied"], true);
  }
}

} // namespace
} // namespace qm
