/*
 * Tests the install request, the single-run flight and the service check without an administrator
 * prompt, a real service manager or a second thread. Completions and main-thread closures are
 * stored instead of run, so a test decides when a run ends and, separately, when the main thread
 * hears of it. The order of handler, notice and held work is read from one shared event list.
 */
#include "app/device-setup/DaemonInstallFlight.h"
#include "app/device-setup/DaemonLoadedCheck.h"

#include "base/dispatch/ManualExecutor.h"
#include "platform/fakes/FakeAdminRunner.h"
#include "platform/fakes/FakeServiceControl.h"

#include <gtest/gtest.h>
#include <set>

namespace qm {
namespace {

using platform::AdminFlag;
using platform::AdminRunOutcome;

TEST(DaemonInstallRequestTest, GuardsOnlyWhatWasSeenBeforeThePrompt) {
  const DaemonInstallRequest::Paths paths;
  using Flags = std::vector<AdminFlag>;
  // Each set of present paths is one state of the disk. With the removal marker there, both flags
  // are dropped, even though the program is installed. The last two cases leave out one needed
  // file each and expect its path in the error.
  const struct {
    std::set<std::string> present;
    std::variant<DaemonInstallRequest, InstallerError> made;
  } cases[] = {
      {{paths.helperProgram, paths.daemonPayload},
       DaemonInstallRequest{Flags{AdminFlag::markerWasAbsent}}},
      {{paths.helperProgram, paths.daemonPayload, paths.installedProgram},
       DaemonInstallRequest{Flags{AdminFlag::markerWasAbsent, AdminFlag::programWasPresent}}},
      {{paths.helperProgram, paths.daemonPayload, paths.installedProgram, paths.removalMarker},
       DaemonInstallRequest{Flags{}}},
      {{paths.daemonPayload},
       InstallerError{InstallerError::Kind::daemonNotBundled, paths.helperProgram}},
      {{paths.helperProgram},
       InstallerError{InstallerError::Kind::daemonNotBundled, paths.daemonPayload}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DaemonInstallRequest::make(
                  paths, [&](const std::string &path) { return c.present.contains(path); }),
              c.made);
  }
  EXPECT_EQ(InstallerError({InstallerError::Kind::daemonNotBundled, "/x"}).description(),
            "Daemon file missing from bundle: /x");
}

// The flight over a fake runner that keeps each run's completion, so the
// test decides when and how each run ends.
struct FlightHarness {
  // Completions in order of start: `runs[0]` belongs to generation 1, `runs[1]` to generation 2.
  std::vector<DaemonInstallFlight::Completion> runs;
  std::vector<std::function<void()>> mainThread;
  std::vector<std::string> notices;
  // One list for handler, notice and held work, so their order can be compared and not just their
  // presence.
  std::vector<std::string> events;
  // Declared last, so the lists its closures write to exist before it and are destroyed after it.
  // The closures capture `this`, so the harness must not be copied or moved.
  std::shared_ptr<DaemonInstallFlight> flight = DaemonInstallFlight::create(
      [this](const DaemonInstallRequest &, DaemonInstallFlight::Completion completion) {
        runs.push_back(std::move(completion));
      },
      [this](std::function<void()> work) { mainThread.push_back(std::move(work)); },
      [this](const std::string &text) {
        notices.push_back(text);
        events.push_back("notice");
      });

  bool start() {
    return flight->start({}, [this](const AdminRunOutcome &outcome) {
      events.push_back(outcome.kind == AdminRunOutcome::Kind::succeeded ? "handler: ok"
                                                                        : "handler: not ok");
    });
  }
  void drainMainThread() {
    // Taken out first, so closures queued by this work wait for the next drain and the list being
    // walked stays unchanged.
    auto work = std::move(mainThread);
    mainThread.clear();
    for (auto &item : work) {
      item();
    }
  }
};

TEST(DaemonInstallFlightTest, OneRunAtATimeAndHeldWorkRunsAfterTheHandler) {
  FlightHarness h;
  // With no run in flight the closure is refused, not kept, so it does not turn up behind a later
  // run.
  EXPECT_FALSE(h.flight->holdUntilIdle([] {}));
  ASSERT_TRUE(h.start());
  EXPECT_FALSE(h.start());
  // The refused second start must not have reached the runner, or two prompts could be open at
  // once.
  EXPECT_EQ(h.runs.size(), 1u);
  EXPECT_TRUE(h.flight->holdUntilIdle([&] { h.events.push_back("quit"); }));
  h.runs[0](AdminRunOutcome::succeeded());
  EXPECT_TRUE(h.flight->isInFlight()); // until the main thread hears of it
  h.drainMainThread();
  EXPECT_FALSE(h.flight->isInFlight());
  EXPECT_EQ(h.events, (std::vector<std::string>{"handler: ok", "quit"}));
  EXPECT_TRUE(h.notices.empty());
}

TEST(DaemonInstallFlightTest, AFailedRunUnderAHeldQuitLeavesANoticeBeforeTheQuit) {
  // A notice needs both a held quit and an outcome other than success. The third case fails with
  // nothing held: the app stays up, so the handler's own report is enough.
  const struct {
    AdminRunOutcome outcome;
    bool quitHeld;
    std::vector<std::string> notices;
  } cases[] = {
      {AdminRunOutcome::failed("launch refused"),
       true,
       {"Daemon installation failed: launch refused"}},
      {AdminRunOutcome::cancelled(), true, {DaemonInstallFlight::kCancelledNotice}},
      {AdminRunOutcome::failed("launch refused"), false, {}},
      {AdminRunOutcome::succeeded(), true, {}},
  };
  for (const auto &c : cases) {
    FlightHarness h;
    ASSERT_TRUE(h.start());
    if (c.quitHeld) {
      h.flight->holdUntilIdle([&] { h.events.push_back("quit"); });
    }
    h.runs[0](c.outcome);
    h.drainMainThread();
    EXPECT_EQ(h.notices, c.notices);
    if (c.quitHeld && !c.notices.empty()) {
      EXPECT_EQ(h.events, (std::vector<std::string>{"handler: not ok", "notice", "quit"}));
    }
  }
}

TEST(DaemonInstallFlightTest, OutcomesOfOldRunsAndOfAGoneFlightAreIgnored) {
  FlightHarness h;
  ASSERT_TRUE(h.start());
  h.runs[0](AdminRunOutcome::succeeded());
  h.drainMainThread();
  ASSERT_TRUE(h.start());
  // The flight is on generation 2, so an outcome for generation 1 changes nothing: the handler is
  // not called and the current run goes on.
  h.flight->finish(1, AdminRunOutcome::failed("stale"));
  EXPECT_TRUE(h.flight->isInFlight());
  EXPECT_EQ(h.flight->generation(), 2);

  // The outcome is queued while the flight still exists; dropping its owner before the drain makes
  // the weak pointer's lock fail, so the event list keeps just the first run's entry.
  h.runs[1](AdminRunOutcome::succeeded());
  h.flight.reset();
  h.drainMainThread(); // the delivery finds no flight and does nothing
  EXPECT_EQ(h.events, (std::vector<std::string>{"handler: ok"}));
}

TEST(DaemonInstallFlightTest, TheProductionRunnerRunsTheInstallOffTheMainThreadWithADeadline) {
  dispatch::ManualExecutor executor;
  auto queue = executor.makeSerialQueue("com.corvanta.daemon-installer");
  platform::FakeAdminRunner admin;
  admin.answer = [](platform::AdminVerb) { return AdminRunOutcome::failed("no"); };
  std::vector<AdminRunOutcome> outcomes;
  // The runner is called directly, without a flight, so `outcomes` is filled from the queue with
  // no delivery step between.
  DaemonInstallFlight::productionRunner(admin, queue)(
      DaemonInstallRequest{{AdminFlag::markerWasAbsent}},
      [&](AdminRunOutcome outcome) { outcomes.push_back(outcome); });
  // Until the executor is run the install is only queued; a call recorded here would mean it ran
  // on the caller's thread.
  EXPECT_TRUE(admin.calls().empty());
  executor.runUntilIdle();
  ASSERT_EQ(admin.calls().size(), 1u);
  EXPECT_EQ(admin.calls()[0].verb, platform::AdminVerb::installDaemon);
  EXPECT_EQ(admin.calls()[0].flags, std::vector<AdminFlag>{AdminFlag::markerWasAbsent});
  EXPECT_EQ(admin.calls()[0].timeoutSeconds, DaemonInstallFlight::kRunDeadlineSeconds);
  EXPECT_EQ(outcomes, std::vector<AdminRunOutcome>{AdminRunOutcome::failed("no")});
}

TEST(DaemonLoadedCheckTest, LoadedMeansKnownAndEnabledOrRunning) {
  using Show = platform::ServiceControl::ShowResult;
  using State = platform::ServiceControl::UnitState;
  // `enabled-runtime` passes on its prefix, and `activating` passes although the unit is disabled.
  // `masked` already fails on its load state, and a failed reading holds no unit state at all.
  const struct {
    Show shown;
    bool loaded;
  } cases[] = {
      {State{"loaded", "enabled", "active"}, true},
      {State{"loaded", "enabled", "failed"}, true},
      {State{"loaded", "enabled-runtime", "inactive"}, true},
      {State{"loaded", "disabled", "activating"}, true},
      {State{"loaded", "disabled", "inactive"}, false},
      {State{"not-found", "", "inactive"}, false},
      {State{"masked", "masked", "inactive"}, false},
      {platform::ServiceControl::Failure{"systemctl timed out"}, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DaemonLoadedCheck::isLoaded(c.shown), c.loaded);
  }

  dispatch::ManualExecutor executor;
  auto worker = executor.makeSerialQueue("worker");
  platform::FakeServiceControl services;
  services.answer = [](const std::string &) { return State{"loaded", "enabled", "active"}; };
  // Holds what the check delivers, so the answer can be seen to wait for the main thread.
  std::vector<std::function<void()>> mainThread;
  std::optional<bool> answer;
  DaemonLoadedCheck::start(
      services, worker, [&](std::function<void()> work) { mainThread.push_back(std::move(work)); },
      [&](bool loaded) { answer = loaded; });
  EXPECT_TRUE(services.units.empty()); // nothing runs on the caller's thread
  executor.runUntilIdle();
  EXPECT_EQ(services.units, std::vector<std::string>{"com.corvanta.daemon.service"});
  // The read is done by now, but `answer` is set only when the delivered closure runs.
  ASSERT_EQ(mainThread.size(), 1u);
  mainThread[0]();
  EXPECT_EQ(answer, true);
}

} // namespace
} // namespace qm
