/*
 * Runs registerHost against a throwaway home folder and checks the manifest count it returns, the
 * files it leaves on disk and the lines it logs. Tests that expect manifests first lay out browser
 * folders under the home, because those folders are what makes a browser count as present. The
 * host is a small shell script, so the last test can run the launcher that registration wrote and
 * watch it start the host or report the service gone.
 */
#include "app/setup/NativeMessagingPolicy.h"

#include "base/files/AtomicFile.h"
#include "base/json/Json.h"
#include "support/CommandRun.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using NativeMessagingPolicy::Mode;

// Relative to the home, without a leading slash. A browser counts as present when the parent of
// this folder exists; NativeMessagingHosts itself may still be missing.
const std::string kChrome = ".config/google-chrome/NativeMessagingHosts";
const std::string kChromium = ".config/chromium/NativeMessagingHosts";
const std::string kBrave = ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts";
const std::string kEdge = ".config/microsoft-edge/NativeMessagingHosts";
const std::string kManifest = "/com.corvanta.native_messaging.json";

// dir is declared first because the paths below are built from it. GoogleTest makes a new fixture
// object for each test, so lines starts out empty.
struct Registration : ::testing::Test {
  testing::TempDir dir;
  std::string home = dir / "home";
  std::string host = dir / "host";
  std::string unitFile = dir / "unit.service";
  std::vector<std::string> lines;

  void SetUp() override {
    fs::create_directories(home);
    // The host echoes its first argument, which lets the launcher test see that the argument got
    // through. The stream is a temporary and closes at the end of this statement, before the mode
    // is set.
    std::ofstream(host) << "#!/bin/sh\necho \"host ran with $1\"\n";
    ::chmod(host.c_str(), 0755);
  }

  // A baseline that may register; the refusal cases each change a copy. The log callback captures
  // this fixture, so the result must not outlive it.
  NativeMessagingPolicy::Inputs inputs() {
    NativeMessagingPolicy::Inputs in;
    in.home = home;
    in.app.resolvedBundlePath = "/Applications/Quillmarch.app";
    in.app.resolvedSystemApplicationsPath = "/Applications";
    in.app.volumeIsReadOnly = false;
    in.app.bundleChainRootOnly = true;
    in.hostPath = host;
    // Just a path at this point: SetUp doesn't create the file, so to the launcher the service is
    // missing until a test writes it.
    in.servicePath = unitFile;
    // With the default of 30 the launcher would hold its pipe open for that many seconds once the
    // service is gone, and the test would wait for it.
    in.dwellSeconds = 0;
    in.log = [this](std::string_view line) { lines.emplace_back(line); };
    return in;
  }
  std::string launcher() const {
    return home + "/Library/Application Support/Corvanta/native-host.sh";
  }
  bool hasManifest(const std::string &folder) const {
    return fs::exists(home + "/" + folder + kManifest);
  }
};

TEST_F(Registration, ManifestsAreCreatedOnlyForPresentBrowsersOnceTheServiceIsThere) {
  // Only the browsers' own folders are made, so registration has to add NativeMessagingHosts by
  // itself.
  fs::create_directories(home + "/.config/google-chrome");
  fs::create_directories(home + "/.config/BraveSoftware/Brave-Browser");

  EXPECT_EQ(NativeMessagingPolicy::registerHost(Mode::launch(false), inputs()), 0);
  EXPECT_TRUE(fs::exists(launcher()));
  // Masking with perms::all keeps the nine rwx bits and drops the set-id and sticky bits before
  // the comparison with 0755.
  EXPECT_EQ(fs::status(launcher()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(hasManifest(kChrome));
  EXPECT_EQ(lines.back(), "[NativeMessaging] launch(daemonInstalled: false): no manifest to "
                          "refresh (the browsers get theirs once the blocking service is "
                          "installed)");

  EXPECT_EQ(NativeMessagingPolicy::registerHost(Mode::launch(true), inputs()), 2);
  EXPECT_TRUE(hasManifest(kChrome));
  EXPECT_TRUE(hasManifest(kBrave));
  EXPECT_FALSE(hasManifest(kChromium));
  EXPECT_FALSE(fs::exists(home + "/.config/chromium"));
  EXPECT_EQ(lines.back(), "[NativeMessaging] launch(daemonInstalled: true): wrote 2 manifest(s)");
  // A rewrite counts like a first write: both manifests already exist and the answer is still 2.
  EXPECT_EQ(NativeMessagingPolicy::registerHost(Mode::tap(), inputs()), 2);
  EXPECT_EQ(lines.back(), "[NativeMessaging] tap: wrote 2 manifest(s)");
}

TEST_F(Registration, WithoutABrowserItSaysThereWasNothingToWrite) {
  EXPECT_EQ(NativeMessagingPolicy::registerHost(Mode::launch(true), inputs()), 0);
  EXPECT_EQ(lines.back(), "[NativeMessaging] launch(daemonInstalled: true): no supported browser "
                          "set up for this user: no manifest to write");
}

TEST_F(Registration, EveryBrowsersManifestReadsBackAsTheHostsJson) {
  for (const auto &folder : {kChrome, kChromium, kBrave, kEdge}) {
    fs::create_directories(fs::path(home + "/" + folder).parent_path());
  }
  ASSERT_EQ(NativeMessagingPolicy::registerHost(Mode::tap(), inputs()), 4);
  for (const auto &folder : {kChrome, kChromium, kBrave, kEdge}) {
    const auto text = files::readFile(home + "/" + folder + kManifest, 65536, files::Links::refuse);
    ASSERT_TRUE(text) << folder;
    const auto manifest = json::parse(*text);
    ASSERT_TRUE(manifest) << folder;
    // The strings are spelled out instead of taken from kHostName and kAllowedOrigin, so a changed
    // constant fails here.
    const json::Json expected = {
        {"name", "com.corvanta.native_messaging"},
        {"description", "Corvanta block list provider"},
        {"path", launcher()},
        {"type", "stdio"},
        {"allowed_origins", {"chrome-extension://bdfhjlnpacegikmobdfhjlnpacegikmo/"}},
    };
    EXPECT_EQ(*manifest, expected) << folder;
    // The path is the launcher's, written as is, never the host's.
    EXPECT_NE(text->find("\"path\": \"" + launcher() + "\""), std::string::npos);
  }
}

TEST_F(Registration, AnExistingManifestIsRefreshedEvenBeforeTheServiceIsInstalled) {
  fs::create_directories(home + "/" + kEdge);
  // Not JSON, so the parse below can succeed only if the file was rewritten.
  std::ofstream(home + "/" + kEdge + kManifest) << "stale";
  EXPECT_EQ(NativeMessagingPolicy::registerHost(Mode::launch(false), inputs()), 1);
  const auto text = files::readFile(home + "/" + kEdge + kManifest, 65536, files::Links::refuse);
  ASSERT_TRUE(text);
  EXPECT_TRUE(json::parse(*text));
}

// Chrome comes before Edge in the browser order, so a count of 1 with Edge's manifest present
// shows that registration went on after the failure.
TEST_F(Registration, AFailedWriteIsNotCountedAndTheOtherBrowsersStillGetTheirs) {
  fs::create_directories(home + "/.config/google-chrome");
  // Chrome's native-messaging folder cannot be made: a file holds its name.
  std::ofstream(home + "/" + kChrome) << "in the way";
  fs::create_directories(home + "/.config/microsoft-edge");
  EXPECT_EQ(NativeMessagingPolicy::registerHost(Mode::tap(), inputs()), 1);
  EXPECT_TRUE(hasManifest(kEdge));
  EXPECT_EQ(lines.back(), "[NativeMessaging] tap: wrote 1 manifest(s)");
}

TEST_F(Registration, SandboxedBrowsersAreSkippedAndLogged) {
  fs::create_directories(home + "/.var/app/com.google.Chrome/config/google-chrome");
  fs::create_directories(home + "/snap/chromium");
  EXPECT_EQ(NativeMessagingPolicy::registerHost(Mode::tap(), inputs()), 0);
  EXPECT_FALSE(fs::exists(home + "/.var/app/com.google.Chrome/config/google-chrome" +
                          "/NativeMessagingHosts"));
  std::vector<std::string> skipped;
  for (const auto &line : lines) {
    if (line.find("skipped the sandboxed") != std::string::npos) {
      skipped.push_back(line);
    }
  }
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0], "[NativeMessaging] skipped the sandboxed Chrome at " + home +
                            "/.var/app/com.google.Chrome: it cannot start a host outside its "
                            "sandbox");
}

TEST_F(Registration, AnIneligibleAppOrHostWritesNothing) {
  const std::string linkedHost = dir / "linked-host";
  // The link leads to the valid executable host, so being a link is the sole reason to refuse it.
  fs::create_symlink(host, linkedHost);
  const std::string plainFile = dir / "not-executable";
  std::ofstream(plainFile) << "x";
  const struct {
    const char *name;
    std::function<void(NativeMessagingPolicy::Inputs &)> change;
  } cases[] = {
      {"personal Applications folder",
       [this](auto &in) {
         in.app.resolvedBundlePath = home + "/Applications/Quillmarch.app";
         in.app.resolvedUserApplicationsPath = home + "/Applications";
       }},
      {"disk image", [](auto &in) { in.app.resolvedBundlePath = "/media/dmg/Quillmarch.app"; }},
      {"folders others can change", [](auto &in) { in.app.bundleChainRootOnly = false; }},
      {"host through a link", [&](auto &in) { in.hostPath = linkedHost; }},
      {"host not executable", [&](auto &in) { in.hostPath = plainFile; }},
      {"host missing", [&](auto &in) { in.hostPath = dir / "missing"; }},
  };
  // With Chrome present and tap mode, an eligible app would get a manifest, so its absence in each
  // case comes from the refusal.
  fs::create_directories(home + "/.config/google-chrome");
  for (const auto &c : cases) {
    lines.clear();
    auto in = inputs();
    c.change(in);
    EXPECT_EQ(NativeMessagingPolicy::registerHost(Mode::tap(), in), 0) << c.name;
    EXPECT_FALSE(fs::exists(launcher())) << c.name;
    EXPECT_FALSE(hasManifest(kChrome)) << c.name;
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  "[NativeMessaging] refused registration from an ineligible app bundle"})
        << c.name;
  }
}

TEST_F(Registration, TheLauncherRunsTheHostUnderShWhileTheServiceIsInstalled) {
  ASSERT_EQ(NativeMessagingPolicy::registerHost(Mode::launch(false), inputs()), 0);
  // Written after registration: the launcher looks for the service file when it runs, so the same
  // script serves both halves of this test.
  std::ofstream(unitFile) << "[Unit]\n";
  auto ran = testing::runCommand({"/bin/sh", launcher(), "chrome-extension://x/"});
  EXPECT_EQ(ran.exitStatus, 0);
  EXPECT_EQ(ran.output, "host ran with chrome-extension://x/\n");

  fs::remove(unitFile);
  ran = testing::runCommand({"/bin/sh", launcher()});
  EXPECT_EQ(ran.exitStatus, 0);
  // Four length bytes, then the frame that tells the extension the service is gone.
  ASSERT_GT(ran.output.size(), 4u);
  // The size check above makes sure that something follows the prefix; substr(4) would throw on
  // output shorter than four bytes.
  const auto frame = json::parse(ran.output.substr(4));
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["daemonUnavailable"], true);
}

} // namespace
} // namespace qm
