// The installed system on a one-partition machine whose small file system an
// ordinary user (uid 1001) fills, every block and inode, while the daemon's
// lease lapses: 40 content filters start and end in the daemon's one life,
// and 40 connections are made to its liveness socket and closed (which no
// ordinary user can reach), and the next filter still finds the daemon
// alive: blocked.example stays refused while allowed.example answers, at
// every look.

#include "support/FakeBackend.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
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

using nlohmann::json;
using testing::reach;
using testing::readText;
using testing::refused;
using testing::runCommand;
using testing::waitFor;

constexpr const char *innerVariable = "QM_LIVENESS_WEAR_TEST_INNER";
const std::string filterState = "/Library/Application Support/Quillmarch/filter_state.json";
const std::string filterUnit = "com.corvanta.QuillmarchMac.Sievelark.service";
const std::string daemonUnit = "com.corvanta.daemon.service";
const std::string livenessSocket = "/var/run/com.corvanta.daemon.liveness";
// The stand-in internet's sites (tests/support/sandbox-system.sh).
const std::string allowedAddress = "198.51.100.10";
const std::string blockedAddress = "198.51.100.20";
const std::string allowedAnswer = "answered: hello from " + allowedAddress + ":80\n";
constexpr int rounds = 40;

std::string mainPid(const std::string &unit) {
  const std::string pid = readText("/run/qm-services/" + unit + ".pid").value_or("");
  return pid.substr(0, pid.find('\n'));
}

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

// One look: the blocked site refused, and the allowed one answering, so a
// refusal is the filter's and not a stand-in internet that is gone. Empty
// when both hold, else what was seen.
std::string look() {
  const std::string blocked = reach(blockedAddress);
  const std::string allowed = reach(allowedAddress);
  if (refused(blocked) && allowed == allowedAnswer) {
    return {};
  }
  return "blocked.example: " + blocked + "; allowed.example: " + allowed;
}

// A connection made and closed at once, as any of root's programs could.
bool connectAndClose() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, livenessSocket.data(), livenessSocket.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Whether an ordinary user can connect to the liveness socket: never.
bool userCanConnect(uid_t user) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(user) != 0 || ::setuid(user) != 0) {
      ::_exit(2);
    }
    ::_exit(connectAndClose() ? 0 : 1);
  }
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
    seen = look();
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
    if (const std::string failed = look(); !failed.empty()) {
      return failed;
    }
  }
  return {};
}

std::string logs() {
  const std::string filterLog =
      readText("/var/log/qm-services/" + filterUnit + ".log").value_or("(none)");
  return "daemon log:\n" + readText("/var/log/quillmarch-daemon.log").value_or("(none)") +
         "\ncontent filter log (end):\n" +
         filterLog.substr(filterLog.size() > 6000 ? filterLog.size() - 6000 : 0);
}

TEST(LivenessWearTest, FiltersAndConnectionsThatEndedNeverOpenTheNextFilterAtALapse) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  fakes::FakeBackend backend;
  json frame = fakes::FakeBackend::defaultBlockingState();
  frame["should_block"] = true;
  frame["blocked_domains"] = {"blocked.example"};
  backend.serveActiveAccount(frame);
  const auto up = testing::installOnSmallFileSystem(false, QM_SOURCE_DIR, QM_STAND_IN_SERVERS,
                                                    backend.baseURL(), QM_BUILD_DIR);
  ASSERT_EQ(up.exitStatus, 0) << up.output;
  ASSERT_TRUE(waitFor(30, [] {
    return readText(filterState).value_or("").find("\"" + blockedAddress + "\"") !=
           std::string::npos;
  })) << logs();
  ASSERT_EQ(look(), "") << logs();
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
    if (const std::string failed = look(); !failed.empty()) {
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
    if (const std::string failed = look(); !failed.empty()) {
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
