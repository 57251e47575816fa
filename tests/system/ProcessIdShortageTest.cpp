// The installed system while an ordinary user (uid 1001) holds every free
// process id of the sandbox's PID namespace, whose own pid_max is lowered
// for it (this kernel keeps one per namespace; the host's is never touched):
// through 25 s of shortage, two lease renewals and a policy change, and after
// it, blocked.example stays refused (each look paired with one at a site no
// policy lists, which must answer); a metered app's session ends on time
// and the app is killed, and the site and the app the change blocks are
// enforced within 10 s of it, all while the ids are held; once the policy
// lifts the site again allowed.example answers, and the daemon and the
// content filter are the processes they were, or the service manager had
// them back within 2 s of their end.

#include "support/FakeBackend.h"
#include "support/InstalledSystem.h"
#include "support/ManagerLogStamp.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/SiteReach.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
namespace installed = testing::installed;
using installed::daemonUnit;
using installed::filterUnit;
using installed::logs;
using nlohmann::json;
using testing::allowedAddress;
using testing::allowedAnswer;
using testing::blockedAddress;
using testing::reach;
using testing::readText;
using testing::refused;
using testing::waitFor;

constexpr const char *innerVariable = "QM_PROCESS_ID_SHORTAGE_TEST_INNER";
const std::string pidMax = "/proc/sys/kernel/pid_max";
constexpr uid_t user = 1001;
constexpr int holdSeconds = 25;
// The namespace's pid_max while the user holds its ids: above the 300 the
// kernel keeps for early processes, so a few hundred ids are the user's to
// take.
constexpr int shortPidMax = 600;
// The init PID namespace's inode (the kernel's PROC_PID_INIT_INO).
constexpr ino_t initPidNamespace = 0xEFFFFFFC;
const std::string meteredBundle = "com.example.metered";
// The metered app's budget from the backend's answer to its open: it ends
// while the ids are held.
constexpr double meteredBudgetSeconds = 14;
// How soon a change, or a budget's end, is enforced while the ids are held.
constexpr double enforcedWithinSeconds = 10;

json policy(const std::vector<std::string> &blockedApps,
            const std::vector<std::string> &blockedDomains = {"blocked.example"}) {
  json frame = fakes::FakeBackend::defaultBlockingState();
  // Not a blocking session, so the metered app may run on its budget; the
  // listed sites and apps are blocked all the same.
  frame["should_block"] = false;
  frame["blocked_domains"] = blockedDomains;
  frame["blocked_apps"] = blockedApps;
  frame["auto_track_apps"] = {meteredBundle};
  return frame;
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> managerLinesFrom(std::size_t first) {
  std::vector<std::string> lines;
  std::istringstream text(readText(installed::managerLog).value_or(""));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(first, lines.size())),
                                  lines.end());
}

double stampOf(const std::string &line) { return testing::managerLogStampOf(line); }

// The longest time `unit` was down in `lines`: from each end of its main
// process to its next start (infinite when none came); 0 when it never ended.
double longestOutage(const std::vector<std::string> &lines, const std::string &unit) {
  double longest = 0;
  std::optional<double> endedAt;
  for (const std::string &line : lines) {
    if (line.find("] " + unit + ": Main process exited") != std::string::npos && !endedAt) {
      endedAt = stampOf(line);
    } else if (line.find("] " + unit + ": Started, main PID ") != std::string::npos && endedAt) {
      longest = std::max(longest, stampOf(line) - *endedAt);
      endedAt.reset();
    }
  }
  return endedAt ? std::numeric_limits<double>::infinity() : longest;
}

bool filterDropped(const std::string &address) {
  return readText(installed::filterLog)
             .value_or("")
             .find("drop flow match=ip ip=" + address + "\n") != std::string::npos;
}

// Whether this kernel keeps pid_max per PID namespace (6.14 and later):
// before that the setting is the whole machine's.
bool pidMaxIsPerNamespace() {
  utsname names{};
  int major = 0;
  int minor = 0;
  return ::uname(&names) == 0 && std::sscanf(names.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 14));
}

TEST(ProcessIdShortageTest, AUserHoldingEveryProcessIdNeitherEndsNorOpensTheSystem) {
  if (!pidMaxIsPerNamespace()) {
    GTEST_SKIP() << "this kernel's pid_max is the whole machine's, never to be lowered by a test";
  }
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  struct stat namespaceInfo {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &namespaceInfo), 0);
  ASSERT_NE(namespaceInfo.st_ino, initPidNamespace) << "not in a PID namespace of its own";

  fakes::FakeBackend backend;
  backend.serveActiveAccount(policy({"com.example.distraction"}));
  std::mutex budgetLock;
  std::optional<double> budgetEnd;
  backend.respond("POST", "/tasks/auto-track/", [&](const fakes::RecordedRequest &) {
    std::lock_guard lock(budgetLock);
    budgetEnd = wallNow() + meteredBudgetSeconds;
    return fakes::FakeReply::json(
        {{"session_id", "shortage-session"}, {"auto_track_until_epoch", *budgetEnd}});
  });
  backend.on("POST", "/tasks/auto-track/close/", fakes::FakeReply::json(json::object()));
  const auto up =
      installed::install({QM_SOURCE_DIR, QM_STAND_IN_SERVERS, QM_BUILD_DIR}, backend.baseURL());
  ASSERT_EQ(up.exitStatus, 0) << up.output;
  ASSERT_EQ(installed::firstLook(), "") << logs();
  ASSERT_TRUE(backend.events().waitForConnections(1, std::chrono::seconds(20))) << logs();
  ASSERT_NE(installed::mainPid(daemonUnit), "");
  ASSERT_NE(installed::mainPid(filterUnit), "");
  const std::size_t managerMark = managerLinesFrom(0).size();
  // Started now: no process can be started while the ids are held. The
  // latecomer runs freely until the change blocks it; the metered app runs
  // on a budget that ends during the hold.
  testing::AppProcess lateApp(
      testing::makeApp("Latecomer.app", "com.example.latecomer", "latecomer"));
  testing::AppProcess meteredApp(testing::makeApp("Metered.app", meteredBundle, "metered"));
  ASSERT_TRUE(backend.waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(20))) << logs();
  const std::string holder = "/run/qm-process-id-holder";
  fs::copy_file(QM_PROCESS_ID_HOLDER_PATH, holder);
  ::chmod(holder.c_str(), 0755);

  // The shortage: the namespace's own pid_max, then a user's threads on
  // every id left under it.
  const std::string ownPidMax = readText(pidMax).value_or("");
  ASSERT_NE(ownPidMax, "");
  std::ofstream(pidMax) << shortPidMax << "\n";
  ASSERT_EQ(readText(pidMax).value_or(""), std::to_string(shortPidMax) + "\n");
  // The user's own file, for the holder's report.
  const std::string report = "/run/qm-process-id-holder.report";
  std::ofstream{report};
  ASSERT_EQ(::chown(report.c_str(), user, user), 0);
  testing::BlockedSiteLooks during;
  testing::BlockedSiteLooks after;
  std::set<std::string> leases{installed::leaseOf()};
  std::optional<double> changedAt;
  std::optional<double> siteRefusedAt;
  std::optional<double> lateAppKilledAt;
  std::optional<double> meteredClosedAt;
  std::optional<double> meteredKilledAt;
  double heldUntil = 0;
  {
    testing::AppProcess holding({holder, report}, user);
    const bool full =
        waitFor(30, [&] { return readText(report).value_or("").starts_with("full "); });
    if (full) {
      const auto start = std::chrono::steady_clock::now();
      bool pushed = false;
      for (int second = 1; second <= holdSeconds; ++second) {
        during.take();
        leases.insert(installed::leaseOf());
        if (!pushed && second >= 5) {
          // The policy changes while the ids are held: another app and
          // another site blocked.
          const json changed = policy({"com.example.distraction", "com.example.latecomer"},
                                      {"blocked.example", "allowed.example"});
          backend.on("GET", fakes::FakeBackend::blockingStatePath, fakes::FakeReply::json(changed));
          backend.events().pushEnvelope("blocking_state_changed", changed, 2);
          changedAt = wallNow();
          pushed = true;
        }
        // The site counts as refused once the filter's state holds it and
        // the filter's own line shows that it refused the flow, while the
        // stand-in internet answers.
        if (changedAt && !siteRefusedAt && installed::stateHolds(allowedAddress) &&
            refused(reach(allowedAddress)) && filterDropped(allowedAddress) &&
            testing::standInAnswers()) {
          siteRefusedAt = wallNow();
        }
        if (!lateAppKilledAt && lateApp.killed()) {
          lateAppKilledAt = wallNow();
        }
        if (!meteredClosedAt && !backend.requestsTo("/tasks/auto-track/close/").empty()) {
          meteredClosedAt = wallNow();
        }
        if (!meteredKilledAt && meteredApp.killed()) {
          meteredKilledAt = wallNow();
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
      }
    }
    heldUntil = wallNow();
    std::ofstream(pidMax) << ownPidMax;
    ASSERT_TRUE(full) << "the holder took no ids";
  }
  EXPECT_NE(readText(report).value_or(""), "full 0\n");
  for (int second = 0; second < 5; ++second) {
    after.take();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  EXPECT_EQ(during.failures("of the shortage"), std::vector<std::string>{}) << logs();
  EXPECT_EQ(after.failures("after the shortage"), std::vector<std::string>{}) << logs();
  leases.erase("");
  // The first lease and at least two renewals of it.
  EXPECT_GE(leases.size(), 3u) << logs();

  // The change and the budget's end, each enforced in time while the ids
  // were held.
  ASSERT_TRUE(changedAt);
  std::optional<double> budgetEnded;
  {
    std::lock_guard lock(budgetLock);
    budgetEnded = budgetEnd;
  }
  ASSERT_TRUE(budgetEnded);
  ASSERT_LT(*budgetEnded + enforcedWithinSeconds, heldUntil) << "the budget outlasted the hold";
  const auto inTime = [](const char *what, const std::optional<double> &at, double since,
                         double within) {
    if (!at) {
      return std::string(what) + " not during the hold";
    }
    return *at - since <= within ? std::string()
                                 : std::string(what) + " " + std::to_string(*at - since) +
                                       " s after, not within " + std::to_string(within) + " s";
  };
  std::vector<std::string> late;
  for (const std::string &failure :
       {inTime("the added site refused", siteRefusedAt, *changedAt, enforcedWithinSeconds),
        inTime("the added app killed", lateAppKilledAt, *changedAt, enforcedWithinSeconds),
        inTime("the metered session closed", meteredClosedAt, *budgetEnded, 3.0),
        inTime("the metered app killed", meteredKilledAt, *budgetEnded, 5.0)}) {
    if (!failure.empty()) {
      late.push_back(failure);
    }
  }
  EXPECT_TRUE(late.empty()) << ::testing::PrintToString(late) << "\n" << logs();

  // The site lifted again: it answers, so the filter never failed closed.
  const json lifted = policy({"com.example.distraction", "com.example.latecomer"});
  backend.on("GET", fakes::FakeBackend::blockingStatePath, fakes::FakeReply::json(lifted));
  backend.events().pushEnvelope("blocking_state_changed", lifted, 3);
  EXPECT_TRUE(waitFor(30, [] { return reach(allowedAddress) == allowedAnswer; })) << logs();

  // The same processes, or back within 2 s of each end.
  const auto lines = managerLinesFrom(managerMark);
  for (const std::string &unit : {daemonUnit, filterUnit}) {
    EXPECT_LE(longestOutage(lines, unit), 2.0) << unit << " was down too long\n" << logs();
  }
}

} // namespace
} // namespace qm
