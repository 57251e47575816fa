/*
 * Runs the helper's verbs against a temporary tree, a fake service manager and a fake clock, then
 * checks the exit status, the lines said, the files left behind and the service calls made. Since
 * the payload is refused in this tree, kPayloadRefused from an install means that it got past the
 * lock, the removal guard and the hand-over. Most tests are tables whose loops clear the folders
 * and records they reuse, so one case does not leak into the next. The unit texts and the command
 * line are tested without the fixture.
 */
#include "admin-helper/AdminHelper.h"
#include "admin-helper/AdminHelperArguments.h"
#include "admin-helper/ServiceUnitText.h"

#include "base/files/FileLock.h"
#include "platform/fakes/FakeServiceControl.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using platform::AdminFlag;
using platform::AdminVerb;
using UnitState = platform::ServiceControl::UnitState;

const UnitState kStopped{"loaded", "disabled", "inactive"};
const UnitState kRunning{"loaded", "enabled", "active"};

// The helper over a temporary tree. The tree sits below /tmp, which others
// can write, so every payload is refused here: the trusted install itself is
// shown in the sandbox system test.
class AdminHelperTest : public ::testing::Test {
protected:
  // mkdtemp replaces the X's inside root itself, so the paths can be built only after it. Unit
  // names and legacy names keep their defaults. Only the payload folder is created; a test that
  // needs support, tools or units makes them itself or through plant.
  void SetUp() override {
    root = ::testing::TempDir() + "admin-helper-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    paths.stateDirectory = root + "/support/Quillmarch";
    paths.programDirectory = root + "/tools";
    paths.installedProgram = root + "/tools/com.corvanta.daemon";
    paths.daemonPayload = root + "/payload/quillmarch-daemon";
    paths.filterProgram = root + "/payload/sievelark";
    paths.unitDirectory = root + "/units";
    fs::create_directories(root + "/payload");
    std::ofstream(paths.daemonPayload) << "new daemon";
    std::ofstream(paths.filterProgram) << "filter";
    // Unless a test sets another answer, whatever unit is asked about counts as stopped.
    services.answer = [](const std::string &) { return kStopped; };
  }
  void TearDown() override { fs::remove_all(root); }

  // Each call builds a new helper with its own copy of paths, but the service fake, the said lines
  // and the clock belong to the fixture and carry over between calls. Time moves only when the
  // helper sleeps, so the one-second lock timeout passes without real waiting. The fixed wall time
  // and pid make the second hand-over name predictable.
  AdminHelper helper() {
    return AdminHelper(AdminHelper::Env{
        services, paths, [this](std::string_view line) { said.emplace_back(line); },
        [this] { return clock; }, [this](double seconds) { clock += seconds; },
        [] { return 1700000000LL; }, 4242, 1.0});
  }
  void plant(const std::string &path, const std::string &text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

  std::string root;
  AdminHelperPaths paths;
  platform::FakeServiceControl services;
  std::vector<std::string> said;
  double clock = 0;
};

TEST_F(AdminHelperTest, ABusyRemovalLockEndsTheInstallWith75AndChangesNothing) {
  // The lock file lies beside the state directory, and SetUp does not create their common parent.
  fs::create_directories(root + "/support");
  // The lock stays held until the end of the test, so the helper's attempts to take it cannot
  // succeed.
  auto held = files::FileLock::acquire(paths.lockPath());
  ASSERT_TRUE(held);
  plant(paths.markerPath());
  EXPECT_EQ(helper().installDaemon({}), 75);
  EXPECT_EQ(said, std::vector<std::string>{AdminHelper::kStillRemoving});
  EXPECT_TRUE(fs::exists(paths.markerPath()));
  EXPECT_TRUE(services.installCalls.empty());
  // Shows that the helper waited out its timeout on the fake clock instead of giving up at the
  // first refusal.
  EXPECT_GE(clock, 1.0);
}

// What root may have planted at the removal lock before the first install
// (a link, a FIFO, a folder) holds no removal: the install goes on past
// it, on a lock file of its own, and never says a removal is running.
TEST_F(AdminHelperTest, WhatWasPlantedAtTheRemovalLockIsNoRemovalStillRunning) {
  const std::string lockPath = paths.lockPath();
  const struct {
    const char *name;
    std::function<void()> plant;
  } cases[] = {
      {"a link", [&] { fs::create_symlink(root + "/elsewhere", lockPath); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(lockPath); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(lockPath).parent_path());
    c.plant();
    said.clear();
    EXPECT_NE(helper().installDaemon({}), AdminHelper::kLockBusy);
    EXPECT_EQ(std::find(said.begin(), said.end(), AdminHelper::kStillRemoving), said.end());
    // symlink_status looks at the name itself, so a link to a regular file would not pass: what
    // was planted must have been replaced by a real lock file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockPath))) << lockPath;
    // The link's target must not come into being, which would mean the lock had been opened
    // through the link.
    EXPECT_FALSE(fs::exists(root + "/elsewhere"));
    // The install leaves its own lock file here, and the next case could not plant anything over
    // it.
    fs::remove_all(lockPath);
  }
}

// The flags tell what the app saw earlier; markerNow and programNow are what the helper finds. A
// marker seen as absent that now exists gives 77, and so does a program seen as present that is
// now gone. In the third case nothing has changed, so the guard lets the install go on to the
// payload check, which gives 65.
TEST_F(AdminHelperTest, TheRemovalGuardEndsTheInstallWith77) {
  const struct {
    const char *name;
    std::vector<AdminFlag> flags;
    bool markerNow;
    bool programNow;
    int status;
  } cases[] = {
      {"marker appeared", {AdminFlag::markerWasAbsent}, true, false, 77},
      {"program vanished",
       {AdminFlag::markerWasAbsent, AdminFlag::programWasPresent},
       false,
       false,
       77},
      {"program still there",
       {AdminFlag::markerWasAbsent, AdminFlag::programWasPresent},
       false,
       true,
       AdminHelper::kPayloadRefused},
  };
  for (const auto &c : cases) {
    fs::remove_all(root + "/support");
    fs::remove_all(root + "/tools");
    said.clear();
    if (c.markerNow) {
      plant(paths.markerPath(), "{}");
    }
    if (c.programNow) {
      plant(paths.installedProgram, "old daemon");
    }
    EXPECT_EQ(helper().installDaemon(c.flags), c.status) << c.name;
    if (c.status == 77) {
      EXPECT_EQ(said, std::vector<std::string>{AdminHelper::kRemovalBeganText}) << c.name;
      // A guarded stop leaves the marker as it was, neither removing nor creating one.
      EXPECT_EQ(c.markerNow, fs::exists(paths.markerPath())) << c.name;
    }
  }
}

TEST_F(AdminHelperTest, ACommittedMarkerIsHandedOverUnderTheFirstFreeName) {
  const std::string handover = paths.stateDirectory + "/removal-handover.json";
  // The fallback name is made of the wall seconds and the pid that helper() supplies, 1700000000
  // and 4242.
  const std::string second = paths.stateDirectory + "/removal-handover.1700000000.4242.json";
  const struct {
    const char *name;
    bool markerIsLink;
    bool handoverTaken;
    std::string expectedHome;
  } cases[] = {
      {"first hand-over", false, false, handover},
      {"name taken", false, true, second},
      {"a linked marker stays", true, false, ""},
  };
  for (const auto &c : cases) {
    fs::remove_all(root + "/support");
    services.installCalls.clear();
    plant(paths.stateDirectory + "/removal-requested");
    if (c.markerIsLink) {
      plant(root + "/elsewhere", "marker");
      fs::create_symlink(root + "/elsewhere", paths.markerPath());
    } else {
      plant(paths.markerPath(), "marker");
    }
    if (c.handoverTaken) {
      // The link points nowhere, so a check that follows links would find the name free. The
      // helper has to treat the link itself as taking the name and move on to the second one.
      fs::create_symlink(root + "/nowhere", handover);
    }
    // The payload is refused after the hand-over, so the install stops there.
    EXPECT_EQ(helper().installDaemon({}), AdminHelper::kPayloadRefused) << c.name;
    // The request file goes in all three cases, even where the linked marker is left in place.
    EXPECT_FALSE(fs::exists(paths.stateDirectory + "/removal-requested")) << c.name;
    if (c.expectedHome.empty()) {
      EXPECT_TRUE(fs::is_symlink(paths.markerPath())) << c.name;
      EXPECT_TRUE(services.installCalls.empty()) << c.name;
    } else {
      // Asking through symlink_status also catches a dangling link left at the marker's name.
      EXPECT_FALSE(fs::exists(fs::symlink_status(paths.markerPath()))) << c.name;
      std::ifstream moved(c.expectedHome);
      std::string text;
      moved >> text;
      EXPECT_EQ(text, "marker") << c.name;
      // Exactly one service call is expected: the daemon is disabled and stopped for the
      // hand-over, and nothing is enabled afterwards because the payload is refused.
      EXPECT_EQ(services.installCalls,
                std::vector<std::string>{"disable --now com.corvanta.daemon.service"})
          << c.name;
    }
  }
}

// The marker may be handed over only once the daemon has stopped. Here the manager reports it
// running at every check, so the install ends before the marker is moved.
TEST_F(AdminHelperTest, ADaemonThatWillNotStopKeepsTheMarkerAndEndsWith1) {
  services.answer = [](const std::string &) { return kRunning; };
  plant(paths.markerPath(), "marker");
  EXPECT_EQ(helper().installDaemon({}), AdminHelper::kDidNotStop);
  EXPECT_EQ(said, std::vector<std::string>{AdminHelper::kDidNotStopText});
  EXPECT_TRUE(fs::exists(paths.markerPath()));
  // One status query for each of kStopChecks; at 0.1 seconds apart that is about ten seconds,
  // spent on the fake clock.
  EXPECT_EQ(services.units.size(), 100u);
}

// One old name has only a unit file and another only a program. Both files must go, but only the
// name with a unit file leads to a service call.
TEST_F(AdminHelperTest, LegacyServicesAreStoppedAndTheirFilesRemoved) {
  plant(paths.unitPath("com.quillmarch.daemon.service"));
  plant(paths.programDirectory + "/com.quillmarch.helper");
  // The status is not checked, because the payload is refused here anyway; the cleanup must have
  // happened by then.
  helper().installDaemon({AdminFlag::markerWasAbsent});
  EXPECT_FALSE(fs::exists(paths.unitPath("com.quillmarch.daemon.service")));
  EXPECT_FALSE(fs::exists(paths.programDirectory + "/com.quillmarch.helper"));
  EXPECT_EQ(services.installCalls,
            std::vector<std::string>{"disable --now com.quillmarch.daemon.service"});
}

// The refusal has to come before anything is written or started, so neither a unit file nor a
// service call may be left.
TEST_F(AdminHelperTest, AnUntrustedFilterProgramIsNeverActivated) {
  EXPECT_EQ(helper().activateFilter(), AdminHelper::kPayloadRefused);
  EXPECT_FALSE(fs::exists(paths.unitPath(paths.filterUnit)));
  EXPECT_TRUE(services.installCalls.empty());
}

// Either trace of the daemon, its unit file or its program, is enough for 78, and then nothing is
// touched. Without both, the filter is disabled, its unit file deleted and the manager reloaded.
// Success still depends on the manager's answer afterwards: "not-found" gives 0, while "loaded"
// gives 69 although the file is already gone.
TEST_F(AdminHelperTest, TheFilterIsRemovedOnlyWithoutTheDaemonAndOnlyOnceTheManagerForgotIt) {
  const struct {
    const char *name;
    bool daemonUnit;
    bool daemonProgram;
    UnitState afterwards;
    int status;
  } cases[] = {
      {"daemon unit present", true, false, {"not-found", "", "inactive"}, 78},
      {"daemon program present", false, true, {"not-found", "", "inactive"}, 78},
      {"removed", false, false, {"not-found", "", "inactive"}, 0},
      {"still known", false, false, {"loaded", "disabled", "inactive"}, 69},
  };
  for (const auto &c : cases) {
    fs::remove_all(root + "/units");
    fs::remove_all(root + "/tools");
    services.installCalls.clear();
    plant(paths.unitPath(paths.filterUnit));
    if (c.daemonUnit) {
      plant(paths.unitPath(paths.daemonUnit));
    }
    if (c.daemonProgram) {
      plant(paths.installedProgram);
    }
    // The answer refers to the current case, so it is valid only within this pass of the loop and
    // is replaced in the next.
    services.answer = [&](const std::string &) { return c.afterwards; };
    EXPECT_EQ(helper().removeFilter(), c.status) << c.name;
    // The unit file survives only the 78 cases; with 69 it has been deleted as well.
    EXPECT_EQ(fs::exists(paths.unitPath(paths.filterUnit)), c.status == 78) << c.name;
    if (c.status == 78) {
      EXPECT_TRUE(services.installCalls.empty()) << c.name;
    } else {
      EXPECT_EQ(services.installCalls,
                (std::vector<std::string>{
                    "disable --now com.corvanta.QuillmarchMac.Sievelark.service", "daemon-reload"}))
          << c.name;
    }
  }
}

TEST(ServiceUnitTextTest, TheFilterUnitIsTheShippedOneWithoutItsComments) {
  // If the shipped unit cannot be opened, expected stays empty and the comparison fails, so a
  // wrong path does not pass unnoticed.
  std::ifstream shipped(QM_SHIPPED_FILTER_UNIT);
  std::string expected;
  for (std::string line; std::getline(shipped, line);) {
    // Only lines with # in the first column are dropped. Blank lines stay, so the spacing between
    // sections has to match too.
    if (!line.starts_with("#")) {
      expected += line + "\n";
    }
  }
  EXPECT_EQ(ServiceUnitText::contentFilter("/usr/libexec/quillmarch/sievelark"), expected);
}

// A shortage that lasts past systemd's default start limit (five starts in
// ten seconds) must not leave either program stopped for good, and a user's
// memory hog must not make the out-of-memory killer choose them.
TEST(ServiceUnitTextTest, BothUnitsAreRestartedWithoutLimitAndKilledLastUnderMemoryPressure) {
  const struct {
    const char *name;
    std::string text;
  } units[] = {
      {"daemon", ServiceUnitText::daemon("/Library/PrivilegedHelperTools/com.corvanta.daemon")},
      {"content filter", ServiceUnitText::contentFilter("/usr/libexec/quillmarch/sievelark")},
  };
  // Each setting in the section systemd reads it from.
  const struct {
    // The line breaks around each setting make it match as a whole line, so "OOMScoreAdjust=-9000"
    // would not pass for -900.
    const char *section;
    const char *line;
  } settings[] = {
      {"[Unit]\n", "\nStartLimitIntervalSec=0\n"},
      {"[Service]\n", "\nRestart=always\n"},
      {"[Service]\n", "\nOOMScoreAdjust=-900\n"},
  };
  for (const auto &unit : units) {
    for (const auto &setting : settings) {
      const auto section = unit.text.find(setting.section);
      // Has to end the test here: npos + 1 wraps round to 0, and the searches below would then run
      // over the wrong part of the text.
      ASSERT_NE(section, std::string::npos) << unit.name << unit.text;
      // The section ends where the next header starts a line. For a last section this is npos,
      // which is greater than any position found, so the comparison below still holds.
      const auto sectionEnd = unit.text.find("\n[", section + 1);
      const auto at = unit.text.find(setting.line, section);
      EXPECT_TRUE(at != std::string::npos && at < sectionEnd)
          << unit.name << " lacks " << setting.line << " in " << setting.section << unit.text;
    }
  }
}

// The results are compared with operator==, so the second case also shows that flags keep the
// order given. The refused lines cover an empty command line, a repeated flag, a flag on another
// verb, a path, a flag before the verb and a verb without its dashes.
TEST(AdminHelperArgumentsTest, AcceptsOnlyAVerbAndTheInstallsFlags) {
  using Args = AdminHelperArguments;
  const struct {
    std::vector<std::string> argv;
    std::optional<Args> parsed;
  } cases[] = {
      {{"--install-daemon"}, Args{AdminVerb::installDaemon, {}}},
      {{"--install-daemon", "--program-was-present", "--marker-was-absent"},
       Args{AdminVerb::installDaemon, {AdminFlag::programWasPresent, AdminFlag::markerWasAbsent}}},
      {{"--activate-filter"}, Args{AdminVerb::activateFilter, {}}},
      {{"--remove-filter"}, Args{AdminVerb::removeFilter, {}}},
      {{}, std::nullopt},
      {{"--install-daemon", "--marker-was-absent", "--marker-was-absent"}, std::nullopt},
      {{"--activate-filter", "--marker-was-absent"}, std::nullopt},
      {{"--install-daemon", "/tmp/evil"}, std::nullopt},
      {{"--marker-was-absent", "--install-daemon"}, std::nullopt},
      {{"install-daemon"}, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Args::parse(c.argv), c.parsed) << (c.argv.empty() ? "" : c.argv[0]);
  }
}

TEST(AdminHelperArgumentsTest, HelpAndVersionAnswerAloneAndWhatDoesNotParseIsAUsageError) {
  using Args = AdminHelperArguments;
  const struct {
    std::vector<std::string> argv;
    // Empty means that there is nothing to answer and the verb should run; textStart is then not
    // looked at.
    std::optional<int> exitStatus;
    std::string textStart;
  } cases[] = {
      {{"--install-daemon", "--marker-was-absent"}, std::nullopt, ""},
      {{"--help"}, 0, "quillmarch-admin-helper: "},
      {{"--version"}, 0, "quillmarch-admin-helper 1"},
      {{"--remove-filter", "--version"},
       cli::kUsageStatus,
       "quillmarch-admin-helper: --version takes no other argument\nusage: "},
      {{}, cli::kUsageStatus, "usage: quillmarch-admin-helper --install-daemon"},
      {{"--activate-filter", "--marker-was-absent"},
       cli::kUsageStatus,
       "usage: quillmarch-admin-helper --install-daemon"},
      {{"--install-daemon", "/tmp/evil"},
       cli::kUsageStatus,
       "quillmarch-admin-helper: unknown argument '/tmp/evil'"},
  };
  for (const auto &c : cases) {
    const auto answer = Args::answerFor(c.argv);
    const std::string label = c.argv.empty() ? "(none)" : c.argv[0];
    // Must stop on a mismatch, because the expected status is dereferenced below whenever there is
    // an answer.
    ASSERT_EQ(answer.has_value(), c.exitStatus.has_value()) << label;
    if (answer) {
      EXPECT_EQ(answer->exitStatus, *c.exitStatus) << label;
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(answer->text.rfind(c.textStart, 0), 0u) << answer->text;
    }
  }
}

TEST(ServiceUnitTextTest, TheDaemonsOutputGoesToTheJournal) {
  // systemd's default: standard output and error are the journal's stream.
  const std::string unit =
      ServiceUnitText::daemon("/Library/PrivilegedHelperTools/com.corvanta.daemon");
  // A missing key is fine, since the default then applies. If the key is there, its value must
  // begin with "journal": at is the line break before the key, so the value starts at + 1 +
  // key.size() characters in, and 7 is the length of "journal".
  for (const std::string key : {"StandardOutput=", "StandardError="}) {
    const auto at = unit.find("\n" + key);
    EXPECT_TRUE(at == std::string::npos || unit.compare(at + 1 + key.size(), 7, "journal") == 0)
        << unit;
  }
}

} // namespace
} // namespace qm
