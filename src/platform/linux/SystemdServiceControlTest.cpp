/*
 * Checks the systemctl wrapper without starting systemctl. The parsers are fed text directly, and
 * the verbs run against a fake runner that returns a chosen CommandResult and records each call's
 * arguments and deadline. The verb tests therefore look at both sides: what the caller is told,
 * and the exact command that was run, or that none was run for a refused name.
 */
#include "platform/linux/SystemdServiceControl.h"

#include "platform/fakes/FakeCommandRunner.h"

#include <functional>
#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using UnitState = ServiceControl::UnitState;

// Outputs recorded from systemd 252 (Debian 12), with the property order it prints.
TEST(SystemdServiceControlTest, ParsesRecordedShowOutputs) {
  // The accepted outputs include one with carriage returns and no final line break, and one led by
  // a warning without "=". The refused ones are, in order: no text, a missing property, an empty
  // LoadState, a repeated ActiveState, a capital letter and a blank inside a value.
  const struct {
    const char *output;
    // nullopt means the output must be refused as a whole.
    std::optional<UnitState> state;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n",
       UnitState{"loaded", "enabled", "active"}},
      {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\n",
       UnitState{"not-found", "", "inactive"}},
      {"LoadState=masked\nActiveState=inactive\nUnitFileState=masked\n",
       UnitState{"masked", "masked", "inactive"}},
      {"LoadState=loaded\nActiveState=activating\nUnitFileState=enabled\n",
       UnitState{"loaded", "enabled", "activating"}},
      {"LoadState=loaded\r\nActiveState=failed\r\nUnitFileState=disabled",
       UnitState{"loaded", "disabled", "failed"}},
      {"Warning: The unit file, source configuration file or drop-ins of "
       "com.corvanta.QuillmarchMac.Sievelark.service changed on disk. Run 'systemctl "
       "daemon-reload' to reload units.\nLoadState=loaded\nActiveState=active\n"
       "UnitFileState=enabled\n",
       UnitState{"loaded", "enabled", "active"}},
      {"", std::nullopt},
      {"LoadState=loaded\nActiveState=active\n", std::nullopt},
      {"LoadState=\nActiveState=active\nUnitFileState=enabled\n", std::nullopt},
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\nActiveState=failed\n",
       std::nullopt},
      {"LoadState=loaded\nActiveState=Active\nUnitFileState=enabled\n", std::nullopt},
      {"LoadState=loaded\nActiveState=active now\nUnitFileState=enabled\n", std::nullopt},
  };
  for (const auto &c : cases) {
    // The output is printed with a mismatch because the cases have no names of their own.
    EXPECT_EQ(SystemdServiceControl::parseShow(c.output), c.state) << c.output;
  }
}

// systemctl prints every property it is asked for in its own order, empty ones
// as "Name=", and adds what a caller's wrapper or a newer systemd puts around
// them: the properties are found by name and the rest passes.
TEST(SystemdServiceControlTest, FindsTheAskedPropertiesByNameAmongOthers) {
  // Recorded from `systemctl show` of a running unit under systemd 252 (cut).
  constexpr const char *kFullShow =
      "Type=simple\nRestart=always\nNotifyAccess=none\nRestartUSec=5s\n"
      "ExecMainStartTimestamp=Thu 2026-12-17 09:12:01 UTC\nExecMainPID=812\n"
      "ExecStartPre={ path=/bin/mkdir ; argv[]=/bin/mkdir -p /run/q ; ignore_errors=no ; "
      "start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n"
      "ExecStartPre={ path=/bin/true ; argv[]=/bin/true ; ignore_errors=yes ; "
      "start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n"
      "ExecStart={ path=/Library/PrivilegedHelperTools/com.corvanta.daemon ; "
      "argv[]=/Library/PrivilegedHelperTools/com.corvanta.daemon ; ignore_errors=no ; "
      "start_time=[Thu 2026-12-17 09:12:01 UTC] ; stop_time=[n/a] ; pid=812 ; code=(null) ; "
      "status=0/0 }\n"
      "Environment=LANG=C.UTF-8 QM_MODE=prod\nStatusErrno=0\nId=com.corvanta.daemon.service\n"
      "Names=com.corvanta.daemon.service\nDescription=Corvanta blocking service\n"
      "LoadState=loaded\nActiveState=active\nFreezerState=running\nSubState=running\n"
      "FragmentPath=/etc/systemd/system/com.corvanta.daemon.service\n"
      "UnitFileState=enabled\nUnitFilePreset=enabled\nStateChangeTimestamp=\n"
      "InactiveExitTimestamp=Thu 2026-12-17 09:12:01 UTC\nCanStart=yes\n";
  // kFullShow has two ExecStartPre= lines and values with "=" inside. Neither may disturb the
  // result, as those properties are not asked for. Of the last two cases, one repeats LoadState
  // and the other lacks ActiveState, so both are refused although the rest of their lines are in
  // order.
  const struct {
    const char *output;
    std::optional<UnitState> state;
  } cases[] = {
      {kFullShow, UnitState{"loaded", "enabled", "active"}},
      // The sandbox's stand-in adds the program it runs.
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\nExecStart={ "
       "path=/usr/bin/sievelark ; argv[]=/usr/bin/sievelark }\n",
       UnitState{"loaded", "enabled", "active"}},
      {"UnitFileState=disabled\nSubState=dead\nActiveState=inactive\nLoadState=loaded\n",
       UnitState{"loaded", "disabled", "inactive"}},
      {"LoadError=org.freedesktop.systemd1.NoSuchUnit \"Unit q.service not found.\"\n"
       "LoadState=not-found\nActiveState=inactive\nUnitFileState=\nUnitFilePreset=\n",
       UnitState{"not-found", "", "inactive"}},
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\nLoadState=loaded\n",
       std::nullopt},
      {"LoadState=loaded\nUnitFileState=enabled\nExecStart=\nSubState=running\n", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SystemdServiceControl::parseShow(c.output), c.state) << c.output;
  }
}

// The last case is the subtle one: systemctl exits with 0 but prints no property. A check of the
// status alone would take that for success, so show must parse the text before it answers.
TEST(SystemdServiceControlTest, ShowRunsSystemctlAndNeverTakesAFailureForAnAnswer) {
  const struct {
    CommandResult result;
    // Whether show must give a UnitState; otherwise it must give a Failure.
    bool ok;
  } cases[] = {
      {{0, "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n"}, true},
      {{0, "LoadState=not-found\nActiveState=inactive\nUnitFileState=\n"}, true},
      {{CommandResult::kTimedOut, ""}, false},
      {{CommandResult::kCouldNotStart, ""}, false},
      {{1, "System has not been booted with systemd as init system (PID 1). Can't operate.\n"},
       false},
      {{0, "Failed to connect to bus\n"}, false},
  };
  for (const auto &c : cases) {
    // A new runner for each case, so that the count of calls below starts from zero.
    FakeCommandRunner runner;
    // Captures the case by reference, which holds because the runner does not outlive this pass of
    // the loop.
    runner.answer = [&](const std::vector<std::string> &) { return c.result; };
    SystemdServiceControl control(runner);
    const auto shown = control.show("com.corvanta.QuillmarchMac.Sievelark.service", 5);
    EXPECT_EQ(std::holds_alternative<UnitState>(shown), c.ok) << c.result.output;
    // ASSERT, not EXPECT: the lines below read calls[0], which must not be touched when no call
    // was made. A failed case must also not be tried a second time.
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].argv,
              (std::vector<std::string>{"/usr/bin/systemctl", "show",
                                        "--property=LoadState,UnitFileState,ActiveState", "--",
                                        "com.corvanta.QuillmarchMac.Sievelark.service"}));
    EXPECT_EQ(runner.calls[0].timeoutSeconds, 5);
  }
}

TEST(SystemdServiceControlTest, RefusesNamesThatAreNotPlainServices) {
  // The empty name, "x.socket" and ".service" fall at the length check, having at most 8
  // characters. "-H.service" falls at its leading hyphen, with which it could pass for an option.
  // The other three have a good length and suffix and fall at a blank, a slash and a line break.
  for (const char *unit :
       {"", "-H.service", "a b.service", "../x.service", "x.socket", ".service", "x\n.service"}) {
    FakeCommandRunner runner;
    SystemdServiceControl control(runner);
    EXPECT_TRUE(std::holds_alternative<ServiceControl::Failure>(control.show(unit, 5))) << unit;
    // The optional holds a Failure when the verb failed, so true here means refused, not done.
    EXPECT_TRUE(control.enableNow(unit, 5)) << unit;
    EXPECT_TRUE(control.disableNow(unit, 5)) << unit;
    // The refusal must come before any process is started, not from systemctl's own complaint.
    EXPECT_TRUE(runner.calls.empty());
  }
}

TEST(SystemdServiceControlTest, InstallVerbsRunSystemctlAndReportItsFailures) {
  const std::string unit = "com.corvanta.daemon.service";
  using Verb = std::function<std::optional<ServiceControl::Failure>(SystemdServiceControl &)>;
  // Each verb is paired with the full command it must run. The reload takes no unit, so it has
  // neither a name nor "--".
  const struct {
    Verb verb;
    std::vector<std::string> argv;
  } verbs[] = {
      {[](SystemdServiceControl &c) { return c.reloadUnitFiles(7); },
       {"/usr/bin/systemctl", "daemon-reload"}},
      {[&](SystemdServiceControl &c) { return c.enableNow(unit, 7); },
       {"/usr/bin/systemctl", "enable", "--now", "--", unit}},
      {[&](SystemdServiceControl &c) { return c.disableNow(unit, 7); },
       {"/usr/bin/systemctl", "disable", "--now", "--", unit}},
  };
  // These results are the same for every verb, as all three get their answer from runSystemctl.
  // Output of a successful run is dropped, and a final line break does not reach the reason. In
  // the last case the first line ends in a full stop, so a blank alone joins the two.
  const struct {
    CommandResult result;
    // The reason's exact text, or nullopt when the verb must succeed.
    std::optional<std::string> failure;
  } results[] = {
      {{0, "Created symlink ...\n"}, std::nullopt},
      {{CommandResult::kTimedOut, ""}, "systemctl timed out"},
      {{5, "Failed to start unit\n"}, "systemctl exited with 5: Failed to start unit"},
      // Where systemd is not the first process: its two lines, as one.
      {{1, "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
           "Failed to connect to bus: Host is down\n"},
       "systemctl exited with 1: System has not been booted with systemd as init system (PID 1). "
       "Can't operate. Failed to connect to bus: Host is down"},
  };
  // Three verbs with four results each make 12 runs, each with its own runner and control.
  for (const auto &v : verbs) {
    for (const auto &r : results) {
      FakeCommandRunner runner;
      runner.answer = [&](const std::vector<std::string> &) { return r.result; };
      SystemdServiceControl control(runner);
      const auto failure = v.verb(control);
      // Takes the text out of the Failure so that both sides are optional strings; two empty ones
      // compare equal, which is the case of success.
      EXPECT_EQ(failure ? std::optional(failure->reason) : std::nullopt, r.failure);
      ASSERT_EQ(runner.calls.size(), 1u);
      EXPECT_EQ(runner.calls[0].argv, v.argv);
      EXPECT_EQ(runner.calls[0].timeoutSeconds, 7);
    }
  }
}

using JobReading = ServiceControl::JobReading;

TEST(SystemdServiceControlTest, AJobIsGoneWhenStoppedOrNotFoundAndRunsTheProgramOfItsExecStart) {
  // Shared by the cases so that the program path is present even where the unit is stopped; there
  // the reading must leave it out.
  const std::string exec =
      "ExecStart={ path=/Library/PrivilegedHelperTools/com.corvanta.daemon ; "
      "argv[]=/Library/PrivilegedHelperTools/com.corvanta.daemon ; ignore_errors=no ; "
      "start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n";
  // "deactivating" still counts as running, as its processes may not have ended. An empty
  // ExecStart= changes only the program, not the state. Output that lacks LoadState, or has no
  // property at all, is unknown and never gone, so a failed question is not taken for a finished
  // removal.
  const struct {
    std::string output;
    JobReading reading;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n" + exec,
       {JobReading::running, "/Library/PrivilegedHelperTools/com.corvanta.daemon", 0}},
      {"LoadState=loaded\nActiveState=deactivating\n" + exec,
       {JobReading::running, "/Library/PrivilegedHelperTools/com.corvanta.daemon", 0}},
      {"LoadState=loaded\nActiveState=active\nExecStart=\n", {JobReading::running, "", 0}},
      {"LoadState=loaded\nActiveState=inactive\n" + exec, {JobReading::gone, "", 0}},
      {"LoadState=loaded\nActiveState=failed\n" + exec, {JobReading::gone, "", 0}},
      {"LoadState=not-found\nActiveState=inactive\nExecStart=\n", {JobReading::gone, "", 0}},
      {"ActiveState=active\n", {JobReading::unknown, "", 0}},
      {"Failed to connect to bus\n", {JobReading::unknown, "", 0}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SystemdServiceControl::parseJob(c.output), c.reading) << c.output;
  }
}

TEST(SystemdServiceControlTest, RemovalVerbsRunSystemctlWithTheirDeadline) {
  FakeCommandRunner runner;
  // argv[0] is systemctl's path, so the verb is at argv[1]. Only show fails here; the other verbs
  // get a default CommandResult, whose status the checks below expect to be 0.
  runner.answer = [](const std::vector<std::string> &argv) {
    return argv[1] == "show" ? CommandResult{1, "Failed to connect to bus\n"} : CommandResult{};
  };
  SystemdServiceControl control(runner);
  const std::string unit = "com.corvanta.daemon.service";
  // The exit status 1 is handed on in the reading, and the output that came with it is not parsed.
  EXPECT_EQ(control.readJob(unit, 15), (JobReading{JobReading::unknown, "", 1}));
  EXPECT_EQ(control.bootOut(unit, 15), 0);
  EXPECT_EQ(control.killJob(unit, 15), 0);
  EXPECT_EQ(control.forgetRemovedUnits(15), 0);
  EXPECT_EQ(control.enableAtBoot(unit, 15), 0);
  EXPECT_EQ(control.disableAtBoot(unit, 15), 0);
  // A refused name gives the same status as a systemctl that could not be started, so callers have
  // one kind of failure to handle.
  EXPECT_EQ(control.bootOut("-H evil", 15), CommandResult::kCouldNotStart);
  EXPECT_EQ(control.enableAtBoot("-H evil", 15), CommandResult::kCouldNotStart);
  EXPECT_EQ(control.disableAtBoot("-H evil", 15), CommandResult::kCouldNotStart);
  // Six verbs ran and the three refused names added no call. ASSERT, as the loop below indexes the
  // calls.
  ASSERT_EQ(runner.calls.size(), 6u);
  // Listed in the order of the calls above, since the two are compared by index. bootOut has
  // "--now" and disableAtBoot has not: that word alone tells stopping a unit from only keeping it
  // from starting at boot.
  const std::vector<std::vector<std::string>> expected = {
      {"/usr/bin/systemctl", "show", "--property=LoadState,ActiveState,ExecStart", "--", unit},
      {"/usr/bin/systemctl", "disable", "--now", "--", unit},
      {"/usr/bin/systemctl", "kill", "--signal=SIGKILL", "--", unit},
      {"/usr/bin/systemctl", "daemon-reload"},
      {"/usr/bin/systemctl", "enable", "--", unit},
      {"/usr/bin/systemctl", "disable", "--", unit}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(runner.calls[i].argv, expected[i]);
    EXPECT_EQ(runner.calls[i].timeoutSeconds, 15);
  }
}

} // namespace
} // namespace qm::platform
