// The real content filter under what others send in floods: a host on the
// network announcing NAT64 prefixes, and one account's datagrams to port 53
// beside another account's lookups and connects. Each test re-runs itself
// inside the sandbox, starts the stand-in internet and sievelark, and
// publishes a filter state as the daemon does.

#include "ContentFilterSandbox.h"
#include "base/files/Descriptor.h"
#include "support/ClientHelloBytes.h"
#include "support/FakeDnsServer.h"
#include "support/SocketAddress.h"
#include "support/StandInNetwork.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

using namespace testing;

// Served under the router's prefix 2001:db8:100::/96: the blocked
// 198.51.100.20 and the allowed 198.51.100.10.
const std::string blockedUnderTheRouters = "2001:db8:100::c633:6414";
const std::string allowedUnderTheRouters = "2001:db8:100::c633:640a";

class ContentFilterFloodTest : public ContentFilterSandbox {
protected:
  ContentFilterFloodTest() : ContentFilterSandbox("QM_CONTENT_FILTER_FLOOD_TEST_INNER") {}

  // Inside the sandbox: the stand-in internet, its resolver, and a running
  // filter enforcing `state`.
  void startInside(const std::vector<std::string> &extra, FilterEnforcementState state) {
    std::vector<std::string> servers{
        "--dns", "198.51.100.53",    "--name", "allowed.example=198.51.100.10",
        "--tcp", "198.51.100.10:80", "--tcp",  "198.51.100.20:80"};
    servers.insert(servers.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(ContentFilterSandbox::startInside({}, servers));
    // The ordinary user's fetch of a site nothing blocks is the flow judged
    // first.
    publish(std::move(state), [] { curl({"http://198.51.100.10/"}); });
  }

  // The filter blocking 198.51.100.20, with servers under the router's
  // prefix.
  void startWithServersUnderTheRoutersPrefix() {
    startInside({"--tcp", blockedUnderTheRouters + ":80", "--tcp", allowedUnderTheRouters + ":80"},
                {.shouldBlock = true, .blockedIPs = {"198.51.100.20"}});
  }
};

const std::string &router = linkRouter;
const std::string &otherHost = linkOtherHost;

// The router's prefix 2001:db8:100::/96 as the router announces it (sent
// again until it is heard: the link's own addresses may still be new).
void announceTheRoutersPrefix() {
  ASSERT_EQ(addTheLinksHosts(), std::nullopt);
  ASSERT_TRUE(waitFor(20, [] {
    advertiseNat64Prefixes({prefixOf(0x100, 0)}, router);
    return filterLogHas("NAT64 prefix 2001:db8:100::/96 found (announced by the router " + router);
  })) << readText(filterLog).value_or("(no log)");
}

// One more new prefix than the filter keeps of one router's announcements:
// 2001:db8:200:0::/96 to 2001:db8:200:8::/96.
std::vector<Prefix96> nineNewPrefixes() {
  std::vector<Prefix96> nine;
  for (std::uint16_t i = 0; i < 9; ++i) {
    nine.push_back(prefixOf(0x200, i));
  }
  return nine;
}

// Whether the filter's netlink socket for routers' announcements has read
// all that came: the kernel's count of bytes waiting in it.
bool announcementsRead() {
  std::ifstream sockets("/proc/net/netlink");
  std::string line;
  std::getline(sockets, line);
  constexpr unsigned long userOptionsGroup = 1ul << 19; // RTNLGRP_ND_USEROPT
  bool found = false;
  while (std::getline(sockets, line)) {
    std::istringstream fields(line);
    std::string sk;
    int protocol = -1;
    unsigned long pid = 0;
    std::string groups;
    unsigned long waiting = 0;
    fields >> sk >> protocol >> pid >> groups >> waiting;
    if (protocol == 0 && (std::stoul(groups, nullptr, 16) & userOptionsGroup) != 0) {
      found = true;
      if (waiting != 0) {
        return false;
      }
    }
  }
  return found;
}

// One advertisement of 9 new prefixes from another host on the link comes
// after the router's: the router's prefix stays judged (its blocked form
// refused, its allowed form reached), the one past the host's bound is
// refused.
TEST_F(ContentFilterFloodTest, ARoutersPrefixStaysJudgedAfterAnotherHostAnnouncesNineNewOnes) {
  if (!insideSandbox()) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(startWithServersUnderTheRoutersPrefix());
  const std::string &blocked = blockedUnderTheRouters;
  const std::string &allowed = allowedUnderTheRouters;
  ASSERT_NO_FATAL_FAILURE(announceTheRoutersPrefix());
  EXPECT_EQ(curl({"http://[" + blocked + "]/"}).output.find("hello from"), std::string::npos);

  ASSERT_TRUE(advertiseNat64Prefixes(nineNewPrefixes(), otherHost));
  // Its last prefix read, however it was taken.
  ASSERT_TRUE(waitFor(20, [] { return filterLogHas("NAT64 prefix 2001:db8:200:8::/96 "); }))
      << readText(filterLog).value_or("(no log)");
  EXPECT_TRUE(filterLogHas("NAT64 prefix 2001:db8:200:8::/96 refused (announced by the router " +
                           otherHost));
  EXPECT_TRUE(fetchRefused(curl({"http://[" + blocked + "]/"})));
  EXPECT_EQ(curl({"http://[" + allowed + "]/"}).output, "hello from " + allowed + ":80\n");
  // The router's next advertisement changes nothing: it was never lost.
  ASSERT_TRUE(advertiseNat64Prefixes({prefixOf(0x100, 0)}, router));
  EXPECT_EQ(count(readText(filterLog).value_or(""), "NAT64 prefix 2001:db8:100::/96 found"), 1u);
}

// Another host fills its own bound with 8 prefixes, and goes past it, before
// the router announces its own: the router's is taken all the same, so its
// blocked form is refused, its allowed form reached.
TEST_F(ContentFilterFloodTest, ARoutersPrefixAnnouncedAfterAnotherHostsNineIsStillTaken) {
  if (!insideSandbox()) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(startWithServersUnderTheRoutersPrefix());
  const std::string &blocked = blockedUnderTheRouters;
  const std::string &allowed = allowedUnderTheRouters;
  ASSERT_EQ(addTheLinksHosts(), std::nullopt);
  const std::vector<Prefix96> nine = nineNewPrefixes();
  ASSERT_TRUE(waitFor(20, [&] {
    advertiseNat64Prefixes(nine, otherHost);
    return filterLogHas("NAT64 prefix 2001:db8:200:8::/96 refused");
  })) << readText(filterLog).value_or("(no log)");
  ASSERT_TRUE(waitFor(20, [] {
    advertiseNat64Prefixes({prefixOf(0x100, 0)}, router);
    return filterLogHas("NAT64 prefix 2001:db8:100::/96 found (announced by the router " + router);
  })) << readText(filterLog).value_or("(no log)");
  const auto refused = curl({"http://[" + blocked + "]/"});
  EXPECT_EQ(refused.output.find("hello from"), std::string::npos) << refused.output;
  EXPECT_EQ(curl({"http://[" + allowed + "]/"}).output, "hello from " + allowed + ":80\n");
}

// 2,000 advertisements of 80 fresh prefixes each add a few lines to the
// filter's log: those kept, each named once, and one refusal with its count
// to follow; the router's prefix stays judged.
TEST_F(ContentFilterFloodTest, TwoThousandAdvertisementsAddAFewLines) {
  if (!insideSandbox()) {
    return;
  }
  const std::string &blocked = blockedUnderTheRouters;
  startInside({"--tcp", blocked + ":80"}, {.shouldBlock = true, .blockedIPs = {"198.51.100.20"}});
  ASSERT_NO_FATAL_FAILURE(announceTheRoutersPrefix());
  const std::size_t before = count(readText(filterLog).value_or(""), "\n");

  for (std::uint16_t advertisement = 0; advertisement < 2000; ++advertisement) {
    std::vector<Prefix96> fresh;
    for (std::uint16_t option = 0; option < 80; ++option) {
      fresh.push_back(prefixOf(0x1000 + advertisement, option));
    }
    ASSERT_TRUE(advertiseNat64Prefixes(fresh, otherHost)) << advertisement;
  }
  // The first refusal written (or the last prefix, had it been taken), and
  // every announcement read.
  ASSERT_TRUE(waitFor(30, [] {
    return filterLogHas("refused (announced by the router " + otherHost) ||
           filterLogHas("NAT64 prefix 2001:db8:17cf:4f::/96 ");
  })) << readText(filterLog).value_or("(no log)").substr(0, 4096);
  EXPECT_TRUE(waitFor(30, announcementsRead));
  const std::string log = readText(filterLog).value_or("");
  // Eight fit the host's own bound, the first refusal is written, and the
  // rest are counted into a line a minute.
  EXPECT_LE(count(log, "\n") - before, 10u) << log.substr(0, 8192);
  EXPECT_LE(count(log, "NAT64 prefix"), 10u) << log.substr(0, 8192);
  EXPECT_EQ(curl({"http://[" + blocked + "]/"}).output.find("hello from"), std::string::npos);
}

// The packets the kernel has handed to the filter's queues so far (those
// numbered `from` up to `to`): the sum of each queue's last packet id.
std::uint64_t packetsQueued(std::uint64_t from = 0, std::uint64_t to = 65536) {
  std::ifstream queues("/proc/net/netfilter/nfnetlink_queue");
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(queues, line)) {
    std::istringstream fields(line);
    std::uint64_t value = 0;
    std::vector<std::uint64_t> values;
    while (fields >> value) {
      values.push_back(value);
    }
    if (values.size() >= 8 && values[0] >= from && values[0] < to) {
      total += values[7];
    }
  }
  return total;
}

std::uint64_t synsSentAgain() {
  std::ifstream in("/proc/net/netstat");
  std::string names;
  std::string values;
  while (std::getline(in, names) && std::getline(in, values)) {
    std::istringstream nameWords(names);
    std::istringstream valueWords(values);
    std::string name;
    std::string value;
    while (names.starts_with("TcpExt:") && nameWords >> name && valueWords >> value) {
      if (name == "TCPSynRetrans") {
        return std::stoull(value);
      }
    }
  }
  return 0;
}

// A child process of `account` on processor `cpu` running `work`; its exit
// status is what `work` returns.
pid_t forkAs(int account, int cpu, const std::function<int()> &work) {
  return forkAsAccount(account, [&] {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    ::sched_setaffinity(0, sizeof only, &only);
    ::_exit(work());
  });
}

int exitStatusOf(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Milliseconds to an established connection to 198.51.100.10:80, none when
// it failed or took more than 2 s.
std::optional<double> timedConnect() {
  const files::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const auto where = SocketAddress::of("198.51.100.10", 80);
  const auto start = std::chrono::steady_clock::now();
  std::optional<double> took;
  if (::connect(fd.get(), where.get(), where.length) == 0 || errno == EINPROGRESS) {
    pollfd writable{fd.get(), POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&writable, 1, 2000) > 0 &&
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                 .count();
    }
  }
  return took;
}

// Ten processes of `account`, one a processor from the first on, sending
// datagrams to port 53 as fast as they can, each opening new flows as it
// goes, until killed.
std::vector<pid_t> floodPort53(int account) {
  const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const auto question =
      fakes::FakeDnsServer::queryBytes(7, "flood.example", fakes::FakeDnsServer::kTypeA);
  std::vector<pid_t> flooders;
  for (int i = 0; i < 10; ++i) {
    flooders.push_back(forkAs(account, i % processors, [&question, i] {
      for (std::uint32_t round = 0;; ++round) {
        // A new socket now and then: new flows, a few a second.
        const files::Descriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        for (int sent = 0; sent < 4096; ++sent) {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(53);
          to.sin_addr.s_addr =
              htonl(0xc6336400u + 100 + static_cast<std::uint32_t>(i * 4 + sent % 4));
          ::sendto(fd.get(), question.data(), question.size(), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
      }
      return 0;
    }));
  }
  return flooders;
}

// The flood's processes killed and waited for.
void endFlood(const std::vector<pid_t> &flooders) {
  for (const pid_t flooder : flooders) {
    ::kill(flooder, SIGKILL);
    exitStatusOf(flooder);
  }
}

// A child process of `account` on processor 0 that looks allowed.example up
// `lookups` times; its exit status is how many did not answer.
pid_t lookUpAs(int account, int lookups) {
  return forkAs(account, 0, [lookups] {
    int failed = 0;
    for (int i = 0; i < lookups; ++i) {
      failed +=
          runCommand({"getent", "ahostsv4", "allowed.example"}).output.find("198.51.100.10") ==
          std::string::npos;
    }
    return failed;
  });
}

// What `account` got of `lookups` lookups of allowed.example and of
// `threads` × `each` connects, all at once on processor 0.
struct Served {
  int lookupsFailed = 0;
  std::vector<double> connectMs;
  std::size_t connectsFailed = 0;
};

Served servedTo(int account, int lookups, int threads, int each) {
  const pid_t asking = lookUpAs(account, lookups);
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) {
    return {lookups, {}, static_cast<std::size_t>(threads * each)};
  }
  files::Descriptor timesRead(pipeEnds[0]);
  files::Descriptor timesWritten(pipeEnds[1]);
  const pid_t connecting = forkAs(account, 0, [&] {
    std::vector<std::string> times(static_cast<std::size_t>(threads));
    std::vector<std::thread> running;
    for (std::string &mine : times) {
      running.emplace_back([&mine, each] {
        for (int i = 0; i < each; ++i) {
          const auto took = timedConnect();
          mine += (took ? std::to_string(*took) : "-1") + "\n";
        }
      });
    }
    std::string all;
    for (std::size_t t = 0; t < running.size(); ++t) {
      running[t].join();
      all += times[t];
    }
    return ::write(timesWritten.get(), all.data(), all.size()) == static_cast<ssize_t>(all.size())
               ? 0
               : 1;
  });
  timesWritten.reset();
  std::string times;
  char buffer[4096];
  for (ssize_t got; (got = ::read(timesRead.get(), buffer, sizeof buffer)) > 0;) {
    times.append(buffer, static_cast<std::size_t>(got));
  }
  Served served;
  exitStatusOf(connecting);
  served.lookupsFailed = exitStatusOf(asking);
  std::istringstream lines(times);
  for (double took = 0; lines >> took;) {
    if (took >= 0) {
      served.connectMs.push_back(took);
    }
  }
  // A connect not told of failed too.
  served.connectsFailed = static_cast<std::size_t>(threads * each) - served.connectMs.size();
  std::sort(served.connectMs.begin(), served.connectMs.end());
  return served;
}

std::string summary(const Served &served) {
  const auto &ms = served.connectMs;
  std::ostringstream out;
  out << served.lookupsFailed << " lookups failed, " << served.connectsFailed << " connects failed";
  if (!ms.empty()) {
    out << "; connects median " << ms[ms.size() / 2] << " ms, p99 "
        << ms[std::min(ms.size() - 1, ms.size() * 99 / 100)] << " ms, max " << ms.back() << " ms";
  }
  return out.str();
}

// uid 1001 sends datagrams to port 53 as fast as 10 processes can, each
// opening new flows as it goes; meanwhile every lookup of uid 1002 answers
// (the resolver is given one try of a second), and none of its connects
// waits for a SYN sent again. Both accounts are made while the filter runs.
// The connects' 99th percentile is printed: the figure is the measured
// run's, not the test's.
TEST_F(ContentFilterFloodTest,
       OneAccountsFloodOfDatagramsToPort53LeavesAnothersLookupsAndConnects) {
  if (!insideSandbox()) {
    return;
  }
  startInside({}, {.shouldBlock = true, .blockedIPs = {"198.51.100.20"}});
  std::ofstream("/etc/passwd", std::ios::app)
      << "qmflood:x:1001:1001::/nonexistent:/usr/sbin/nologin\n"
      << "qmother:x:1002:1002::/nonexistent:/usr/sbin/nologin\n";
  EXPECT_TRUE(waitFor(10, [] {
    const std::string rules = runCommand({"iptables-save", "-t", "mangle"}).output;
    return rules.find("--uid-owner 1001") != std::string::npos &&
           rules.find("--uid-owner 1002") != std::string::npos;
  })) << runCommand({"iptables-save", "-t", "mangle"}).output;
  std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\noptions timeout:1 attempts:1\n";

  const std::vector<pid_t> flooders = floodPort53(1001);
  const std::uint64_t queuedBefore = packetsQueued();
  ASSERT_TRUE(waitFor(20, [&] { return packetsQueued() > queuedBefore + 200'000; }));

  // uid 1002 shares the first flooder's processor.
  const std::uint64_t resentBefore = synsSentAgain();
  const Served served = servedTo(1002, 16, 4, 50);
  EXPECT_EQ(served.lookupsFailed, 0) << "lookups of uid 1002 that did not answer";
  const std::uint64_t resent = synsSentAgain() - resentBefore;
  // Root's lookups answer too, and the flooding account's blocked connect
  // is still refused, never let through unread.
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(runCommand({"getent", "ahostsv4", "allowed.example"}).output.find("198.51.100.10"),
              std::string::npos)
        << "root's lookup " << i;
  }
  const pid_t blockedConnect = forkAs(1001, 0, [] {
    const files::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval patience{3, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const auto where = SocketAddress::of("198.51.100.20", 80);
    return ::connect(fd.get(), where.get(), where.length) == 0 ? 0 : 1;
  });
  EXPECT_EQ(exitStatusOf(blockedConnect), 1) << "uid 1001's blocked connect";
  endFlood(flooders);
  EXPECT_EQ(served.connectsFailed, 0u) << "connects of uid 1002 that failed";
  EXPECT_EQ(resent, 0u) << "SYNs of uid 1002 sent again";
  std::cout << "uid 1002 under the flood: " << summary(served) << "; queued "
            << packetsQueued() - queuedBefore << " packets\n";
}

// The lane bits (of the connection's mark) of each account's rule.
std::map<std::string, std::string> lanesOfAccounts() {
  std::map<std::string, std::string> lanes;
  std::istringstream rules(runCommand({"iptables-save", "-t", "mangle"}).output);
  for (std::string line; std::getline(rules, line);) {
    const auto owner = line.find("-A sievelark-accounts -m owner --uid-owner ");
    const auto mark = line.find("--set-xmark ");
    if (owner != std::string::npos && mark != std::string::npos) {
      std::istringstream fields(line.substr(owner + 43));
      std::string account;
      fields >> account;
      lanes[account] = line.substr(mark + 12);
    }
  }
  return lanes;
}

// Past the 14th account placed, accounts share the persons' queues: with
// 18 accounts made, one of them shares uid 1001's. uid 1001's flood then costs the
// account sharing its queue (what it costs is printed: the figure is the
// measured run's), never an account with a queue of its own or root.
TEST_F(ContentFilterFloodTest, AFloodInASharedQueueCostsOnlyTheAccountSharingIt) {
  if (!insideSandbox()) {
    return;
  }
  startInside({}, {.shouldBlock = true, .blockedIPs = {"198.51.100.20"}});
  {
    std::ofstream passwd("/etc/passwd", std::ios::app);
    for (const int account : {1001, 1002, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009,
                              2010, 2011, 2012, 2013, 2014, 2015, 2016}) {
      passwd << "qm" << account << ":x:" << account << ":" << account
             << "::/nonexistent:/usr/sbin/nologin\n";
    }
  }
  ASSERT_TRUE(waitFor(20, [] { return lanesOfAccounts().size() >= 18; }))
      << runCommand({"iptables-save", "-t", "mangle"}).output;
  const auto lanes = lanesOfAccounts();
  std::vector<std::string> sharers;
  for (const auto &[account, lane] : lanes) {
    if (account != "1001" && lane == lanes.at("1001")) {
      sharers.push_back(account);
    }
  }
  ASSERT_EQ(sharers.size(), 1u) << runCommand({"iptables-save", "-t", "mangle"}).output;
  EXPECT_NE(lanes.at("1002"), lanes.at("1001"));
  std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\noptions timeout:1 attempts:1\n";

  const std::vector<pid_t> flooders = floodPort53(1001);
  const std::uint64_t queuedBefore = packetsQueued();
  ASSERT_TRUE(waitFor(20, [&] { return packetsQueued() > queuedBefore + 200'000; }));
  const Served sharer = servedTo(std::stoi(sharers[0]), 50, 2, 25);
  const Served own = servedTo(1002, 50, 2, 25);
  const Served root = servedTo(0, 50, 2, 25);
  const std::uint64_t queued = packetsQueued() - queuedBefore;
  endFlood(flooders);
  EXPECT_EQ(own.lookupsFailed, 0) << summary(own);
  EXPECT_EQ(own.connectsFailed, 0u) << summary(own);
  EXPECT_EQ(root.lookupsFailed, 0) << summary(root);
  EXPECT_EQ(root.connectsFailed, 0u) << summary(root);
  std::cout << "under uid 1001's flood (" << queued << " packets queued): uid " << sharers[0]
            << ", sharing its queue: " << summary(sharer)
            << "\nuid 1002, a queue of its own: " << summary(own) << "\nroot: " << summary(root)
            << "\n";
}

// A sender whose id is no placed account's (a subordinate id that a
// person's user namespace maps, an account made since the last look, one
// past the placed) floods a persons' lane, never the system's queues: the
// system's queues take next to none of it, and root's lookups on the first
// flooder's processor answer.
TEST_F(ContentFilterFloodTest, AFloodFromAnIdOfNoPlacedAccountLeavesTheSystemsQueues) {
  if (!insideSandbox()) {
    return;
  }
  startInside({}, {.shouldBlock = true, .blockedIPs = {"198.51.100.20"}});
  std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\noptions timeout:1 attempts:1\n";
  constexpr std::uint64_t firstLane = 4281;
  const std::uint64_t systemsBefore = packetsQueued(0, firstLane);
  const std::vector<pid_t> flooders = floodPort53(100001);
  const std::uint64_t queuedBefore = packetsQueued();
  ASSERT_TRUE(waitFor(20, [&] { return packetsQueued() > queuedBefore + 200'000; }));
  EXPECT_EQ(exitStatusOf(lookUpAs(0, 16)), 0) << "root's lookups that did not answer";
  const std::uint64_t systems = packetsQueued(0, firstLane) - systemsBefore;
  endFlood(flooders);
  EXPECT_LT(systems, 10'000u) << "packets in the system's queues during the flood";
}

// What uid `account` saw of sending `hello` to 203.0.113.10:443: 0 for the
// server's answer, 1 for a reset or close, 2 for nothing within 3 s.
int helloAs(int account, const std::vector<std::uint8_t> &hello) {
  return exitStatusOf(forkAs(account, 0, [&hello] {
    const files::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval patience{3, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const auto where = SocketAddress::of("203.0.113.10", 443);
    if (::connect(fd.get(), where.get(), where.length) != 0 ||
        ::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) < 0) {
      return 1;
    }
    char buffer[256];
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      return std::string(buffer, static_cast<std::size_t>(got)).starts_with("hello from") ? 0 : 1;
    }
    return got == 0 || errno == ECONNRESET ? 1 : 2;
  }));
}

// A person's flow to a metered address waits for its ClientHello in the
// person's own queue, and is judged there: a metered name refused, another
// answered.
TEST_F(ContentFilterFloodTest, APersonsPeekedFlowIsHeldAndJudgedInItsOwnQueue) {
  if (!insideSandbox()) {
    return;
  }
  startInside({"--tcp", "203.0.113.10:443"},
              {.meteredIPPrefixes = {"203.0.113.0/24"}, .meteredDomains = {"video.example"}});
  std::ofstream("/etc/passwd", std::ios::app)
      << "qmother:x:1002:1002::/nonexistent:/usr/sbin/nologin\n";
  ASSERT_TRUE(waitFor(10, [] {
    return runCommand({"iptables-save", "-t", "mangle"}).output.find("--uid-owner 1002") !=
           std::string::npos;
  }));
  EXPECT_EQ(helloAs(1002, fakes::client_hello::withSNI("www.video.example")), 1);
  EXPECT_TRUE(filterLogHas("drop flow match=metered-sni sni=www.video.example"));
  EXPECT_EQ(helloAs(1002, fakes::client_hello::withSNI("docs.example")), 0);
  // Read from the persons' queues.
  EXPECT_GT(packetsQueued(4281), 0u);
}

} // namespace
} // namespace qm
