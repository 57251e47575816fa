// The content filter keeping what one account's own DNS server answers to
// that account: its lookups and connects cut it off alone, also through the
// machine's resolver service, its subordinate ids leave others their
// lookups, and its dripping streams leave another account's lookup over TCP.

#include "ContentFilterSandbox.h"
#include "base/files/Descriptor.h"
#include "support/ClientHelloBytes.h"
#include "support/FakeDnsServer.h"
#include "support/SocketAddress.h"
#include "support/StandInNetwork.h"
#include "support/StubResolver.h"

#include <array>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

using namespace fakes;
using namespace testing;

// Becomes root of a user namespace of its own, as any account may.
bool rootOfOwnUserNamespace(int account) {
  const auto write = [](const char *path, const std::string &text) {
    std::ofstream file(path);
    file << text;
    file.close();
    return !file.fail();
  };
  const std::string mapping = "0 " + std::to_string(account) + " 1\n";
  // Its own /proc files, as a process the account started itself has.
  return ::prctl(PR_SET_DUMPABLE, 1) == 0 && ::unshare(CLONE_NEWUSER) == 0 &&
         write("/proc/self/uid_map", mapping) && write("/proc/self/setgroups", "deny") &&
         write("/proc/self/gid_map", mapping) && ::setresgid(0, 0, 0) == 0 &&
         ::setresuid(0, 0, 0) == 0;
}

// `account` asks `server` for the name's addresses over UDP or TCP, as any
// program of its own may (`asNamespaceRoot`: as root of a user namespace of
// its own); whether an answer came back.
bool askAs(int account, const std::string &server, const std::string &name, std::uint16_t type,
           bool overTcp, bool asNamespaceRoot = false) {
  const pid_t child = forkAsAccount(account, [&] {
    if (asNamespaceRoot && !rootOfOwnUserNamespace(account)) {
      ::_exit(2);
    }
    const auto at = SocketAddress::of(server, 53);
    const files::Descriptor fd(::socket(AF_INET, overTcp ? SOCK_STREAM : SOCK_DGRAM, 0));
    const timeval patience{4, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // A connect whose answer is refused gives up as soon.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    std::vector<std::uint8_t> question = FakeDnsServer::queryBytes(77, name, type);
    if (overTcp) {
      question.insert(question.begin(), {static_cast<std::uint8_t>(question.size() >> 8),
                                         static_cast<std::uint8_t>(question.size())});
    }
    if (::connect(fd.get(), at.get(), at.length) != 0 ||
        ::send(fd.get(), question.data(), question.size(), MSG_NOSIGNAL) < 0) {
      ::_exit(1);
    }
    char buffer[65536];
    ::_exit(::recv(fd.get(), buffer, sizeof buffer, 0) > 12 ? 0 : 1);
  });
  int status = 0;
  const bool answered = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0;
  if (!answered) {
    std::cerr << "no answer for " << name << " from " << server << ": status " << status << "\n";
  }
  return answered;
}

// uid 1001's own DNS server names the system resolver's address, the
// addresses of a site nothing blocks (both families), and 254 addresses in
// one answer over TCP after blocked names, also asked as root of a user
// namespace of its own. Those addresses are refused to uid 1001 alone, the
// system resolver's port 53 to no one: root's and uid 1002's lookups over
// UDP and TCP, and their connects, pass.
TEST_F(ContentFilterTest, AnAccountsOwnDnsServerCutsOffThatAccountAlone) {
  if (!insideSandbox()) {
    return;
  }
  startInside({"--tcp", "2001:db8:100::10:80", "--tcp", "198.51.100.77:80"});
  const auto dns = dnsServerOnStandIn("198.51.100.54");
  ASSERT_TRUE(dns);
  using Record = FakeDnsServer::Record;
  const auto a = FakeDnsServer::kTypeA;
  dns->setReply("p2.blocked.example", a,
                FakeDnsServer::Reply::of({{"p2.blocked.example", a, "198.51.100.53", 0}}));
  dns->setReply("p3.blocked.example", a,
                FakeDnsServer::Reply::of({{"p3.blocked.example", a, "198.51.100.10", 86400},
                                          {"p3.blocked.example", a, "203.0.113.10", 86400}}));
  dns->setReply("p3.blocked.example", FakeDnsServer::kTypeAAAA,
                FakeDnsServer::Reply::of(
                    {{"p3.blocked.example", FakeDnsServer::kTypeAAAA, "2001:db8:100::10", 86400}}));
  std::vector<Record> every;
  for (int host = 1; host <= 254; ++host) {
    every.push_back({"p5.blocked.example", a, "198.51.100." + std::to_string(host), 86400});
  }
  dns->setReply("p5.blocked.example", a, FakeDnsServer::Reply::of(every));
  dns->setReply("p6.blocked.example", a,
                FakeDnsServer::Reply::of({{"p6.blocked.example", a, "198.51.100.30", 86400}}));
  publish({.shouldBlock = true, .blockedDomains = {"blocked.example"}});

  ASSERT_TRUE(askAs(1001, "198.51.100.54", "p2.blocked.example", a, false));
  ASSERT_TRUE(askAs(1001, "198.51.100.54", "p3.blocked.example", a, false));
  ASSERT_TRUE(askAs(1001, "198.51.100.54", "p3.blocked.example", FakeDnsServer::kTypeAAAA, false));
  ASSERT_TRUE(askAs(1001, "198.51.100.54", "p6.blocked.example", a, false, true));
  // Last: its own server's address is among the 254.
  ASSERT_TRUE(askAs(1001, "198.51.100.54", "p5.blocked.example", a, true));

  // The account that asked its own server has every address refused, but
  // the system resolver's port 53: no answer stops its lookups.
  EXPECT_TRUE(askAs(1001, "198.51.100.53", "allowed.example", a, false));
  EXPECT_TRUE(askAs(1001, "198.51.100.53", "allowed.example", a, true));
  for (const std::string &url :
       {"http://198.51.100.10/", "http://[2001:db8:100::10]/", "http://198.51.100.77/",
        "http://198.51.100.30/", "http://203.0.113.10:443/"}) {
    const auto fetched = curlAs(1001, {url});
    EXPECT_EQ(fetched.output.find("hello from"), std::string::npos) << url << fetched.output;
  }
  EXPECT_TRUE(filterLogHas("drop flow match=host host=p5.blocked.example"))
      << readText(filterLog).value_or("");

  // Root and another account look up and connect as before, over UDP and
  // TCP.
  for (const char *options : {"", "options use-vc\n"}) {
    std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\n" << options;
    EXPECT_TRUE(resolves("allowed.example")) << options;
    const auto looked = runCommand(asAccount(1002, {"getent", "ahostsv4", "allowed.example"}));
    EXPECT_NE(looked.output.find("198.51.100.10"), std::string::npos) << options << looked.output;
    const auto fetched = curlAs(1002, {"http://allowed.example/"});
    EXPECT_EQ(fetched.output, "hello from 198.51.100.10:80\n") << options;
  }
  EXPECT_TRUE(askAs(0, "198.51.100.53", "allowed.example", a, true));
  EXPECT_TRUE(askAs(1002, "198.51.100.53", "allowed.example", a, true));
  for (const auto &[address, port] :
       std::vector<std::pair<std::string, std::uint16_t>>{{"198.51.100.10", 80},
                                                          {"2001:db8:100::10", 80},
                                                          {"198.51.100.77", 80},
                                                          {"198.51.100.30", 80}}) {
    EXPECT_EQ(connectTo(address, port).kind, FlowOutcome::Kind::answered) << address;
    const std::string url = address.find(':') != std::string::npos ? "http://[" + address + "]/"
                                                                   : "http://" + address + "/";
    const auto fetched = curlAs(1002, {url});
    EXPECT_NE(fetched.output.find("hello from"), std::string::npos) << url << fetched.output;
  }
  EXPECT_EQ(exchange("203.0.113.10", 443, client_hello::withSNI("docs.example")).answer,
            "hello from 203.0.113.10:443\n");
}

// The machine resolves through a service of its own on 127.0.0.53, run as
// systemd-resolve or as an account of its own, forwarding to the network's
// resolver. uid 1001's lookups through it of names under a blocked domain,
// answered with the network resolver's own address and an allowed site's,
// refuse that site to uid 1001 alone: root's and uid 1002's lookups answer,
// and the site loads for them, and uid 1001 still reaches the network's
// resolver itself.
TEST_F(ContentFilterTest, ALookupThroughTheMachinesResolverCutsOffTheAskingAccountAlone) {
  if (!insideSandbox()) {
    return;
  }
  constexpr uid_t systemdResolve = 990;
  constexpr uid_t ownAccount = 991;
  // Named before the filter starts, as the machine's accounts are.
  std::ofstream("/etc/passwd", std::ios::app)
      << "systemd-resolve:x:" << systemdResolve << ":" << systemdResolve
      << "::/:/usr/sbin/nologin\n"
      << "qmstub:x:" << ownAccount << ":" << ownAccount << "::/:/usr/sbin/nologin\n";
  startInside({"--name0", "x1.u.blocked.example=198.51.100.53", "--name0",
               "x2.u.blocked.example=198.51.100.10", "--name0",
               "y1.u.blocked.example=198.51.100.53", "--name0",
               "y2.u.blocked.example=198.51.100.10", "--name0",
               "z.u.blocked.example=198.51.100.30"});
  std::filesystem::create_directories("/run/systemd/resolve");
  std::ofstream("/run/systemd/resolve/resolv.conf") << "nameserver 198.51.100.53\n";
  publish({.shouldBlock = true, .blockedDomains = {"blocked.example"}});

  // The first lists its upstream where systemd-resolved does; the second
  // has it from a configuration of its own.
  struct Service {
    const char *name;
    uid_t account;
    const char *resolverName;
    const char *siteName;
    bool upstreamListed;
  };
  for (const Service &service : {Service{"systemd-resolve", systemdResolve, "x1.u.blocked.example",
                                         "x2.u.blocked.example", true},
                                 Service{"an account of its own", ownAccount,
                                         "y1.u.blocked.example", "y2.u.blocked.example", false}}) {
    if (!service.upstreamListed) {
      std::filesystem::remove("/run/systemd/resolve/resolv.conf");
    }
    StubResolver stub(service.account, "198.51.100.53");
    ASSERT_TRUE(stub.running()) << service.name;
    std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.53\noptions timeout:2 attempts:2\n";
    for (const char *name : {service.resolverName, service.siteName}) {
      const auto looked = runCommand(asAccount(1001, {"getent", "ahostsv4", name}));
      EXPECT_EQ(looked.exitStatus, 0) << service.name << " " << name << looked.output;
    }

    EXPECT_TRUE(resolves("allowed.example")) << service.name;
    EXPECT_TRUE(resolves("named.example")) << service.name;
    const auto looked = runCommand(asAccount(1002, {"getent", "ahostsv4", "named.example"}));
    EXPECT_NE(looked.output.find("198.51.100.30"), std::string::npos)
        << service.name << looked.output;
    for (const int account : {0, 1002}) {
      const auto fetched = curlAs(account, {"http://allowed.example/"});
      EXPECT_EQ(fetched.output, "hello from 198.51.100.10:80\n")
          << service.name << ", account " << account;
    }
    EXPECT_TRUE(fetchRefused(curlAs(1001, {"http://198.51.100.10/"}))) << service.name;
    if (service.upstreamListed) {
      EXPECT_TRUE(askAs(1001, "198.51.100.53", "named.example", FakeDnsServer::kTypeA, false))
          << service.name;
    }
  }

  // What still escapes: the service's own lookup, as it makes for a program
  // that asked it through its library interface, teaches no account.
  ASSERT_TRUE(
      askAs(systemdResolve, "198.51.100.53", "z.u.blocked.example", FakeDnsServer::kTypeA, false));
  for (const int account : {0, 1001, 1002}) {
    const auto fetched = curlAs(account, {"http://198.51.100.30/"});
    EXPECT_EQ(fetched.output, "hello from 198.51.100.30:80\n") << "account " << account;
  }
}

// uid 1001's subordinate ids (as the processes of its user namespaces are
// reported) each ask its own server, one table of learnt names each, as
// many as there are; uid 1002's lookups still answer, and its own answers
// still judge its flows.
TEST_F(ContentFilterTest, OneUsersSubordinateIdsLeaveAnotherAccountItsLookups) {
  if (!insideSandbox()) {
    return;
  }
  std::ofstream("/etc/subuid") << "1001:100000:65536\n";
  startInside({"--tcp", "198.51.100.77:80"});
  const auto dns = dnsServerOnStandIn("198.51.100.54");
  ASSERT_TRUE(dns);
  const auto a = FakeDnsServer::kTypeA;
  dns->setReply("p2.blocked.example", a,
                FakeDnsServer::Reply::of({{"p2.blocked.example", a, "198.51.100.77", 86400}}));
  publish({.shouldBlock = true, .blockedDomains = {"blocked.example"}});

  // As many ids as the filter holds tables for accounts.
  for (int id = 100000; id < 100064; ++id) {
    ASSERT_TRUE(askAs(id, "198.51.100.54", "p2.blocked.example", a, false)) << id;
  }
  EXPECT_TRUE(askAs(1002, "198.51.100.53", "allowed.example", a, false));
  EXPECT_TRUE(askAs(1002, "198.51.100.54", "p2.blocked.example", a, true));
  const auto fetched = curlAs(1002, {"http://198.51.100.77/"});
  EXPECT_EQ(fetched.output.find("hello from"), std::string::npos) << fetched.output;
}

// One account's DNS server sends each of 128 streams a long length and then
// a byte at a time; another account's lookup over TCP still answers.
TEST_F(ContentFilterTest, AnotherAccountsTcpLookupAnswersWhileOneAccountDrips) {
  if (!insideSandbox()) {
    return;
  }
  startInside();
  const auto dns = dnsServerOnStandIn("198.51.100.54");
  ASSERT_TRUE(dns);
  dns->setReply(
      "lookup.example", FakeDnsServer::kTypeA,
      FakeDnsServer::Reply::of({{"lookup.example", FakeDnsServer::kTypeA, "198.51.100.10", 300}}));
  publish({.shouldBlock = true, .blockedDomains = {"blocked.example"}});

  // The dripping server, on a thread of its own on the stand-in internet.
  constexpr int streams = 128;
  std::atomic<int> dripping{0};
  std::atomic<bool> done{false};
  const auto dripServer = SocketAddress::of("198.51.100.56", 53);
  files::Descriptor listener;
  onStandIn([&] {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(listener.get(), dripServer.get(), dripServer.length), 0);
    ASSERT_EQ(::listen(listener.get(), streams * 2), 0);
  });
  ASSERT_TRUE(listener);
  std::thread server([&] {
    std::vector<files::Descriptor> clients;
    while (!done.load()) {
      pollfd ready{listener.get(), POLLIN, 0};
      if (::poll(&ready, 1, 500) > 0) {
        files::Descriptor client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) {
          // A length of 16,000 bytes, then one byte.
          const std::uint8_t start[] = {0x3e, 0x80, 0x00};
          ::send(client.get(), start, sizeof start, MSG_NOSIGNAL);
          clients.push_back(std::move(client));
          ++dripping;
        }
      }
      for (const files::Descriptor &client : clients) {
        const std::uint8_t byte = 0;
        ::send(client.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  });

  // The account's streams, each asking a question, held open until it is
  // killed.
  const auto question = FakeDnsServer::queryBytes(1, "drip.example", FakeDnsServer::kTypeA);
  std::vector<std::uint8_t> framed = {0, static_cast<std::uint8_t>(question.size())};
  framed.insert(framed.end(), question.begin(), question.end());
  const pid_t dripper = forkAsAccount(1001, [&] {
    // Nothing allocated: a lock another thread held at the fork stays held
    // in the child.
    std::array<files::Descriptor, streams> asking;
    for (files::Descriptor &stream : asking) {
      stream.reset(::socket(AF_INET, SOCK_STREAM, 0));
      if (::connect(stream.get(), dripServer.get(), dripServer.length) == 0) {
        ::send(stream.get(), framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
    ::pause();
  });
  ASSERT_GT(dripper, 0);
  EXPECT_TRUE(waitFor(30, [&] { return dripping.load() >= streams; })) << dripping.load();

  std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.54\noptions use-vc\n";
  // A stream refused its start waits for as long as its connect may: the
  // lookup is given a bound of its own.
  const auto looked =
      runCommand(asAccount(1002, {"timeout", "20", "getent", "ahostsv4", "lookup.example"}));
  EXPECT_NE(looked.output.find("198.51.100.10"), std::string::npos) << looked.output;
  EXPECT_GT(dns->queryCount("lookup.example", FakeDnsServer::kTypeA, FakeDnsServer::Protocol::tcp),
            0u);

  ::kill(dripper, SIGKILL);
  ::waitpid(dripper, nullptr, 0);
  done.store(true);
  server.join();
}

} // namespace
} // namespace qm
