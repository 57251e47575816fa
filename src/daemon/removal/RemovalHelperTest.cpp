/*
 * Runs the finisher against a complete dev installation in a temporary folder and checks what is
 * left on disk, what was logged and which service calls were made, in order. The context's
 * callbacks lead back into the same object, so a test changes one field, file or service reading
 * and then calls run or a single step. Time is simulated: the clock moves only when the code
 * sleeps. Tests with a table of cases build a fresh installation for each case, since a run uses
 * up the files it starts from.
 */
#include "daemon/removal/RemovalHelper.h"

#include "daemon/dns/FilterStateWriter.h"
#include "daemon/removal/RemovalMarker.h"
#include "daemon/removal/RemovalTestDir.h"
#include "platform/fakes/FakeCommandRunner.h"
#include "platform/fakes/FakeServiceControl.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using Reading = platform::ServiceControl::JobReading;

const std::string kProgram = "/Library/PrivilegedHelperTools/com.corvanta.daemon.dev";
const std::string kUnit = "com.corvanta.daemon.dev.service";
const std::string kResumeUnit = "com.corvanta.daemon.dev.finish-removal.service";
const std::string kStateDir = "/Library/Application Support/Quillmarch.dev";

// Only the phase and the flavour vary, because these decide whether a run has work: it goes ahead
// with "removing" and its own flavour, and answers "nothing to do" otherwise.
std::string markerText(const std::string &phase, const std::string &flavour = "dev") {
  return R"({"v":5,"flavour":")" + flavour + R"(","phase":")" + phase +
         R"(","actionIds":[1],"checkpoints":{},"acks":{}})";
}

// Looks at the entry itself and not at a link's target, so a dangling link still counts as left
// behind.
bool exists(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A dev installation under a temporary root, one user with app folders, a
// console user, and a service manager and notifier that record.
struct Installation {
  Installation() {
    home = dir.at("home/ada");
    fs::create_directories(home);
    dir.write("etc/systemd/system/" + kUnit, "[Service]\n");
    // The constants are absolute system paths; dropping the leading slash makes them relative to
    // the temporary folder that also serves as the context's root.
    dir.write(kProgram.substr(1), "program");
    dir.write(kStateDir.substr(1) + "/state.json", "{}");
    dir.write(kStateDir.substr(1) + "/lock_in_queue.json", "[]");
    dir.write(kStateDir.substr(1) + "/enrolled", "");
    // The marker lies beside the state directory and not in it, so emptying that directory does
    // not take away the record that a removal is under way.
    dir.write(kStateDir.substr(1) + ".removing", markerText("removing"));
    dir.write("var/log/quillmarch-daemon.dev.log", "log");
    dir.write("home/ada/.local/share/com.corvanta.QuillmarchMac.dev/data.json", "{}");
    dir.write("home/ada/.config/com.corvanta.QuillmarchMac.dev/defaults.json", "{}");

    context.mode = DaemonMode::dev;
    context.root = dir.path();
    context.services = &services;
    context.commands = &commands;
    context.users = [this] { return std::vector<RemovalUser>{{"ada", 1000, home}}; };
    context.consoleUser = [this] {
      return std::optional<RemovalNotifier::ConsoleUser>{{"ada", 1000, home}};
    };
    context.appPresence = [this](const RemovalMarker &) { return presence; };
    context.now = [] { return 1'767'000'000.0; };
    context.log = [this](std::string_view line) { lines.emplace_back(line); };
    context.report = [this](std::string_view line) { reports.emplace_back(line); };
    // Notes the request before acting on it, so refused paths are recorded too. A link in place of
    // a folder gives status 3, as the context's contract asks, and is left as it is.
    context.removeAsUser = [this](const RemovalUser &user, const std::string &path, bool tree) {
      removed.push_back(user.name + " " + path);
      if (tree && fs::is_symlink(path)) {
        return 3;
      }
      fs::remove_all(path);
      return 0;
    };
    context.removeFilterRules = [this] { ++filterRulesRemoved; };
    context.monotonicNow = [this] { return clock; };
    // Sleeping moves the clock on at once, so waits of many seconds run out without taking real
    // time.
    context.sleep = [this](double seconds) { clock += seconds; };
    // The running program and the required one agree here; run refuses with status 2 when they
    // differ.
    context.executablePath = [] { return kProgram; };
    context.requiredExecutable = kProgram;
    // Running at first and then gone: the service yields to the ordinary stop, so the default
    // installation needs no SIGKILL.
    services.readings = {Reading{Reading::running, kProgram, 0}, Reading{Reading::gone, "", 0}};
  }

  std::string state(const std::string &name) const { return dir.path() + kStateDir + "/" + name; }
  std::string markerPath() const { return dir.path() + kStateDir + ".removing"; }
  // Matches any part of a line, so a test can name just the telling piece of a long message.
  bool hasLine(std::string_view text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
      return line.find(text) != std::string::npos;
    });
  }
  std::vector<std::string> stateEntries() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.path() + kStateDir)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting makes the comparison with a literal list
    // stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  RemovalTestDir dir;
  std::string home;
  platform::FakeServiceControl services;
  platform::FakeCommandRunner commands;
  // With the app absent the completion notice may be posted; the other values suppress it.
  AppPresence presence = AppPresence::absent;
  // Holds pointers to the fakes above and callbacks bound to this object, so an installation has
  // to stay where it was built: a copy's context would still act on the original.
  RemovalHelper::Context context;
  std::vector<std::string> lines;
  std::vector<std::string> reports;
  std::vector<std::string> removed;
  int filterRulesRemoved = 0;
  double clock = 0;
};

// Each test gets a new fixture and with it a new installation. Table tests leave the inherited one
// alone and build their own.
class RemovalHelperTest : public ::testing::Test, protected Installation {};

TEST_F(RemovalHelperTest, ACleanRunLeavesOnlyTheEmptyFilterStateAndTellsTheConsoleUser) {
  EXPECT_EQ(RemovalHelper::run(context), 0);

  EXPECT_EQ(stateEntries(), std::vector<std::string>{"filter_state.json"});
  EXPECT_TRUE(FilterStateWriter::isEmptyTerminal(state("filter_state.json")));
  for (const auto &gone :
       {"/etc/systemd/system/" + kUnit, kProgram, std::string("/var/log/quillmarch-daemon.dev.log"),
        kStateDir + ".removing"}) {
    EXPECT_FALSE(exists(dir.path() + gone)) << gone;
  }
  EXPECT_FALSE(exists(home + "/.local/share/com.corvanta.QuillmarchMac.dev"));
  EXPECT_FALSE(exists(home + "/.config/com.corvanta.QuillmarchMac.dev"));
  EXPECT_EQ(filterRulesRemoved, 1);
  // The resume unit is enabled before the service stops and goes after the marker.
  EXPECT_EQ(services.calls,
            (std::vector<std::string>{
                "enable " + kResumeUnit, "read " + kUnit, "bootout " + kUnit, "read " + kUnit,
                "bootout com.corvanta.QuillmarchMac.Sievelark.service", "disable " + kUnit,
                "reload", "read " + kUnit, "disable " + kResumeUnit, "reload"}));
  // The program's folder goes too, because the program was the only thing in it.
  for (const auto &gone :
       {"/etc/systemd/system/" + kResumeUnit, std::string("/Library/PrivilegedHelperTools"),
        kStateDir + ".removal.lock"}) {
    EXPECT_FALSE(exists(dir.path() + gone)) << gone;
  }
  // Stops the test when no command ran, since the next lines index the first call.
  ASSERT_EQ(commands.calls.size(), 1u);
  EXPECT_EQ(commands.calls[0].argv.front(), "/usr/sbin/runuser");
  EXPECT_EQ(commands.calls[0].timeoutSeconds, 15);
  for (const char *line : {"R1: com.corvanta.daemon.dev.service stopped and disabled",
                           "R9 locale en recorded before R3", "R8 verified",
                           "R9: completion notice posted (locale en)", "R9: recorded in the marker",
                           "R10 marker deleted; done", "R11 resume unit and program removed"}) {
    EXPECT_TRUE(hasLine(line)) << line;
  }
  EXPECT_TRUE(reports.empty());

  // Started again, it finds nothing to do.
  lines.clear();
  // The first run took both the marker and the resume unit, so this one finds neither a removal to
  // continue nor a leftover unit to clear.
  EXPECT_EQ(RemovalHelper::run(context), 0);
  EXPECT_TRUE(hasLine("R0: no removing marker of flavour dev; nothing to do"));
}

TEST_F(RemovalHelperTest, TheResumeUnitRunsTheInstalledProgramUntilTheMarkerIsGone) {
  std::vector<std::string> stepsSeen;
  // The callback fires as a step begins, so at "R10" the marker is still to be deleted and the
  // resume unit's file can still be read.
  context.stepReached = [&](std::string_view step) {
    stepsSeen.emplace_back(step);
    if (step == "R10") {
      // The program and the unit that starts it at boot outlive every step
      // but the last.
      EXPECT_TRUE(exists(dir.path() + kProgram));
      const auto unit = fs::path(dir.path() + "/etc/systemd/system/" + kResumeUnit);
      std::ifstream in(unit);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_NE(text.find("ExecStart=" + kProgram + " --finish-removal\n"), std::string::npos)
          << text;
      EXPECT_NE(text.find("Environment=QUILLMARCH_DAEMON_MODE=dev\n"), std::string::npos) << text;
      EXPECT_NE(text.find("WantedBy=multi-user.target"), std::string::npos) << text;
    }
  };
  EXPECT_EQ(RemovalHelper::run(context), 0);
  // The full list proves the order as well as the presence of the steps; a skipped or repeated one
  // would change it.
  EXPECT_EQ(stepsSeen, (std::vector<std::string>{"R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8",
                                                 "R9", "R10", "R11"}));
  EXPECT_FALSE(exists(dir.path() + kProgram));
}

TEST_F(RemovalHelperTest, ARemovalEndedBeforeItsResumeUnitWentIsFinishedWithoutAMarker) {
  // Both cases have a resume unit and no marker. What tells them apart is the service's own unit
  // file: when it is there, the program belongs to a live installation and must stay.
  const struct {
    const char *name;
    bool serviceInstalledAgain;
    const char *line;
  } cases[] = {
      {"service gone", false, "R0: the removal ended before its resume unit went; R11 again"},
      {"service installed again", true,
       "R0: the resume unit of an ended removal is left and the service is installed; removing "
       "the resume unit only"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Installation t;
    fs::remove(t.markerPath());
    t.dir.write("etc/systemd/system/" + kResumeUnit, "[Service]\n");
    if (!c.serviceInstalledAgain) {
      fs::remove(t.dir.path() + "/etc/systemd/system/" + kUnit);
    }
    EXPECT_EQ(RemovalHelper::run(t.context), 0);
    EXPECT_TRUE(t.hasLine(c.line)) << ::testing::PrintToString(t.lines);
    EXPECT_FALSE(exists(t.dir.path() + "/etc/systemd/system/" + kResumeUnit));
    // The program survives exactly when the service is installed again; otherwise R11 removes it
    // along with the unit.
    EXPECT_EQ(exists(t.dir.path() + kProgram), c.serviceInstalledAgain);
    // No reading or stopping of the service appears, so a service that was installed again is not
    // disturbed.
    EXPECT_EQ(t.services.calls, (std::vector<std::string>{"disable " + kResumeUnit, "reload"}));
    // Nothing else of a removal is done without its marker.
    EXPECT_TRUE(exists(t.state("state.json")));
    EXPECT_TRUE(t.removed.empty());
  }
}

TEST_F(RemovalHelperTest, EachStopBeforeTheEndHasItsOwnStatusAndKeepsTheMarker) {
  // Each case spoils one thing in an otherwise complete installation and names the exit status and
  // a piece of the log line expected for it. Status 0 with the marker kept means that this run had
  // no removal to carry out.
  const struct {
    const char *name;
    std::function<void(Installation &)> arrange;
    int status;
    const char *line;
  } cases[] = {
      {"another program path",
       [](Installation &t) { t.context.executablePath = [] { return std::string("/tmp/x"); }; }, 2,
       "refusing: running from /tmp/x, not /Library/PrivilegedHelperTools/com.corvanta.daemon.dev"},
      {"marker still committed",
       [](Installation &t) {
         // A committed removal has not reached its "removing" phase yet, so the finisher leaves it
         // alone.
         t.dir.write(kStateDir.substr(1) + ".removing", markerText("committed"));
       },
       0, "R0: no removing marker of flavour dev; nothing to do"},
      {"marker of the other flavour",
       [](Installation &t) {
         t.dir.write(kStateDir.substr(1) + ".removing", markerText("removing", "prod"));
       },
       0, "R0: no removing marker"},
      {"unknown service state",
       [](Installation &t) {
         // The third value is the status of the failed query, which the expected message repeats.
         // An unknown state is refused, as the service might still be running.
         t.services.readings = {Reading{Reading::unknown, "", 1}};
       },
       3,
       "R1 refused: systemctl show com.corvanta.daemon.dev.service failed with status 1; job "
       "state unknown"},
      {"another program",
       [](Installation &t) {
         // The unit's name matches but it runs something else, so the finisher refuses to treat it
         // as the daemon's service.
         t.services.readings = {Reading{Reading::running, "/usr/bin/other", 0}};
       },
       3, "runs /usr/bin/other, not /Library/PrivilegedHelperTools/com.corvanta.daemon.dev (P3)"},
      {"unreadable program",
       [](Installation &t) {
         // An empty path cannot be compared with the installed program, so it is refused just like
         // a wrong one.
         t.services.readings = {Reading{Reading::running, "", 0}};
       },
       3, "is loaded but its program is unreadable"},
      {"still loaded after SIGKILL",
       [](Installation &t) {
         // The service never reports itself gone. The run still ends, because the simulated clock
         // carries it past the waits before and after SIGKILL.
         t.services.readings = {Reading{Reading::running, kProgram, 0}};
       },
       3, "is still loaded after a stop and SIGKILL"},
      {"unit file a folder that cannot be unlinked",
       [](Installation &t) {
         // A folder with something in it takes the unit file's place: unlinking it fails, and the
         // finisher finds the path still there afterwards.
         const auto unitFile = t.dir.at("etc/systemd/system/" + kUnit);
         fs::remove(unitFile);
         fs::create_directories(unitFile + "/blocking");
       },
       4, "survived its unlink; stopping before R5, the marker is kept"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Installation t;
    c.arrange(t);
    EXPECT_EQ(RemovalHelper::run(t.context), c.status);
    EXPECT_TRUE(t.hasLine(c.line)) << ::testing::PrintToString(t.lines);
    // The marker is what lets a later start take the removal up again, so no early stop may delete
    // it.
    EXPECT_TRUE(exists(t.markerPath()));
    // Status 4 is left out because that stop comes after R3, when the user's folders have already
    // been cleared.
    if (c.status != 4) {
      // Nothing was removed before the service stopped.
      EXPECT_TRUE(t.removed.empty());
      EXPECT_TRUE(exists(t.state("state.json")));
    }
  }
}

TEST_F(RemovalHelperTest, AServiceThatStaysIsKilledAfterTheWaitMeasuredOnElapsedTime) {
  // Every reading takes 4 s: the wait ends by the clock, not by counting sleeps.
  std::vector<Reading> readings = {Reading{Reading::running, kProgram, 0}};
  // Five running readings in all and then gone: the service outlasts the ordinary stop and
  // disappears only once it has been killed.
  readings.insert(readings.end(), 4, Reading{Reading::running, kProgram, 0});
  readings.push_back(Reading{Reading::gone, "", 0});
  services.readings = readings;
  auto slowServices = [this] { clock += 4; };
  // With the default poll of 0.5 s each sleep costs 4.5 s, so the clock stands at 4.5, 9 and 13.5
  // and the third sleep passes the 10 s limit. Counting only the slept time would take twenty
  // polls.
  context.sleep = [this, slowServices](double seconds) {
    clock += seconds;
    slowServices();
  };
  EXPECT_TRUE(RemovalHelper::bootout(RemovalManifest{DaemonMode::dev}, context).gone);
  EXPECT_TRUE(hasLine("R1: com.corvanta.daemon.dev.service still loaded after 10.0s; SIGKILL and "
                      "stopping it again"));
  EXPECT_TRUE(hasLine("stopped after SIGKILL"));
  // One SIGKILL is enough; the kill must not be repeated while waiting for the service to go.
  EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "kill " + kUnit), 1);
}

TEST_F(RemovalHelperTest, ALinkedUserFolderIsRefusedAndReportedWhileTheRunGoesOn) {
  // The real folder has to go first, since a link cannot be created over an existing entry.
  fs::remove_all(home + "/.config/com.corvanta.QuillmarchMac.dev");
  fs::create_directories(dir.at("elsewhere"));
  fs::create_directory_symlink(dir.at("elsewhere"),
                               home + "/.config/com.corvanta.QuillmarchMac.dev");

  // A user's folder that could not be removed does not change the exit status; it shows only in
  // the log and the report.
  EXPECT_EQ(RemovalHelper::run(context), 0);
  EXPECT_TRUE(hasLine("R3: ada: could not remove " + home +
                      "/.config/com.corvanta.QuillmarchMac.dev (status 3)"));
  // The report gives the uid and a count, while the log line above carries the user's name and the
  // path.
  EXPECT_EQ(reports,
            std::vector<std::string>{"R3 per-user cleanup failed for uid 1000: 1 item(s)"});
  // The link's target is outside the app's folders and must survive the refusal.
  EXPECT_TRUE(fs::exists(dir.at("elsewhere")));
}

TEST_F(RemovalHelperTest, VerificationListsEverythingThatSurvivedInOrder) {
  // A valid empty state is put in place first, so the filter state itself gives no complaint.
  // Writing it also leaves the lock file that appears in the expected list.
  ASSERT_TRUE(FilterStateWriter::write(FilterStateWriter::emptyTerminal(), dir.path() + kStateDir,
                                       [](std::string_view) {}));
  // Filled in by hand in place of clearState's result, so verify can be tried on an installation
  // from which nothing was removed.
  RemovalHelper::StateOutcome outcome;
  outcome.kept = {"filter_state.json"};
  outcome.emptyWritten = true;
  outcome.enrollmentSurvived = true;
  // The enrollment marker shows up twice, once through the flag and once as a directory entry,
  // while "filter_state.json" is excused by the kept set. The program is still on disk but not
  // listed, because it goes only in R11, after verification.
  EXPECT_EQ(RemovalHelper::verify(RemovalManifest{DaemonMode::dev}, context, outcome),
            (std::vector<std::string>{"unit file present", "job still loaded",
                                      "enrollment marker survived",
                                      R"(state dir holds [".filter_state.json.lock", "enrolled", )"
                                      R"("lock_in_queue.json", "state.json"])"}));
}

TEST_F(RemovalHelperTest, NoNoticeWhileTheAppMayStillBeInstalledAndTheMarkerStillGoes) {
  // A failed and an incomplete observation share one message: neither proves that the app is gone,
  // and a completion notice needs that proof.
  const struct {
    AppPresence presence;
    const char *line;
  } cases[] = {
      {AppPresence::present, "R9: the app is still installed; no notice"},
      {AppPresence::observationFailed, "R9: the app is not observable; no notice"},
      {AppPresence::incomplete, "R9: the app is not observable; no notice"},
  };
  for (const auto &c : cases) {
    Installation t;
    t.presence = c.presence;
    EXPECT_EQ(RemovalHelper::run(t.context), 0);
    EXPECT_TRUE(t.hasLine(c.line));
    EXPECT_TRUE(t.commands.calls.empty());
    // Withholding the notice does not hold up the removal; the marker goes as in a run that posts
    // it.
    EXPECT_FALSE(exists(t.markerPath()));
  }
}

} // namespace
} // namespace qm
