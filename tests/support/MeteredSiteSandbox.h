#pragma once

// The set-up of the system tests of a metered site across accounts: each test
// re-runs itself inside the sandbox, where the real daemon meters one site
// (MeteredSiteDaemon) and the person, uid 1000, is at the seat. For the
// system tests of qm_system_tests only.

#include "support/FakeBackend.h"
#include "support/MeteredSiteDaemon.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>

namespace qm::testing {

class MeteredSiteSandbox : public ::testing::Test {
protected:
  static constexpr uid_t personUid = 1000;

  void SetUp() override {
    enterSandbox(inside, "QM_METERED_SITE_SANDBOX_INNER", QM_SANDBOX_SCRIPT);
  }

  // Seats the person and starts it all with `token` signed in; false when
  // the daemon did not come up.
  bool startSite(const std::string &token = "system-test-token") {
    seat.bringToFront(personUid);
    return site.start(token);
  }

  // False outside the sandbox, where SetUp has run the test inside it: the
  // body is to do nothing.
  bool inside = false;
  SeatSessions seat;
  MeteredSiteDaemon site;
  fakes::FakeBackend &backend = site.backend;
};

} // namespace qm::testing
