// The installed system on a one-partition machine whose small file system an
// ordinary user (uid 1001) fills, every block and inode, while the daemon's
// lease lapses: 40 content filters start and end in the daemon's one life,
// and 40 connections are made to its liveness socket and closed (which no
// ordinary user can reach), and the next filter still finds the daemon
// alive: blocked.example stays refused while allowed.example answers, at
// every look.

#include "base/files/Descriptor.h"
#include "support/FakeBackend.h"
#include "support/InstalledSystem.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"
#include "support/SiteReach.h"
#include "support/UserFilledDisk.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace installed = testing::installed;
using installed::daemonUnit;
using installed::filterState;
using installed::filterUnit;
using installed::logs;
using installed::mainPid;
using nlohmann::json;
using testing::lookAtTheSites;
using testing::readText;
using testing::runCommand;
using testing::waitFor;

constexpr const char *innerVariable = "QM_LIVENESS_WEAR_TEST_INNER";
const std::string livenessSocket = "/var/run/com.corvanta.daemon.liveness";
constexpr int rounds = 40;

// Whether the lease in the filter's state has lapsed, by the clock it is
// written on.
bool leaseLapsed() {
  const json state = json::parse(readText(filterState).value_or(""), nullptr, false);
  if (!state.is_object() || !state.contains("leaseUntilUptimeNs") ||
      !state["leaseUntilUptimeNs"].is_number_unsigned()) {
    return false;
  }
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t uptimeNs =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + now.tv_nsec;
  return state["leaseUntilUptimeNs"].get<std::uint64_t>() < uptimeNs;
}

// A connection made and closed at once, as any of root's programs could.
bool connectAndClose() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, livenessSocket.data(), livenessSocket.size());
  const files::Descriptor connection(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  return ::connect(connection.get(), reinterpret_cast<const sockaddr *>(&address),
                   sizeof address) == 0;
}

// Whether an ordinary user can connect to the liveness socket: never.
bool userCanConnect(uid_t user) {
  const pid_t child = testing::forkAsAccount(user, [] { ::_exit(connectAndClose() ? 0 : 1); });
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The filter ends as in a crash; the service manager starts another. The
// new one is judged once its queue is bound, when the blocked site is first
// refused, and must then hold through a few looks; until then the blocked
// site may go unanswered, but never answer. Empty when it held.
std::string restartFilterAndLook() {
  const std::string before = mainPid(filterUnit);
  if (before.empty() || ::kill(std::stoi(before), SIGKILL) != 0) {
    return "no filter to end";
  }
  if (!waitFor(20, [&] {
        const std::string now = mainPid(filterUnit);
        return !now.empty() && now != before;
      })) {
    return "no new filter";
  }
  std::string seen;
  const bool enforcing = waitFor(15, [&] {
    seen = lookAtTheSites();
    return seen.empty() || seen.starts_with("blocked.example: answered");
  });
  if (seen.starts_with("blocked.example: answered")) {
    return "while the new filter started: " + seen;
  }
  if (!enforcing) {
    return "the new filter never enforced: " + seen;
  }
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (const std::string failed = lookAtTheSites(); !failed.empty()) {
      return failed;
    }
  }
  return {};
}

class LivenessWearTest : public testing::InstalledOnSmallDisk {};

TEST_F(LivenessWearTest, FiltersAndConnectionsThatEndedNeverOpenTheNextFilterAtALapse) {
  if (!installedInside(innerVariable)) {
    return;
  }
  ASSERT_EQ(installed::firstLook(), "") << logs();
  const std::string daemonPid = mainPid(daemonUnit);
  ASSERT_NE(daemonPid, "");

  // The user fills the disk; the state file is made immutable as well, so
  // the lease lapses whatever room the daemon keeps for its writes.
  testing::UserFilledDisk disk;
  ASSERT_TRUE(disk.waitFull(60)) << "the user took no room";
  EXPECT_TRUE(testing::UserFilledDisk::isFull());
  ASSERT_EQ(runCommand({"chattr", "+i", filterState}).exitStatus, 0);
  std::vector<std::string> failures;
  const bool lapsed = waitFor(90, [&] {
    if (const std::string failed = lookAtTheSites(); !failed.empty()) {
      failures.push_back("before the lapse: " + failed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return leaseLapsed();
  });
  ASSERT_TRUE(lapsed) << "the lease never lapsed\n" << logs();

  for (int round = 1; round <= rounds; ++round) {
    if (const std::string failed = restartFilterAndLook(); !failed.empty()) {
      failures.push_back("filter " + std::to_string(round) + ": " + failed);
      break;
    }
  }
  int connected = 0;
  for (int i = 0; i < rounds; ++i) {
    connected += connectAndClose() ? 1 : 0;
  }
  EXPECT_EQ(connected, rounds) << "the liveness socket refused connections";
  EXPECT_FALSE(userCanConnect(1001)) << "an ordinary user reached the liveness socket";
  // The filter that runs, then one more after them all.
  for (int i = 0; i < 3; ++i) {
    if (const std::string failed = lookAtTheSites(); !failed.empty()) {
      failures.push_back("after the connections: " + failed);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (const std::string failed = restartFilterAndLook(); !failed.empty()) {
    failures.push_back("the last filter: " + failed);
  }
  EXPECT_TRUE(leaseLapsed()) << "the lease was renewed meanwhile";
  EXPECT_TRUE(testing::UserFilledDisk::isFull()) << "the disk was not held full throughout";
  EXPECT_EQ(mainPid(daemonUnit), daemonPid) << "the daemon did not live throughout";
  runCommand({"chattr", "-i", filterState});
  disk.release();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << logs();
}

} // namespace
} // namespace qm
