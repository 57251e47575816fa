/*
 * Drives the proxy end to end over loopback sockets, apart from one case that calls admit()
 * directly. Each test builds a ServerRig, which puts a fake DNS server and an echo upstream behind
 * the real resolver, router, core, registry and server, and starts listening. A test draws a 407,
 * mints a capability for its nonce and sends that back on the same socket to get its tunnel. Hooks
 * in the rig's config record log lines, dials, thread starts and urgency calls, which tests read
 * while server threads may still be adding to them. A test closes its sockets before the rig goes,
 * since the rig's destructor waits for the worker counts to fall to zero.
 */
#include "daemon/proxy/MeteredProxyServer.h"

#include "base/files/Descriptor.h"
#include "daemon/proxy/ProxyUpstream.h"
#include "support/FakeDnsServer.h"
#include "support/ProxyClient.h"
#include "support/WaitFor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

using fakes::FakeDnsServer;
using testing::connectLoopbackPort;
using testing::connectRequest;
using testing::nonceOf;
using testing::sendForHead;

// A ceiling against hanging, not an expected duration: it limits the waits for states that
// detached server threads reach in their own time, such as a worker count returning to zero.
constexpr auto kBound = std::chrono::seconds(10);

// A loopback server that echoes every connection until its peer ends.
class EchoServer {
public:
  // The port is left zero for bind, so the system picks one and getsockname reads it back. The
  // socket listens before the thread starts, so an early dial waits in the backlog instead of
  // being refused.
  EchoServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener_.get(), 16);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // Blocks until a connection arrives or the destructor shuts the listener down; a failed
        // accept ends the loop and so the thread.
        files::Descriptor accepted(::accept(listener_.get(), nullptr, nullptr));
        if (!accepted.valid()) {
          return;
        }
        // The thread owns the socket through its capture, which closes it when the echo loop ends.
        // It touches nothing of the EchoServer, so being detached and outliving it does no harm.
        std::thread([connection = std::move(accepted)] {
          const int fd = connection.get();
          char buffer[4096];
          ssize_t n;
          while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            // A short send counts as failure, since going on would drop bytes from the echo.
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test process.
            if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
              break;
            }
          }
        }).detach();
      }
    });
  }
  // The listener is closed only once the accepting thread has ended.
  ~EchoServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The shutdown makes the blocked accept fail, which lets this join return. Closing the
    // descriptor first could let its number be reused while the thread still passes it to accept.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

private:
  files::Descriptor listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The real server, core, registry, router and resolver. Names resolve through
// a fake DNS server on loopback; the address test also admits 127.0.0.0/8,
// where the echo upstream listens (every dial is sent to its port).
struct ServerRig {
  ~ServerRig();
  // Builds the stack from the bottom up, since each layer is handed the one below, and starts the
  // server last. `maxTunnels` is the cap on open tunnels; a test passes 1 to reach it with a
  // second connection.
  explicit ServerRig(int maxTunnels = 256) {
    selection.defaultServers = {DNSServer{dns.address(), dns.port(), std::nullopt}};
    dns.addAddress("echo.example", FakeDnsServer::kTypeA, "127.0.0.1", 60);
    dns.addAddress("mixed.example", FakeDnsServer::kTypeA, "127.0.0.1", 60);
    // One admitted address and one private one under the same name: the router must refuse the
    // whole destination rather than pick the address that passes.
    dns.addAddress("mixed.example", FakeDnsServer::kTypeA, "10.0.0.1", 60);
    // Called on server threads as well as the test's, hence the lock. The line is copied because
    // the view need not outlive the call.
    const log::Sink sink = [this](std::string_view line) {
      std::lock_guard guard(lock);
      logs.emplace_back(line);
    };
    const AddressPredicate admitsLoopback = [](const sockaddr *address, socklen_t length) {
      if (address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) {
          return true;
        }
      }
      return isPublicSockaddr(address, length);
    };
    ResolverSelectionCache::Source source;
    source.build = [this] { return selection; };
    // The stamp and the clock are both constant, so the cache sees neither a changed directory nor
    // passing time, however long a test runs.
    source.dirStamp = [] { return std::optional<std::string>("d"); };
    source.now = [] { return 0.0; };
    ProxyResolver::Env resolverEnv;
    resolverEnv.now = [] { return 0.0; };
    resolverEnv.publicFallback = {};
    resolverEnv.isPublic = admitsLoopback;
    resolverEnv.log = sink;
    auto resolver = std::make_shared<ProxyResolver>(
        std::make_shared<ResolverSelectionCache>(source),
        std::make_shared<HostsFileCache>(HostsFileCache::Source{}), resolverEnv);
    ProxyUpstream::Router::Env routerEnv;
    routerEnv.isPublic = admitsLoopback;
    routerEnv.io = ProxyUpstream::DialIO::system(sink);
    routerEnv.log = sink;
    router = std::make_shared<ProxyUpstream::Router>(resolver, routerEnv);

    // A millisecond a reading: the newest capability is never the one the
    // cap trims first.
    core = std::make_shared<MeteredProxyCore>(
        30, 86400,
        [ticks = std::make_shared<std::atomic<std::int64_t>>(0)] {
          // The counter is atomic because several threads may read the clock, and shared so that
          // copies of the function continue one count. The readings run 0.001, 0.002, 0.003 and
          // never repeat.
          return static_cast<double>(++*ticks) / 1000;
        },
        MeteredProxyCore::randomBytes, sink);
    // The registry's clock stays at zero and its scheduler drops the tasks it is given, so no
    // deadline fires during a test.
    registry = std::make_shared<TunnelRegistry>(
        TunnelRegistry::SocketOps::real(sink),
        TunnelRegistry::DeadlineClock{[] { return 0.0; }, [](dispatch::Task, double) {}}, sink);
    MeteredProxyServer::Config config;
    // Read afresh at each call, so a test can move the policy on between a challenge and the
    // tunnel it leads to.
    config.policyGeneration = [this] { return publishedGeneration.load(); };
    // Looks up `authorize` at each call, so a test can replace it after the server has started.
    // While it is empty the completion is never called, and admission ends by its timeout.
    config.tunnelAuthorizer = [this](const MeteredProxyCore::Capability &capability,
                                     const std::string &host, auto completion) {
      if (authorize) {
        authorize(capability, host, std::move(completion));
      }
    };
    // Seconds, a tenth of the default, so that the case whose authorizer never answers ends
    // quickly.
    config.admissionTimeout = 0.2;
    // Runs on the thread that serves the connection, so the thread id and the thread-local urgency
    // noted here are the server's at the moment of dialing. The requested port is ignored: the
    // proxy opens tunnels to 443, but the echo server listens on a port the system picked.
    config.upstreamConnector = [this](const std::string &host, std::uint16_t) {
      {
        std::lock_guard guard(lock);
        dials.push_back({std::this_thread::get_id(), threadUrgency});
      }
      // Dialed after the guard is released: the router logs through the sink, which takes the same
      // non-recursive mutex, so dialing under it would deadlock.
      return router->connect(host, echo.port());
    };
    // Records what the server asks of each thread instead of changing it. A
    // pool thread may still start after the rig is gone: what it records is
    // shared.
    config.setThreadUrgency = [asked = urgencyAsked](platform::ThreadUrgency urgency) {
      // Needs no lock, as each thread writes and reads only its own copy.
      threadUrgency = urgency;
      std::lock_guard guard(asked->lock);
      asked->calls.push_back({std::this_thread::get_id(), urgency});
      return !asked->refuse;
    };
    config.maxTunnelWorkers = maxTunnels;
    // With time standing still, the log limits never begin a new period, so tests can expect exact
    // line counts.
    config.monotonicNow = [] { return 0.0; };
    // The account is the one a test gave the client's port, else 0.
    config.peerAccount = [this](const FlowEnds &tuple) -> std::optional<std::uint32_t> {
      std::lock_guard guard(lock);
      const auto found = accounts.find(tuple.sourcePort);
      if (found == accounts.end()) {
        return 0;
      }
      // May itself be nullopt, which is how connectAs(std::nullopt) yields a connection whose
      // account cannot be told; only a port missing from the map becomes account 0.
      return found->second;
    };
    // Counts each start, then hands over to the real spawner. It holds the shared counter and not
    // the rig, because the pool may start a thread after the rig is gone.
    config.spawnThread = [started = threadsStarted, spawn = ProxyAcceptorPool::detachedThreads(
                                                        MeteredProxyServer::workerStackBytes)](
                             const char *name, std::function<void()> body) {
      ++*started;
      return spawn(name, std::move(body));
    };
    config.log = sink;
    server = MeteredProxyServer::create(core, registry, config);
    // 0 stands for a listener that could not be set up.
    port = server->start().value_or(0);
    // Admits at once, for the session the capability was minted for. Generation 0 matches the
    // initial `publishedGeneration`; a test that raises the latter makes this answer stale.
    authorize = [](const MeteredProxyCore::Capability &capability, const std::string &,
                   std::function<void(MeteredProxyServer::TunnelAdmission)> completion) {
      completion(MeteredProxyServer::TunnelAdmission::authorized(capability.mintedSessionId, 0));
    };
  }

  // A connection that drew a challenge for `target`, and the capability
  // minted for that challenge: it opens a tunnel on this connection only.
  struct Challenged {
    int fd = -1;
    std::string capability;
  };
  // Sends a CONNECT without a capability, takes the nonce from the 407 and mints against it. The
  // capability is empty if minting fails. The caller owns `fd` and must close it.
  Challenged challenged(const std::string &target,
                        std::optional<std::uint32_t> account = std::nullopt) {
    // No account here means an ordinary connection, which counts as account 0; it does not mean an
    // unknown account, as it does in connectAs.
    const int fd = account ? connectAs(*account) : connectLoopbackPort(port);
    const auto nonce = nonceOf(sendForHead(fd, connectRequest(target)));
    return {fd, core->mint(nonce, target, "account", "session-1").value_or("")};
  }

  // A connection from a client port given to `account` (none: the account
  // cannot be told).
  int connectAs(std::optional<std::uint32_t> account) {
    // Binding before connecting makes the client's port known in advance. The caller owns the
    // returned socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    {
      // Recorded before the connect: a server thread looks the port up as soon as it accepts, and
      // would otherwise race with this entry and might see account 0.
      std::lock_guard guard(lock);
      accounts[ntohs(address.sin_port)] = account;
    }
    address.sin_port = htons(port);
    // Bounds later reads to ten seconds, so a reply that never comes yields an error (-1) and is
    // not mistaken for the server closing (0).
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    return fd;
  }

  // Returns copies in the order logged, so a test can examine them while server threads go on
  // appending.
  std::vector<std::string> logsMatching(const std::string &part) {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto &line : logs) {
      if (line.find(part) != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Declared first so that the fakes are destroyed last, after the rig has dropped its references
  // to the server, registry, core and router.
  FakeDnsServer dns;
  EchoServer echo;
  ResolverSelection selection;
  // Guards `logs`, `accounts` and `dials`. Not recursive, so nothing that logs may be called while
  // it is held.
  std::mutex lock;
  std::vector<std::string> logs;
  // Guarded by `lock`: client ports and their accounts.
  std::map<std::uint16_t, std::optional<std::uint32_t>> accounts;
  std::atomic<std::int64_t> publishedGeneration{0};
  const std::shared_ptr<std::atomic<int>> threadsStarted = std::make_shared<std::atomic<int>>(0);
  struct UrgencyOnThread {
    std::thread::id thread;
    platform::ThreadUrgency urgency;
  };
  // The urgency last asked for on the current thread, so the connector can tell how urgent its own
  // thread is without searching the recorded calls.
  static thread_local platform::ThreadUrgency threadUrgency;
  struct UrgencyAsked {
    std::mutex lock;
    std::vector<UrgencyOnThread> calls;
    std::atomic<bool> refuse{false};
  };
  const std::shared_ptr<UrgencyAsked> urgencyAsked = std::make_shared<UrgencyAsked>();
  // Guarded by `lock`.
  std::vector<UrgencyOnThread> dials;
  std::function<void(const MeteredProxyCore::Capability &, const std::string &,
                     std::function<void(MeteredProxyServer::TunnelAdmission)>)>
      authorize;
  std::shared_ptr<ProxyUpstream::Router> router;
  std::shared_ptr<MeteredProxyCore> core;
  std::shared_ptr<TunnelRegistry> registry;
  std::shared_ptr<MeteredProxyServer> server;
  std::uint16_t port = 0;
};

// A thread starts out as normal, so a dial seen as latency-critical proves that the server asked
// for it on that very thread.
thread_local platform::ThreadUrgency ServerRig::threadUrgency = platform::ThreadUrgency::normal;

// The server's workers are detached and dial through this rig's router: they
// must all have left before the router and the fakes are destroyed.
ServerRig::~ServerRig() {
  // Done in the destructor's body, while the members are still whole. A test that leaves a socket
  // open can make this last the full ten seconds.
  qm::testing::waitFor(std::chrono::duration<double>(kBound).count(), [this] {
    return server->preTunnelWorkers() == 0 && server->tunnelWorkers() == 0;
  });
}

TEST(MeteredProxyServer, ChallengesWithANewNonceEachTimeOnOneConnection) {
  ServerRig rig;
  ASSERT_NE(rig.port, 0);
  const int fd = connectLoopbackPort(rig.port);
  // Differs from the next request in case and port, yet both are logged as video.example:443: the
  // host is lowercased and a missing port becomes 443.
  const auto first = sendForHead(fd, connectRequest("Video.Example:443"));
  const auto second = sendForHead(fd, connectRequest("video.example"));
  ::close(fd);
  for (const auto &reply : {first, second}) {
    EXPECT_EQ(reply.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << reply;
    // Keep-alive and an empty body let the client send its next CONNECT on the same socket, which
    // a capability bound to its connection depends on.
    EXPECT_NE(reply.find("\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"),
              std::string::npos);
  }
  const auto nonce1 = nonceOf(first);
  const auto nonce2 = nonceOf(second);
  ASSERT_EQ(nonce1.size(), 32u);
  EXPECT_NE(nonce1, nonce2);
  const auto lines = rig.logsMatching("challenge dest=video.example:443");
  ASSERT_EQ(lines.size(), 2u);
  // "mint_capability mint[<nonce 8>]: challenge dest=... conn=<id 8> reason=none"
  EXPECT_EQ(lines[0], "mint_capability mint[" + nonce1.substr(0, 8) +
                          "]: challenge dest=video.example:443 conn=" + lines[0].substr(70, 8) +
                          " reason=none");
  // Takes the id from the first line on purpose: two challenges on one connection must carry the
  // same one.
  EXPECT_EQ(lines[1], "mint_capability mint[" + nonce2.substr(0, 8) +
                          "]: challenge dest=video.example:443 conn=" + lines[0].substr(70, 8) +
                          " reason=none");
}

TEST(MeteredProxyServer, RefusesOtherMethodsAndTargetsWithoutACanonicalForm) {
  ServerRig rig;
  // A genuine capability for a permitted target, used below to show that holding one does not
  // change the answer for a refused port or an address literal.
  const auto [minted, capability] = rig.challenged("echo.example:443");
  ::close(minted);
  const std::string k405 =
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string k403 =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {connectRequest("echo.example:443", std::nullopt, "connect"), k405},
      {connectRequest("echo.example:443", std::nullopt, "GET"), k405},
      {connectRequest("echo.example:8443"), k403},
      {connectRequest("echo.example:8443", capability), k403},
      {connectRequest("93.184.216.34:443"), k403},
      {connectRequest("[2606::1]:443", capability), k403},
  };
  // Each case needs a new connection, since these replies close theirs. Lowercase "connect" is
  // among them: the method is matched exactly.
  for (const auto &c : cases) {
    const int fd = connectLoopbackPort(rig.port);
    EXPECT_EQ(sendForHead(fd, c.request), c.reply) << c.request;
    char byte;
    // Zero is end of stream, so the server really closed; a connection left open would give -1
    // after a timeout, or block.
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "closed after " << c.request;
    ::close(fd);
  }
}

TEST(MeteredProxyServer, AdmittedTunnelRelaysBytesSentWithTheHead) {
  ServerRig rig;
  const auto [fd, capability] = rig.challenged("echo.example:443");
  // Head and payload go out together, so the proxy may read tunnel bytes along with the head and
  // must pass them upstream before relaying. The capability was minted for echo.example:443; the
  // other spelling still matches it.
  const auto reply = sendForHead(fd, connectRequest("ECHO.example", capability) + "early bytes|");
  EXPECT_EQ(reply, "HTTP/1.1 200 Connection Established\r\n\r\n");
  std::string echoed;
  char buffer[64];
  ssize_t n;
  // TCP may deliver the echo in pieces, so this reads until the 12 characters of "early bytes|"
  // are in or the stream ends.
  while (echoed.size() < 12 && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
    echoed.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(echoed, "early bytes|");
  EXPECT_EQ(rig.server->tunnelWorkers(), 1);
  ::close(fd);
  EXPECT_TRUE(qm::testing::waitFor(std::chrono::duration<double>(kBound).count(),
                                   [&] { return rig.server->tunnelWorkers() == 0; }));
}

TEST(MeteredProxyServer, ConnectionsMeetAThreadAlreadyWaiting) {
  ServerRig rig;
  ASSERT_TRUE(qm::testing::waitFor(std::chrono::duration<double>(kBound).count(),
                                   [&] { return rig.server->preTunnelWorkers() == 0; }));
  const int before = *rig.threadsStarted;
  // One after another, as a browser opens its tunnels: the threads that
  // served earlier ones wait for the next; none is started for them.
  for (int i = 0; i < 20; ++i) {
    const auto [fd, capability] = rig.challenged("echo.example:443");
    EXPECT_EQ(sendForHead(fd, connectRequest("echo.example", capability)),
              "HTTP/1.1 200 Connection Established\r\n\r\n");
    ::close(fd);
    // The next connection waits until this tunnel's thread is done. Overlapping tunnels would each
    // occupy a thread and make the pool start more.
    ASSERT_TRUE(qm::testing::waitFor(std::chrono::duration<double>(kBound).count(),
                                     [&] { return rig.server->tunnelWorkers() == 0; }));
  }
  // Leaves room for spare waiters started while another thread serves; a new thread for each
  // connection would give about 20.
  EXPECT_LE(*rig.threadsStarted - before, 4);
}

// A waiting thread is latency-critical from the moment it is woken until the
// tunnel's 200 is sent; the relay, which may stream for a minute, runs at
// normal priority; the thread is made urgent again before it waits again.
TEST(MeteredProxyServer, ServesUrgentlyUntilThe200AndRelaysAtNormalPriority) {
  using platform::ThreadUrgency;
  ServerRig rig;
  const auto [fd, capability] = rig.challenged("echo.example:443");
  ASSERT_EQ(sendForHead(fd, connectRequest("echo.example", capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n");
  std::thread::id serving;
  {
    std::lock_guard guard(rig.lock);
    ASSERT_EQ(rig.dials.size(), 1u);
    EXPECT_EQ(rig.dials[0].urgency, ThreadUrgency::latencyCritical);
    serving = rig.dials[0].thread;
  }
  // The latest urgency asked for on the thread that dialed, or nullopt if none was; later entries
  // overwrite earlier ones as the list is scanned.
  const auto lastOnServing = [&] {
    std::lock_guard guard(rig.urgencyAsked->lock);
    std::optional<ThreadUrgency> last;
    for (const auto &entry : rig.urgencyAsked->calls) {
      if (entry.thread == serving) {
        last = entry.urgency;
      }
    }
    return last;
  };
  // Polled because the 200 can reach the client before the thread has lowered its urgency.
  EXPECT_TRUE(qm::testing::waitFor(std::chrono::duration<double>(kBound).count(),
                                   [&] { return lastOnServing() == ThreadUrgency::normal; }));
  // Still relaying.
  ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
  // One byte there and back shows that the tunnel is still up after the thread went to normal.
  char byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 1);
  ::close(fd);
  EXPECT_TRUE(qm::testing::waitFor(std::chrono::duration<double>(kBound).count(), [&] {
    return lastOnServing() == ThreadUrgency::latencyCritical;
  }));
}

// Without the privilege the threads serve at normal priority; that is said
// once, not at every connection.
TEST(MeteredProxyServer, ServesAtNormalPriorityWhenUrgencyIsRefused) {
  ServerRig rig;
  // Set after the server has started, so the first waiters may already have been granted urgency.
  // Serving several tunnels in turn makes threads ask again and be refused.
  rig.urgencyAsked->refuse = true;
  for (int i = 0; i < 3; ++i) {
    const auto [fd, capability] = rig.challenged("echo.example:443");
    EXPECT_EQ(sendForHead(fd, connectRequest("echo.example", capability)),
              "HTTP/1.1 200 Connection Established\r\n\r\n");
    ::close(fd);
    ASSERT_TRUE(qm::testing::waitFor(std::chrono::duration<double>(kBound).count(),
                                     [&] { return rig.server->tunnelWorkers() == 0; }));
  }
  EXPECT_EQ(rig.logsMatching("no real-time priority").size(), 1u);
}

TEST(MeteredProxyServer, UpstreamFailuresAnswer502AndFreeTheirSlot) {
  ServerRig rig;
  const std::string k502 =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // More failures than there are tunnel slots: each must give its slot back.
  for (int i = 0; i < 257; ++i) {
    const auto [fd, capability] = rig.challenged("mixed.example:443");
    // With 256 slots, losing one at each failure would turn the last reply, at i = 256, into a
    // 503.
    ASSERT_EQ(sendForHead(fd, connectRequest("mixed.example", capability)), k502) << i;
    ::close(fd);
  }
  EXPECT_EQ(rig.logsMatching("MeteredProxy: mixed.example resolved to a non-public address "
                             "10.0.0.1; refusing the destination (fail closed)")
                .size(),
            257u);
  const auto [fd, echoCapability] = rig.challenged("echo.example:443");
  EXPECT_EQ(sendForHead(fd, connectRequest("echo.example", echoCapability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n");
  ::close(fd);
}

TEST(MeteredProxyServer, CapsConnectionsBeforeTheirTunnelAndTunnels) {
  ServerRig rig(1);
  std::vector<int> idle;
  // 96 is the default cap on connections before their tunnel. These send nothing, so each holds
  // its worker while it waits for a request head.
  for (int i = 0; i < 96; ++i) {
    idle.push_back(connectLoopbackPort(rig.port));
  }
  // Without this wait the extra connection could be accepted among the first 96 and not be
  // refused.
  ASSERT_TRUE(qm::testing::waitFor(std::chrono::duration<double>(kBound).count(),
                                   [&] { return rig.server->preTunnelWorkers() == 96; }));
  const int refused = connectLoopbackPort(rig.port);
  char byte;
  EXPECT_EQ(::read(refused, &byte, 1), 0);
  ::close(refused);
  EXPECT_EQ(rig.logsMatching("MeteredProxy: pre-tunnel worker cap (96) reached — closing new "
                             "connection (fail closed)")
                .size(),
            1u);
  for (const int fd : idle) {
    ::close(fd);
  }
  ASSERT_TRUE(qm::testing::waitFor(std::chrono::duration<double>(kBound).count(),
                                   [&] { return rig.server->preTunnelWorkers() == 0; }));

  const auto [tunnel, capability] = rig.challenged("echo.example:443");
  EXPECT_EQ(sendForHead(tunnel, connectRequest("echo.example", capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n");
  // Still gets its challenge, because workers before the tunnel are counted apart from tunnels.
  // The 503 comes only when it asks for the single tunnel slot, which the open tunnel holds.
  const auto [second, secondCapability] = rig.challenged("echo.example:443");
  EXPECT_EQ(sendForHead(second, connectRequest("echo.example", secondCapability)),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ::close(second);
  ::close(tunnel);
}

// One account's idle connections hold the workers; another's connection
// takes one of them back and gets its tunnel. The refused ones are logged
// once, and a connection of no known account is closed.
TEST(MeteredProxyServer, WorkersBeforeTheTunnelAreSharedOutByAccount) {
  ServerRig rig;
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(rig.connectAs(65534));
  }
  // The connections the server has closed.
  const auto closed = [&] {
    std::vector<pollfd> fds;
    for (const int fd : idle) {
      fds.push_back({fd, POLLRDHUP, 0});
    }
    ::poll(fds.data(), fds.size(), 0);
    return std::count_if(fds.begin(), fds.end(), [](const pollfd &p) { return p.revents != 0; });
  };
  // Four refused at once, one line for them.
  ASSERT_TRUE(qm::testing::waitFor(std::chrono::duration<double>(kBound).count(), [&] {
    // Both halves matter: 100 connections against a cap of 96 leave 96 served and 4 closed, and
    // either number alone could be seen while some are still being accepted.
    return rig.server->preTunnelWorkers() == 96 && closed() == 4;
  }));
  EXPECT_EQ(rig.logsMatching("MeteredProxy: pre-tunnel worker cap (96) reached — closing new "
                             "connection (fail closed)")
                .size(),
            1u);

  // The workers are full, all held by account 65534. Account 1000 holds none, so its connection is
  // let in at the expense of one of those.
  const auto [person, capability] = rig.challenged("echo.example:443", 1000);
  EXPECT_EQ(sendForHead(person, connectRequest("echo.example", capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n");
  // One of nobody's was let go for it.
  EXPECT_TRUE(qm::testing::waitFor(std::chrono::duration<double>(kBound).count(),
                                   [&] { return closed() == 5; }));
  // The admitted connection has moved from the workers before the tunnel to the tunnels. It
  // replaced one of the 96 and then left, so 95 remain.
  EXPECT_EQ(rig.server->tunnelWorkers(), 1);
  EXPECT_EQ(rig.server->preTunnelWorkers(), 95);
  char byte;
  const int unknown = rig.connectAs(std::nullopt);
  EXPECT_EQ(::read(unknown, &byte, 1), 0);
  EXPECT_EQ(rig.logsMatching("could not tell which account opened the connection").size(), 1u);
  ::close(unknown);
  ::close(person);
  for (const int fd : idle) {
    ::close(fd);
  }
}

TEST(MeteredProxyServer, AnAccountsChallengesAreLoggedAFewAMinute) {
  ServerRig rig;
  int challenged = 0;
  for (int c = 0; c < 6; ++c) {
    const int fd = rig.connectAs(65534);
    for (int i = 0; i < 8; ++i) {
      // Counts challenges received, not lines logged: the limit applies to the log alone, so 6
      // connections of 8 requests must still draw 48 nonces.
      challenged += nonceOf(sendForHead(fd, connectRequest("video.example:443"))).empty() ? 0 : 1;
    }
    ::close(fd);
  }
  EXPECT_EQ(challenged, 48);
  // 30 lines for 48 challenges. The count belongs to the account, so opening new connections does
  // not renew it.
  EXPECT_EQ(rig.logsMatching("]: challenge dest=video.example:443").size(),
            static_cast<std::size_t>(MeteredProxyServer::challengeLinesPerMinute));
  // Another account's are its own.
  const int fd = rig.connectAs(1000);
  EXPECT_NE(nonceOf(sendForHead(fd, connectRequest("video.example:443"))), "");
  ::close(fd);
  EXPECT_EQ(rig.logsMatching("]: challenge dest=video.example:443").size(),
            static_cast<std::size_t>(MeteredProxyServer::challengeLinesPerMinute) + 1);
}

TEST(MeteredProxyServer, PolicyChangeBeforeRegistrationResetsWithoutAReply) {
  ServerRig rig;
  const auto [fd, capability] = rig.challenged("echo.example:443");
  // Changed after the challenge and before the capability is presented, so the admission carries
  // generation 0 while the server now reads 1.
  rig.publishedGeneration = 1; // the authorizer still answers generation 0
  // Empty means the connection ended with no status line, neither a 200 nor an error reply.
  EXPECT_EQ(sendForHead(fd, connectRequest("echo.example", capability)), "");
  ::close(fd);
}

// Calls admit() directly with a made-up presenter, so the socket that drew the challenge can be
// closed first. The same capability serves case after case: being admitted does not use it up.
TEST(MeteredProxyServer, AdmissionOutcomes) {
  using Kind = MeteredProxyServer::RechallengeReason::Kind;
  using Admission = MeteredProxyServer::TunnelAdmission;
  using Presenter = MeteredProxyServer::Presenter;
  ServerRig rig;
  const auto [fd, capability] = rig.challenged("echo.example:443", 1000);
  ::close(fd);
  const auto minted = rig.core->lookupCapability(capability);
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->localAccount, 1000u);
  const Presenter own{minted->connectionId, 1000};
  const std::string otherConnection =
      "denied:the capability answered another connection's challenge";
  // Declared outside the loop so that the unanswered completion outlives the admit() call that
  // handed it out.
  std::function<void(Admission)> late;
  const struct {
    std::string credential;
    std::string target;
    Presenter presenter;
    // Null means that the authorizer never answers. The "badTarget" and "unknown" cases rely on
    // this: had the engine been asked, their outcome would be "engineTimeout".
    std::function<void(std::function<void(Admission)>)> answer;
    std::string outcome;
  } cases[] = {
      {capability, "echo.example:443", own, [](auto done) { done(Admission::authorized("S", 0)); },
       "admitted"},
      {capability, "echo.example:8443", own, nullptr, "badTarget"},
      {"unknown-capability", "echo.example:443", own, nullptr, "unknown"},
      // A connection that drew no challenge, or another account's: the
      // engine is not even asked.
      {capability,
       "echo.example:443",
       {"another-connection", 1000},
       [](auto done) { done(Admission::authorized("S", 0)); },
       otherConnection},
      {capability,
       "echo.example:443",
       {minted->connectionId, 1002},
       [](auto done) { done(Admission::authorized("S", 0)); },
       otherConnection},
      {capability, "echo.example:443", own, [](auto done) { done(Admission::denied("session")); },
       "denied:session"},
      {capability, "echo.example:443", own,
       [](auto done) { done(Admission::denied("engineGone")); }, "denied:engineGone"},
      // Answered twice: the first answer holds.
      {capability, "echo.example:443", own,
       [](auto done) {
         // The order matters: a later authorization must not overturn a denial already given.
         done(Admission::denied("first"));
         done(Admission::authorized("S", 0));
       },
       "denied:first"},
      // Never answered in time; the late answer is dropped.
      {capability, "echo.example:443", own, [&](auto done) { late = std::move(done); },
       "engineTimeout"},
  };
  for (const auto &c : cases) {
    // Replaced for each case. Capturing the case by reference is fine, since admit() returns
    // before the loop moves on and the kept completion does not refer to it.
    rig.authorize = [&](const auto &, const auto &, auto completion) {
      if (c.answer) {
        c.answer(std::move(completion));
      }
    };
    const auto outcome = rig.server->admit(c.credential, c.target, c.presenter);
    EXPECT_EQ(outcome.admitted ? "admitted" : outcome.rechallenge.text(), c.outcome)
        << c.presenter.connectionId << " " << c.presenter.account;
  }
  ASSERT_TRUE(late);
  // Answers after admit() has given up and returned, so whatever the completion writes to must
  // still exist by then.
  late(Admission::authorized("S", 0));

  // An empty config leaves the authorizer out. The server is never started: admit() needs no
  // listener.
  auto noAuthorizer = MeteredProxyServer::create(rig.core, rig.registry, {});
  EXPECT_EQ(noAuthorizer->admit(capability, "echo.example:443", own).rechallenge.kind,
            Kind::noAuthorizer);

  // Once the account has switched away, its capability opens nothing.
  MeteredProxyServer::Config switchedAway;
  switchedAway.tunnelAuthorizer = [](const auto &, const auto &, auto completion) {
    completion(Admission::authorized("S", 0));
  };
  // The authorizer above would say yes, so the denial can only come from this check on account
  // 1000.
  switchedAway.accountAtSeat = [](std::uint32_t account) { return account != 1000; };
  EXPECT_EQ(MeteredProxyServer::create(rig.core, rig.registry, switchedAway)
                ->admit(capability, "echo.example:443", own)
                .rechallenge.text(),
            "denied:the connection's account is not the one at the seat");
}

} // namespace
} // namespace qm
