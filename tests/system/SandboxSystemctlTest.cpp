// The sandbox's service manager (tests/support/sandbox-systemctl), which
// scripts/run and the end-to-end test bind over systemctl: it answers the
// verbs a person types in systemd's words and exit statuses, keeps only the
// last of its calls, and supervises what it starts as systemd does: it reaps
// a unit's main process and restarts it as the unit's settings say, logging
// each start, exit and restart.

#include "support/ManagerLogStamp.h"
#include "support/SandboxedTest.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::runCommand;
using testing::waitFor;

constexpr const char *innerVariable = "QM_SANDBOX_SYSTEMCTL_TEST_INNER";

struct Answer {
  std::string command;
  int exitStatus;
  std::vector<std::string> lines;
};

void expectAnswers(const std::vector<Answer> &answers) {
  for (const Answer &answer : answers) {
    const auto outcome = runCommand({"sh", "-c", "systemctl " + answer.command});
    EXPECT_EQ(outcome.exitStatus, answer.exitStatus) << answer.command << "\n" << outcome.output;
    for (const std::string &line : answer.lines) {
      EXPECT_NE(outcome.output.find(line), std::string::npos)
          << answer.command << " lacks: " << line << "\n"
          << outcome.output;
    }
  }
}

const std::string managerLog = "/var/log/qm-services/manager.log";

std::string managerLogText() { return testing::readText(managerLog).value_or(""); }

// Inside the sandbox: an empty unit folder and the stand-in over systemctl.
void useStandInManager() {
  ASSERT_EQ(runCommand({"mount", "-t", "tmpfs", "qm-units", "/etc/systemd/system"}).exitStatus, 0);
  ASSERT_EQ(runCommand({"mount", "--bind",
                        std::string(QM_SOURCE_DIR) + "/tests/support/sandbox-systemctl",
                        "/usr/bin/systemctl"})
                .exitStatus,
            0);
}

// Outside the sandbox: runs the current test inside it, and false. Inside:
// true once the stand-in manager is in place.
bool insideWithStandInManager() {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return false;
  }
  useStandInManager();
  return !::testing::Test::HasFatalFailure();
}

// The manager's log lines about `unit` that hold `needle`.
std::vector<std::string> journal(const std::string &unit, const std::string &needle) {
  std::vector<std::string> lines;
  std::istringstream text(managerLogText());
  for (std::string line; std::getline(text, line);) {
    if (line.find("] " + unit + ": ") != std::string::npos &&
        line.find(needle) != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The seconds a journal line is stamped with.
double stampOf(const std::string &line) { return testing::managerLogStampOf(line); }

std::string mainPid(const std::string &unit) {
  auto pid = testing::readText("/run/qm-services/" + unit + ".pid").value_or("");
  return pid.substr(0, pid.find('\n'));
}

// systemctl's exit status for `arguments`.
int systemctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "systemctl");
  return runCommand(arguments).exitStatus;
}

// A shell script at `path` that units can run.
void writeProgram(const std::string &path, const std::string &script) {
  std::ofstream(path) << "#!/bin/sh\n" << script;
  ::chmod(path.c_str(), 0755);
}

void writeUnit(const std::string &name, const std::string &text) {
  std::ofstream("/etc/systemd/system/" + name) << text;
}

TEST(SandboxSystemctlTest, RestartsAUnitThatEndsAsItsRestartAndStartLimitSettingsSay) {
  if (!insideWithStandInManager()) {
    return;
  }
  const struct {
    const char *unit;
    const char *settings;
    int exitCode;
    const char *until; // the journal line that ends the case
    int starts;        // how many starts it took
    bool atLeast;      // it restarts for ever: at least that many
  } cases[] = {
      {"qm-always", "Restart=always\nRestartSec=200ms\n", 3, "restart counter is at 2.", 2, true},
      {"qm-on-failure-success", "Restart=on-failure\nRestartSec=200ms\n", 0, "Deactivated.", 1,
       false},
      {"qm-on-failure", "Restart=on-failure\nRestartSec=200ms\n", 3, "restart counter is at 1.", 1,
       true},
      {"qm-no-restart", "", 3, "Deactivated.", 1, false},
      // systemd's default start limit: five starts in ten seconds.
      {"qm-start-limit", "Restart=always\nRestartSec=100ms\n", 3,
       "Failed with result 'start-limit-hit'.", 5, false},
      {"qm-no-start-limit", "Restart=always\nRestartSec=100ms\nStartLimitIntervalSec=0\n", 3,
       "restart counter is at 8.", 8, true},
  };
  for (const auto &c : cases) {
    const std::string program = "/run/" + std::string(c.unit);
    writeProgram(program, "exit " + std::to_string(c.exitCode) + "\n");
    writeUnit(std::string(c.unit) + ".service", "[Unit]\nDescription=" + std::string(c.unit) +
                                                    "\n[Service]\nExecStart=" + program + "\n" +
                                                    c.settings);
  }
  for (const auto &c : cases) {
    ASSERT_EQ(systemctl({"enable", "--now", "--", std::string(c.unit) + ".service"}), 0) << c.unit;
  }
  for (const auto &c : cases) {
    const std::string unit = std::string(c.unit) + ".service";
    EXPECT_TRUE(waitFor(30, [&] { return !journal(unit, c.until).empty(); })) << c.unit << "\n"
                                                                              << managerLogText();
    const auto starts = journal(unit, "Started, main PID ").size();
    const auto exits =
        journal(unit, "Main process exited, code=exited, status=" + std::to_string(c.exitCode) +
                          (c.exitCode != 0 ? "/FAILURE" : "/SUCCESS"))
            .size();
    if (c.atLeast) {
      EXPECT_GE(starts, static_cast<std::size_t>(c.starts)) << c.unit;
      EXPECT_GE(exits, static_cast<std::size_t>(c.starts) - 1) << c.unit;
    } else {
      // Ended for good: every start's exit was heard.
      EXPECT_EQ(starts, static_cast<std::size_t>(c.starts)) << c.unit;
      EXPECT_EQ(exits, starts) << c.unit;
    }
  }
  for (const auto &c : cases) {
    ASSERT_EQ(systemctl({"disable", "--now", "--", std::string(c.unit) + ".service"}), 0);
  }
}

TEST(SandboxSystemctlTest, AKilledMainProcessIsReapedAndStartedAgainAfterRestartSec) {
  if (!insideWithStandInManager()) {
    return;
  }
  const std::string unit = "qm-kept.service";
  writeProgram("/run/qm-kept", "exec sleep 600\n");
  writeUnit(unit,
            "[Unit]\nDescription=A kept sleeper\nStartLimitIntervalSec=0\n[Service]\nExecStart="
            "/run/qm-kept\nRestart=always\nRestartSec=1\nOOMScoreAdjust=-900\n");
  ASSERT_EQ(systemctl({"enable", "--now", "--", unit}), 0);
  const std::string first = mainPid(unit);
  ASSERT_NE(first, "");
  // What the unit's OOMScoreAdjust= makes of its process, where a process
  // may be given a lower score (a container may withhold that; systemd then
  // goes on without it).
  const bool mayLower = [] {
    std::ofstream own("/proc/self/oom_score_adj");
    own << "-1\n" << std::flush;
    const bool lowered = own.good();
    own.close();
    std::ofstream("/proc/self/oom_score_adj") << "0\n";
    return lowered;
  }();
  const std::string adjusted = mayLower ? "-900\n" : "0\n";
  EXPECT_EQ(testing::readText("/proc/" + first + "/oom_score_adj").value_or(""), adjusted);

  ASSERT_EQ(systemctl({"kill", "--signal=SIGKILL", "--", unit}), 0);
  ASSERT_TRUE(waitFor(30, [&] { return mainPid(unit) != "" && mainPid(unit) != first; }))
      << managerLogText();
  // Reaped, not a zombie: this test is the sandbox's first process and
  // reaps no orphan.
  EXPECT_FALSE(fs::exists("/proc/" + first))
      << testing::readText("/proc/" + first + "/stat").value_or("");
  const auto exited = journal(unit, "Main process exited, code=killed, status=9/KILL");
  const auto started = journal(unit, "Started, main PID " + mainPid(unit) + ".");
  ASSERT_EQ(exited.size(), 1u) << managerLogText();
  ASSERT_EQ(started.size(), 1u) << managerLogText();
  EXPECT_GE(stampOf(started[0]) - stampOf(exited[0]), 0.99);
  EXPECT_EQ(journal(unit, "Scheduled restart job in 1s, restart counter is at 1.").size(), 1u);
  EXPECT_EQ(testing::readText("/proc/" + mainPid(unit) + "/oom_score_adj").value_or(""), adjusted);
  EXPECT_EQ(systemctl({"is-active", unit}), 0);

  ASSERT_EQ(systemctl({"disable", "--now", "--", unit}), 0);
  EXPECT_FALSE(journal(unit, "Stopped.").empty()) << managerLogText();
  EXPECT_EQ(systemctl({"is-active", unit}), 3);
}

// A unit whose program waits to be started again, or that a boot is starting,
// is "activating" to systemd: a stop asked for then ends it before its
// program runs (again).
TEST(SandboxSystemctlTest, AUnitBeingStartedIsActivatingAndAStopEndsIt) {
  if (!insideWithStandInManager()) {
    return;
  }
  const std::string waiting = "qm-waiting.service";
  writeProgram("/run/qm-waiting", "exit 1\n");
  writeUnit(waiting, "[Service]\nExecStart=/run/qm-waiting\nRestart=always\nRestartSec=600\n");
  ASSERT_EQ(systemctl({"enable", "--now", "--", waiting}), 0);
  ASSERT_TRUE(waitFor(30, [&] { return !journal(waiting, "Scheduled restart job").empty(); }))
      << managerLogText();
  expectAnswers({
      {"is-active " + waiting, 3, {"activating"}},
      {"show --property=LoadState,ActiveState,ExecStart -- " + waiting,
       0,
       {"ActiveState=activating", "ExecStart={ path=/run/qm-waiting ;"}},
      {"disable --now -- " + waiting, 0, {}},
      {"is-active " + waiting, 3, {"inactive"}},
  });
  EXPECT_EQ(journal(waiting, "Stopped.").size(), 1u);

  // At boot the first unit's program stops the second, as a finisher stops
  // the service it removes: that one is starting already, as every unit of
  // systemd's boot is, and the stop ends it.
  const std::string first = "qm-a-stopper.service";
  const std::string second = "qm-b-stopped.service";
  writeProgram("/run/qm-a-stopper",
               "systemctl show --property=LoadState,ActiveState,ExecStart -- " + second +
                   " >/run/qm-seen.new\nsystemctl disable --now -- " + second +
                   "\nmv /run/qm-seen.new /run/qm-seen\nexec sleep 600\n");
  writeProgram("/run/qm-b-stopped", "exec sleep 600\n");
  for (const std::string &unit : {first, second}) {
    const std::string program = "/run/" + unit.substr(0, unit.size() - 8);
    writeUnit(unit, "[Service]\nExecStart=" + program + "\n");
    ASSERT_EQ(systemctl({"enable", "--", unit}), 0);
  }
  ASSERT_EQ(systemctl({"sandbox-boot"}), 0);
  ASSERT_TRUE(waitFor(30, [] { return fs::exists("/run/qm-seen"); })) << managerLogText();
  const auto seen = testing::readText("/run/qm-seen").value_or("");
  EXPECT_EQ(seen.find("ActiveState=inactive"), std::string::npos) << seen;
  EXPECT_NE(seen.find("ExecStart={ path=/run/qm-b-stopped ;"), std::string::npos) << seen;
  EXPECT_EQ(systemctl({"is-active", second}), 3);
  EXPECT_EQ(journal(second, "Stopped.").size(), 1u) << managerLogText();
  ASSERT_EQ(systemctl({"disable", "--now", "--", first}), 0);
}

TEST(SandboxSystemctlTest, AnswersStatusIsActiveIsEnabledAndListUnitsAsSystemdDoes) {
  if (!insideWithStandInManager()) {
    return;
  }
  writeProgram("/run/qm-sleeper", "exec sleep 600\n");
  writeUnit("qm-sleeper.service",
            "[Unit]\nDescription=A sleeper\n[Service]\nExecStart=/run/qm-sleeper\n");

  expectAnswers({
      {"is-active qm-sleeper.service", 3, {"inactive"}},
      {"is-enabled qm-sleeper", 1, {"disabled"}},
      {"status qm-sleeper.service", 3, {"○ qm-sleeper.service - A sleeper", "inactive (dead)"}},
      {"status absent.service", 4, {"Unit absent.service could not be found."}},
      {"is-enabled absent.service", 1, {"Failed to get unit file state for absent.service"}},
      {"list-units --all",
       0,
       {"qm-sleeper.service", "loaded inactive dead", "1 loaded units listed."}},
  });
  ASSERT_EQ(systemctl({"enable", "--now", "--", "qm-sleeper.service"}), 0);
  expectAnswers({
      {"is-active qm-sleeper", 0, {"active"}},
      {"is-enabled qm-sleeper.service", 0, {"enabled"}},
      {"status --no-pager qm-sleeper.service",
       0,
       {"● qm-sleeper.service - A sleeper",
        "Loaded: loaded (/etc/systemd/system/qm-sleeper.service; enabled;",
        "Active: active (running) since ", "Main PID: "}},
      {"list-units --type=service", 0, {"qm-sleeper.service", "loaded active   running A sleeper"}},
  });
  ASSERT_EQ(systemctl({"disable", "--now", "--", "qm-sleeper.service"}), 0);
  expectAnswers({{"list-units", 0, {"0 loaded units listed."}}});

  // The daemon asks every few seconds for as long as it runs.
  for (int call = 0; call < 1200; ++call) {
    std::ofstream("/run/qm-services/calls", std::ios::app) << "show -- qm-sleeper.service\n";
  }
  ASSERT_EQ(systemctl({"daemon-reload"}), 0);
  const auto calls = testing::readText("/run/qm-services/calls").value_or("");
  EXPECT_LE(std::count(calls.begin(), calls.end(), '\n'), 1000);
  EXPECT_TRUE(calls.ends_with("daemon-reload\n"));
}

// The questions scripts ask: a property's bare value, several units at once.
// Each answer is exactly systemd's, "<pid>" standing for the running unit's
// main process.
TEST(SandboxSystemctlTest, AnswersShowWithItsValuesAndIsActiveForSeveralUnitsAsSystemdDoes) {
  if (!insideWithStandInManager()) {
    return;
  }
  writeProgram("/run/qm-sleeper", "exec sleep 600\n");
  for (const char *name : {"qm-sleeper.service", "qm-idle.service"}) {
    writeUnit(name, "[Service]\nExecStart=/run/qm-sleeper\n");
  }
  ASSERT_EQ(systemctl({"enable", "--now", "--", "qm-sleeper.service"}), 0);
  const std::string pid = mainPid("qm-sleeper.service");
  ASSERT_FALSE(pid.empty());
  const struct {
    std::string command;
    int exitStatus;
    std::string output;
  } cases[] = {
      {"show -p MainPID --value qm-sleeper", 0, "<pid>\n"},
      {"show -p MainPID --value -- qm-sleeper.service", 0, "<pid>\n"},
      {"show qm-sleeper.service -p MainPID --value", 0, "<pid>\n"},
      {"show --property=MainPID qm-sleeper", 0, "MainPID=<pid>\n"},
      {"show --property MainPID qm-sleeper", 0, "MainPID=<pid>\n"},
      {"show -pActiveState --value qm-sleeper", 0, "active\n"},
      {"show -p MainPID -p ActiveState --value qm-sleeper", 0, "<pid>\nactive\n"},
      {"show --property=MainPID,UnitFileState qm-sleeper", 0,
       "MainPID=<pid>\nUnitFileState=enabled\n"},
      {"show -p MainPID --value qm-idle", 0, "0\n"},
      {"show -p ActiveState,LoadState --value absent", 0, "not-found\ninactive\n"},
      {"is-active qm-sleeper qm-idle", 0, "active\ninactive\n"},
      {"is-active qm-idle qm-sleeper.service", 0, "inactive\nactive\n"},
      {"is-active qm-idle absent.service", 3, "inactive\ninactive\n"},
      {"is-active --quiet qm-idle qm-sleeper", 0, ""},
      {"is-active -q qm-idle", 3, ""},
  };
  for (const auto &c : cases) {
    std::string expected = c.output;
    if (const auto at = expected.find("<pid>"); at != std::string::npos) {
      expected.replace(at, 5, pid);
    }
    const auto outcome = runCommand({"sh", "-c", "systemctl " + c.command + " 2>/dev/null"});
    EXPECT_EQ(outcome.exitStatus, c.exitStatus) << c.command;
    EXPECT_EQ(outcome.output, expected) << c.command;
  }
  ASSERT_EQ(systemctl({"disable", "--now", "--", "qm-sleeper.service"}), 0);
}

} // namespace
} // namespace qm
