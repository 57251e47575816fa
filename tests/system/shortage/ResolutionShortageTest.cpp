// The installed system when a change lands while its names cannot be
// resolved: an ordinary user (uid 1001) holds every ephemeral UDP port of
// the machine, or the resolver answers nothing for a while. Either way the
// new site's address reaches the filter's state within 30 s of the cause's
// end, without another change, and while the names go unanswered a health
// line says the resolution is incomplete. With the sockets the daemon kept
// for its queries, the user holding every UDP and TCP port keeps no site of
// a change from being refused while the ports are held, in one shortage
// after another.

#include "daemon/dns/DNSResolver.h"
#include "support/FakeBackend.h"
#include "support/InstalledSystem.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"
#include "support/SiteReach.h"
#include "support/UserFilledDisk.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace installed = testing::installed;
using installed::blockingPolicy;
using installed::daemonLog;
using installed::logs;
using installed::stateHolds;
using testing::reach;
using testing::readText;
using testing::runCommand;
using testing::steadyAddress;
using testing::waitFor;

constexpr const char *innerVariable = "QM_RESOLUTION_SHORTAGE_TEST_INNER";
constexpr const char *incomplete = "ENFORCEMENT-HEALTH: resolution INCOMPLETE";
constexpr double withinSeconds = 30;

// Whether a socket of `type` (UDP unless told) can still get a port of its
// own.
bool aPortIsFree(int type = SOCK_DGRAM) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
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

// The sites the stand-in internet serves for changes that add one after
// another.
struct AddedSite {
  const char *name;
  std::string address;
};
const AddedSite addedSites[] = {{"first.example", "198.51.100.41"},
                                {"second.example", "198.51.100.42"},
                                {"third.example", "198.51.100.43"}};

// The ports the kernel lends in the sandbox's network, narrowed before the
// system starts so that the user takes them all in a moment; the test's own
// looks at the sites come from ports above them, which root may name.
constexpr const char *narrowedPorts = "echo '40000 40511' >/proc/sys/net/ipv4/ip_local_port_range";
constexpr std::uint16_t firstLookPort = 50000;
const std::string portReport = "/home/user1001/ports";

// The local ports in 40000-40511 of root's UDP sockets, as /proc/net/udp
// and udp6 show them to every account: the daemon's kept sockets among them.
std::vector<std::pair<int, std::uint16_t>> rootPortsInTheRange() {
  std::vector<std::pair<int, std::uint16_t>> ports;
  for (const auto &[path, family] :
       {std::pair{"/proc/net/udp", AF_INET}, std::pair{"/proc/net/udp6", AF_INET6}}) {
    std::istringstream table(readText(path).value_or(""));
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
      const auto colon = local.rfind(':');
      const unsigned long port =
          colon == std::string::npos ? 0 : std::stoul(local.substr(colon + 1), nullptr, 16);
      if (uid == "0" && port >= 40000 && port <= 40511) {
        ports.emplace_back(family, static_cast<std::uint16_t>(port));
      }
    }
  }
  return ports;
}

// How many of `ports` a process of uid 1001 binds, with every option that
// shares a port: none may be.
int portsTheUserTakes(const std::vector<std::pair<int, std::uint16_t>> &ports) {
  const pid_t child = testing::forkAsAccount(1001, [&] {
    int taken = 0;
    for (const auto &[family, port] : ports) {
      const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in6 any6{};
      any6.sin6_family = AF_INET6;
      any6.sin6_port = htons(port);
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_port = htons(port);
      const bool bound =
          family == AF_INET6
              ? ::bind(fd, reinterpret_cast<const sockaddr *>(&any6), sizeof any6) == 0
              : ::bind(fd, reinterpret_cast<const sockaddr *>(&any4), sizeof any4) == 0;
      taken += bound ? 1 : 0;
      ::close(fd);
    }
    ::_exit(std::min(taken, 100));
  });
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// Three changes in a row, each adding a site while uid 1001 holds every UDP
// and TCP port: each new site is refused while its hold lasts, and the
// ports are held throughout.
TEST_F(ResolutionShortageTest, EachSiteAddedWhileAUserHoldsEveryPortIsRefusedDuringTheHold) {
  if (!installedInside(innerVariable, {}, narrowedPorts)) {
    return;
  }
  ASSERT_EQ(installed::firstLook(), "") << logs();
  ASSERT_TRUE(backend->events().waitForConnections(1, std::chrono::seconds(20))) << logs();

  std::vector<std::string> blocked = {"blocked.example"};
  std::uint16_t lookPort = firstLookPort;
  std::int64_t eventId = 2;
  for (const auto &site : addedSites) {
    SCOPED_TRACE(site.name);
    ASSERT_TRUE(waitFor(10, [] { return aPortIsFree(SOCK_DGRAM) && aPortIsFree(SOCK_STREAM); }))
        << "the last hold's ports were never let go";
    ASSERT_EQ(reach(site.address, lookPort++), "answered: hello from " + site.address + ":80\n");
    std::filesystem::remove(portReport);
    testing::AppProcess holder({QM_UDP_PORT_HOLDER_PATH, portReport, "--tcp-too"}, 1001,
                               "/home/user1001");
    ASSERT_TRUE(waitFor(60, [] { return readText(portReport).value_or("").starts_with("full "); }))
        << "the user took no port";
    ASSERT_FALSE(aPortIsFree(SOCK_DGRAM));
    ASSERT_FALSE(aPortIsFree(SOCK_STREAM));

    blocked.push_back(site.name);
    const auto policy = blockingPolicy(blocked);
    backend->on("GET", fakes::FakeBackend::blockingStatePath, fakes::FakeReply::json(policy));
    backend->events().pushEnvelope("blocking_state_changed", policy, eventId++);
    // Refused beside a stand-in that still answers: the refusal is the
    // filter's.
    std::string seen;
    const bool refusedDuringTheHold = waitFor(20, [&] {
      seen = reach(site.address, lookPort++);
      return testing::refused(seen) && testing::standInAnswers(lookPort++);
    });
    // Ports others let go are taken again within 50 ms: still held at the end.
    const bool heldThroughout =
        waitFor(2, [] { return !aPortIsFree(SOCK_DGRAM) && !aPortIsFree(SOCK_STREAM); });
    EXPECT_TRUE(refusedDuringTheHold)
        << site.name << " was not refused while the ports were held (last look: " << seen
        << "; its address " << (stateHolds(site.address) ? "in" : "not in")
        << " the filter's state)\n"
        << logs();
    EXPECT_TRUE(heldThroughout) << "the ports were not held throughout";
    // The user who holds the rest cannot take the ports the daemon kept.
    const auto kept = rootPortsInTheRange();
    EXPECT_GE(kept.size(), DNSResolver::kKeptSocketsPerFamily);
    EXPECT_EQ(portsTheUserTakes(kept), 0);
    if (refusedDuringTheHold) {
      std::printf("%s refused during the hold of %s", site.name,
                  readText(portReport).value_or("").c_str());
    }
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
