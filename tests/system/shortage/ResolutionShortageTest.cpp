// The installed system when a change lands while its names cannot be
// resolved: an ordinary user (uid 1001) holds every ephemeral UDP port of
// the machine, or the resolver answers nothing for a while. Either way the
// new site's address reaches the filter's state within 30 s of the cause's
// end, without another change, and while the names go unanswered a health
// line says the resolution is incomplete.

#include "support/FakeBackend.h"
#include "support/InstalledSystem.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/SiteReach.h"
#include "support/UserFilledDisk.h"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qm {
namespace {

namespace installed = testing::installed;
using installed::blockingPolicy;
using installed::daemonLog;
using installed::logs;
using installed::stateHolds;
using testing::readText;
using testing::runCommand;
using testing::steadyAddress;
using testing::waitFor;

constexpr const char *innerVariable = "QM_RESOLUTION_SHORTAGE_TEST_INNER";
constexpr const char *incomplete = "ENFORCEMENT-HEALTH: resolution INCOMPLETE";
constexpr double withinSeconds = 30;

// Whether a UDP socket can still get a port of its own.
bool aPortIsFree() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0;
  ::close(fd);
  return bound;
}

// The daemon's log written since `from`.
std::string logSince(std::size_t from) {
  const std::string text = readText(daemonLog).value_or("");
  return text.size() > from ? text.substr(from) : "";
}

class ResolutionShortageTest : public testing::InstalledOnSmallDisk {
protected:
  // The change that adds steady.example, by the event stream and the poll.
  void addSteadyExample() {
    const auto policy = blockingPolicy({"blocked.example", "steady.example"});
    backend->on("GET", fakes::FakeBackend::blockingStatePath, fakes::FakeReply::json(policy));
    backend->events().pushEnvelope("blocking_state_changed", policy, 2);
  }
};

TEST_F(ResolutionShortageTest, ANameResolvedWhileAUserHoldsEveryUdpPortReachesTheFilter) {
  if (!installedInside(innerVariable)) {
    return;
  }
  ASSERT_EQ(installed::firstLook(), "") << logs();
  ASSERT_TRUE(backend->events().waitForConnections(1, std::chrono::seconds(20))) << logs();
  ASSERT_FALSE(stateHolds(steadyAddress));

  std::optional<bool> heldThroughout;
  std::size_t logAtChange = 0;
  bool listedDuringTheHold = false;
  {
    testing::AppProcess holder({QM_UDP_PORT_HOLDER_PATH, "/home/user1001/ports"}, 1001,
                               "/home/user1001");
    ASSERT_TRUE(waitFor(60, [] {
      return readText("/home/user1001/ports").value_or("").starts_with("full ");
    })) << "the user took no port";
    ASSERT_FALSE(aPortIsFree()) << readText("/home/user1001/ports").value_or("");
    std::printf("uid 1001 holds every port: %s", readText("/home/user1001/ports")->c_str());

    logAtChange = readText(daemonLog).value_or("").size();
    addSteadyExample();
    // The change has landed once the daemon asked for its names; it is then
    // held for 20 s more.
    EXPECT_TRUE(waitFor(20, [&] {
      return logSince(logAtChange).find("steady.example") != std::string::npos;
    })) << logs();
    listedDuringTheHold = waitFor(20, [] { return stateHolds(steadyAddress); });
    // Ports others let go are taken again within 50 ms: still held at the end.
    heldThroughout = waitFor(2, [] { return !aPortIsFree(); });
  }
  EXPECT_TRUE(*heldThroughout) << "the ports were not held throughout";

  const auto releasedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitFor(withinSeconds, [] { return stateHolds(steadyAddress); }))
      << "steady.example's address did not reach the filter's state within " << withinSeconds
      << " s of the ports' release\n"
      << logs();
  const double after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - releasedAt).count();
  std::printf("steady.example listed %s (%.2f s after the release)\n",
              listedDuringTheHold ? "during the hold" : "after the hold", after);
  // Listed only after the hold: meanwhile the log said why.
  if (!listedDuringTheHold) {
    EXPECT_NE(logSince(logAtChange).find(incomplete), std::string::npos) << logs();
  }
}

TEST_F(ResolutionShortageTest, ANameTheResolverLeftUnansweredIsAskedAgainUntilItIsAnswered) {
  if (!installedInside(innerVariable)) {
    return;
  }
  ASSERT_EQ(installed::firstLook(), "") << logs();
  ASSERT_TRUE(backend->events().waitForConnections(1, std::chrono::seconds(20))) << logs();

  // Nothing reaches the resolver, over UDP or TCP, until the rules go.
  const std::vector<std::vector<std::string>> silence = {
      {"OUTPUT", "-p", "udp", "--dport", "53", "-j", "DROP"},
      {"OUTPUT", "-p", "tcp", "--dport", "53", "-j", "DROP"},
  };
  for (const auto &rule : silence) {
    std::vector<std::string> insert = {"iptables", "-w", "-I"};
    insert.insert(insert.end(), rule.begin(), rule.end());
    ASSERT_EQ(runCommand(insert).exitStatus, 0);
  }
  const std::size_t logAtChange = readText(daemonLog).value_or("").size();
  addSteadyExample();
  EXPECT_TRUE(waitFor(30,
                      [&] {
                        const std::string since = logSince(logAtChange);
                        return since.find(incomplete) != std::string::npos &&
                               since.find("steady.example") != std::string::npos;
                      }))
      << "no health line said the resolution was incomplete\n"
      << logs();
  // Still unanswered, asked again more than once meanwhile.
  EXPECT_TRUE(waitFor(30, [&] { return testing::count(logSince(logAtChange), incomplete) >= 3; }))
      << logs();
  EXPECT_FALSE(stateHolds(steadyAddress));

  for (const auto &rule : silence) {
    std::vector<std::string> remove = {"iptables", "-w", "-D"};
    remove.insert(remove.end(), rule.begin(), rule.end());
    ASSERT_EQ(runCommand(remove).exitStatus, 0);
  }
  const auto answeredAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitFor(withinSeconds, [] { return stateHolds(steadyAddress); }))
      << "steady.example's address did not reach the filter's state within " << withinSeconds
      << " s of the resolver's answering again\n"
      << logs();
  std::printf("steady.example listed %.2f s after the resolver answered again\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - answeredAt).count());
  EXPECT_NE(logSince(logAtChange).find("ENFORCEMENT-HEALTH: resolution complete again"),
            std::string::npos)
      << logs();
}

} // namespace
} // namespace qm
