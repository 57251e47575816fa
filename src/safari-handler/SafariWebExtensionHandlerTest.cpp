/*
 * Drives the handler over real pipes, with a fake clock and a temporary container and applications
 * folder. Fixture::ask sends one request through serve and returns the parsed reply, while share
 * and installApp prepare the state or the app that the request will meet. The tests cover lease
 * gating, which app locations may be opened, a reader that never drains its pipe, and finding the
 * bundle from the executable. Each ask builds a new handler, so what passes between requests lies
 * in the fixture's folders and clocks.
 */
#include "safari-handler/SafariWebExtensionHandler.h"

#include "base/files/Descriptor.h"
#include "base/files/PathInfo.h"
#include "extension-support/NativeMessaging.h"
#include "extension-support/SharedBlockState.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/linux/DetachedAppLauncher.h"
#include "platform/linux/LinuxBundleInfo.h"
#include "support/SandboxedTest.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t second = 1'000'000'000ULL;

// Requests go through the framing both ways, as the extension sends them.
struct Fixture {
  testing::TempDir dir;
  std::string container = dir / "container";
  // The temporary folder's path is made canonical first, so that links in it do not affect where
  // an app counts as installed.
  std::string applications = files::canonicalPath(dir.path().string()) + "/Applications";
  std::shared_ptr<platform::FakeClocks> clocks = std::make_shared<platform::FakeClocks>();
  DaemonLeaseClock::Source leaseClock{clocks};
  platform::LinuxBundleInfo bundles;
  // mutable because ask() is const but Env takes a non-const launcher. It is built from bundles,
  // which must therefore be declared before it.
  mutable platform::DetachedAppLauncher launcher{bundles};

  Fixture() {
    fs::create_directories(container);
    clocks->setBootSessionId("boot-1");
    // The clock stands at 100 s throughout: a lease until 130 s is live and one until 99 s has run
    // out.
    clocks->setUptimeNs(100 * second);
  }

  json::Json ask(const std::string &appex, const std::string &body) const {
    SafariWebExtensionHandler handler(
        {container, appex, applications, &leaseClock, &bundles, &launcher});
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    files::Descriptor inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
    const std::string frame = NativeMessaging::frame(body);
    // The whole request is written before serve starts, on the same thread, so a body must be
    // small enough to fit in the pipe.
    EXPECT_EQ(::write(inWrite.get(), frame.data(), frame.size()),
              static_cast<ssize_t>(frame.size()));
    // Gives serve its end of input. With the write end still open, its second readFrame would wait
    // forever.
    inWrite.reset();
    handler.serve(inRead.get(), outWrite.get());
    inRead.reset();
    // With the last write end closed, the second readFrame below meets the end of the pipe instead
    // of blocking.
    outWrite.reset();
    const auto reply = NativeMessaging::readFrame(outRead.get());
    // Exactly one reply per request.
    EXPECT_EQ(NativeMessaging::readFrame(outRead.get()), std::nullopt);
    outRead.reset();
    // A missing or unparsable reply becomes JSON null, which fails the callers' comparisons rather
    // than ending the test run.
    return reply ? json::parse(*reply).value_or(json::Json()) : json::Json();
  }

  // `boot` and `until` together form the lease; leaving both out shares a state with no lease.
  void share(bool shouldBlock, std::optional<std::string> reason, std::optional<std::string> boot,
             std::optional<std::uint64_t> until) const {
    SharedBlockState state;
    state.shouldBlock = shouldBlock;
    state.blockedDomains = {"a.com"};
    state.blockReason = std::move(reason);
    state.leaseBootSessionUUID = std::move(boot);
    state.leaseUntilUptimeNs = until;
    SharedBlockState::write(state, container);
  }

  // An app folder whose program writes `marker` when started.
  std::string installApp(const std::string &folder, const std::string &marker) const {
    const std::string app = folder + "/Quillmarch.app";
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(app + "/Contents/PlugIns/Safari.appex/Contents/MacOS");
    // The identifier and executable name are what make this folder readable as the app; the script
    // below must keep the name given here.
    std::ofstream(app + "/Contents/Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
           R"(<key>CFBundleIdentifier</key><string>com.corvanta.QuillmarchMac</string>)"
           R"(<key>CFBundleExecutable</key><string>quillmarch</string></dict></plist>)";
    std::ofstream(app + "/Contents/MacOS/quillmarch")
        << "#!/bin/sh\necho opened > '" << marker << "'\n";
    fs::permissions(app + "/Contents/MacOS/quillmarch", fs::perms(0755));
    return app;
  }
};

TEST(SafariWebExtensionHandlerTest, StateRepliesFollowTheLease) {
  Fixture f;
  // This folder is never created: a state request does not look at the bundle path.
  const std::string appex = f.dir / "x.appex";
  const struct {
    const char *what;
    bool shouldBlock;
    std::optional<std::string> reason;
    std::optional<std::string> boot;
    std::optional<std::uint64_t> until;
    const char *reply;
  } cases[] = {
      {"live, no reason", true, std::nullopt, "boot-1", 130 * second,
       R"({"shouldBlock":true,"blockedDomains":["a.com"],"blockReason":null})"},
      {"live, reason", true, "focus", "boot-1", 130 * second,
       R"({"shouldBlock":true,"blockedDomains":["a.com"],"blockReason":"focus"})"},
      {"live, not blocking", false, "focus", "boot-1", 130 * second,
       R"({"shouldBlock":false,"blockedDomains":[],"blockReason":null})"},
      {"stale", true, "focus", "boot-1", 99 * second,
       R"({"shouldBlock":false,"blockedDomains":[],"blockReason":null})"},
      {"other boot", true, "focus", "boot-0", 130 * second,
       R"({"shouldBlock":false,"blockedDomains":[],"blockReason":null})"},
      {"no lease", true, "focus", std::nullopt, std::nullopt,
       R"({"shouldBlock":false,"blockedDomains":[],"blockReason":null})"},
  };
  // The cases share one container, so each share() replaces the state of the case before.
  for (const auto &c : cases) {
    f.share(c.shouldBlock, c.reason, c.boot, c.until);
    EXPECT_EQ(f.ask(appex, R"({"type":"state"})"), json::parse(c.reply).value()) << c.what;
  }
  // The last case left a state without a lease. A live block is shared again so that a true
  // shouldBlock proves the request was answered with the state.
  f.share(true, std::nullopt, "boot-1", 130 * second);
  // Wrong case, wrong type, not an object, not JSON and no type at all: none may count as
  // "open_app".
  for (const char *body : {R"({"type":"OPEN_APP"})", R"({"type":5})", "[]", "not json", "{}"}) {
    EXPECT_EQ(f.ask(appex, body)["shouldBlock"], true) << body;
  }
}

TEST(SafariWebExtensionHandlerTest, OpenAppStartsOnlyTheInstalledApp) {
  Fixture f;
  const std::string marker = f.dir / "opened";
  const std::string installed = f.installApp(f.applications, marker);
  const std::string appex = installed + "/Contents/PlugIns/Safari.appex";
  EXPECT_EQ(f.ask(appex, R"({"type":"open_app"})"), json::parse(R"({"ok":true})").value());
  // The app runs detached, so the reply can arrive before its script has written the marker.
  EXPECT_TRUE(testing::waitFor(10, [&] { return fs::exists(marker); }));

  // One folder deeper than the applications folder is already refused.
  const std::string nested = f.installApp(f.applications + "/Sub", marker);
  EXPECT_EQ(f.ask(nested + "/Contents/PlugIns/Safari.appex", R"({"type":"open_app"})")["ok"],
            false);
  const std::string outside = f.installApp(f.dir / "elsewhere", marker);
  // The link sits directly in the applications folder but leads outside it, so the place of the
  // link alone must not make the app eligible.
  fs::create_directory_symlink(outside, f.applications + "/Linked.app");
  EXPECT_EQ(f.ask(f.applications + "/Linked.app/Contents/PlugIns/Safari.appex",
                  R"({"type":"open_app"})")["ok"],
            false);
}

TEST(SafariWebExtensionHandlerTest, ABrowserThatStopsReadingDoesNotHoldTheHandler) {
  Fixture f;
  f.share(true, std::nullopt, "boot-1", 130 * second);
  // Far more replies than the output pipe holds, none of them ever read.
  const std::string requests = f.dir / "requests";
  {
    // A file needs no writer while the child runs. Each reply is about 70 bytes with its length
    // prefix, so 3000 come to some 210 kB.
    std::ofstream out(requests, std::ios::binary);
    for (int i = 0; i < 3000; ++i) {
      out << NativeMessaging::frame(R"({"type":"state"})");
    }
  }
  files::Descriptor input(::open(requests.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(input);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  files::Descriptor outRead(out[0]), outWrite(out[1]);
  // A small pipe fills after a few dozen replies, so the time measured is the
  // stall limit rather than how fast replies are made.
  ASSERT_GT(::fcntl(outWrite.get(), F_SETPIPE_SZ, 4096), 0);
  // In a child, so a handler that hangs can be ended by the test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits the read end too, so the pipe keeps a reader and fills up instead of
    // breaking.
    SafariWebExtensionHandler handler(
        {f.container, f.dir / "x.appex", f.applications, &f.leaseClock, &f.bundles, &f.launcher});
    // Only a serve that returns lets the child reach _exit, which skips destructors and so leaves
    // the fixture's folders to the parent.
    handler.serve(input.get(), outWrite.get());
    ::_exit(0);
  }
  input.reset();
  outWrite.reset();
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs, so the condition holds only once it is
  // reaped. Otherwise it is killed and reaped below, leaving no process behind.
  const bool exited =
      testing::waitFor(3, [&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  outRead.reset();
  EXPECT_TRUE(exited) << "the handler still ran 3 s after its input closed";
}

TEST(SafariWebExtensionHandlerTest, TheExtensionBundleIsFoundFromItsExecutable) {
  testing::TempDir dir;
  fs::create_directories(dir / "Q.app/Contents/PlugIns/S.appex/Contents/MacOS");
  // The handler file itself does not exist; the lookup works from its path.
  EXPECT_EQ(SafariWebExtensionHandler::extensionBundleOf(
                dir / "Q.app/Contents/PlugIns/S.appex/Contents/MacOS/handler"),
            files::canonicalPath(dir / "Q.app/Contents/PlugIns/S.appex"));
  // Here the parent is the temporary folder, not "MacOS", so there is no bundle to name.
  EXPECT_EQ(SafariWebExtensionHandler::extensionBundleOf(dir / "handler"), std::nullopt);
}

} // namespace
} // namespace qm
