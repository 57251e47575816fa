#pragma once

// The set-up of the system tests of the real daemon's app enforcement (kills,
// metered apps, their notices): each test re-runs itself inside the sandbox,
// whose PID namespace holds only the test, the daemon and the processes the
// test starts; a fake backend serves the lists of apps, and the daemon's state
// is seeded signed in. For the system tests of qm_system_tests only.

#include "support/DevDaemon.h"
#include "support/FakeBackend.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace qm::testing {

// The ids the tests give the apps they list: no program of the machine's
// carries them.
inline const std::string blockedBundleId = "com.example.qmsystest.blocked";
inline const std::string meteredBundleId = "com.example.qmsystest.metered";

// The apps a frame lists, by id or program name.
struct AppLists {
  std::vector<std::string> blocked;
  std::vector<std::string> metered;
};

class AppKillSandbox : public ::testing::Test {
protected:
  void SetUp() override {
    enterSandbox(inside, "QM_APP_KILL_SANDBOX_INNER", QM_SANDBOX_SCRIPT);
    if (!inside) {
      return;
    }
    backend = std::make_unique<fakes::FakeBackend>();
    ASSERT_TRUE(devDaemon::seed());
  }

  // Serves a frame that lists `lists`, starts the daemon (`program`, the
  // build's own unless given) and waits until it has synced them; false when
  // it did not within 20 s.
  bool startDaemonWith(const AppLists &lists, const std::string &program = QM_DAEMON_PATH) {
    // One daemon at a time: the one before is stopped before the frame
    // changes.
    daemon.reset();
    nlohmann::json frame = fakes::FakeBackend::defaultBlockingState();
    frame["blocked_apps"] = lists.blocked;
    frame["auto_track_apps"] = lists.metered;
    backend->on("GET", fakes::FakeBackend::blockingStatePath, fakes::FakeReply::json(frame));
    daemon = std::make_unique<DaemonProcess>(program, backend->baseURL());
    return waitFor(20, [&] {
      const auto state = devDaemon::synced();
      return state && state->blockedApps == lists.blocked && state->autoTrackApps == lists.metered;
    });
  }

  // False outside the sandbox, where SetUp has run the test inside it: the
  // body is to do nothing.
  bool inside = false;
  std::unique_ptr<fakes::FakeBackend> backend;
  // Declared last, so that it stops first: nothing it asks of the backend is
  // left unanswered.
  std::unique_ptr<DaemonProcess> daemon;
};

} // namespace qm::testing
