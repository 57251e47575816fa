// The metered proxy's data path on loopback: one tunnel's throughput through
// the real relay beside a direct loopback stream measured in the same run,
// the CONNECT → 200 latency of the real server with a cached name beside the
// bare upstream connect measured in the same iterations (with an instant
// authorizer, or with an in-process engine's admission on its real queues),
// and the memory that 256 open tunnels hold.
#include "base/crypto/Base64.h"
#include "base/files/Descriptor.h"
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/RealSystemClock.h"
#include "daemon/proxy/MeteredProxyServer.h"
#include "daemon/proxy/ProxyRelay.h"
#include "daemon/proxy/ProxyUpstream.h"
#include "platform/ThreadUrgency.h"
#include "platform/fakes/FakeHttpClient.h"
#include "platform/linux/LinuxClocks.h"
#include "platform/linux/SocketOwnerLookup.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kStreamBytes = 64 << 20;

struct Listener {
  Listener() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int fd = socket.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(fd, 512);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
  }
  files::Descriptor socket;
  std::uint16_t port = 0;
};

files::Descriptor connectTo(std::uint16_t port) {
  files::Descriptor connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = connection.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return connection;
}

// Sends kStreamBytes into `writer` while `reader` drains them.
void stream(int writer, int reader) {
  std::thread drain([reader] {
    std::vector<char> buffer(kChunk);
    std::size_t total = 0;
    while (total < kStreamBytes) {
      const ssize_t n = ::read(reader, buffer.data(), buffer.size());
      if (n <= 0) {
        return;
      }
      total += static_cast<std::size_t>(n);
    }
  });
  const std::vector<char> chunk(kChunk, 'x');
  for (std::size_t sent = 0; sent < kStreamBytes;) {
    const ssize_t n = ::send(writer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  drain.join();
}

void BM_DirectLoopbackStream(benchmark::State &state) {
  Listener listener;
  files::Descriptor writer = connectTo(listener.port);
  files::Descriptor reader(::accept(listener.socket.get(), nullptr, nullptr));
  for (auto _ : state) {
    stream(writer.get(), reader.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
  writer.reset();
  reader.reset();
}
BENCHMARK(BM_DirectLoopbackStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayedTunnel(benchmark::State &state) {
  Listener front;
  Listener back;
  files::Descriptor writer = connectTo(front.port);
  files::Descriptor relayClient(::accept(front.socket.get(), nullptr, nullptr));
  files::Descriptor relayUpstream = connectTo(back.port);
  files::Descriptor reader(::accept(back.socket.get(), nullptr, nullptr));
  std::thread relay([&] { ProxyRelay::run(relayClient, relayUpstream, {}, [] { return true; }); });
  for (auto _ : state) {
    stream(writer.get(), reader.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
  writer.reset();
  reader.reset();
  relay.join();
  relayClient.reset();
  relayUpstream.reset();
}
BENCHMARK(BM_RelayedTunnel)->Unit(benchmark::kMillisecond)->UseRealTime();

using platform::ThreadUrgency;

class NoDnsConfig final : public platform::DnsConfig {
public:
  platform::SystemDNSRead readSystemDNS() const override { return {}; }
};

// The daemon's engine in process, on its real queues (the engine queue's
// thread at ordinary priority, as in the daemon), with no backend: one open,
// leased session covers bench.example for the account the bench's
// capability names, so every admission is granted.
struct EngineAdmission {
  explicit EngineAdmission(int hardDomains = 0) {
    const auto clocks = platform::LinuxClocks::shared();
    directory =
        std::filesystem::temp_directory_path() / ("qm-proxy-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::string statePath = (directory / "state.json").string();
    BlockingState stored;
    stored.authToken = "bench-token";
    stored.autoTrackDomains = {"bench.example"};
    for (int i = 0; i < hardDomains; ++i) {
      stored.blockedDomains.push_back("host" + std::to_string(i) + ".bench.test");
    }
    BlockingState::writeChecked(stored, statePath);
    auto environment = BlockingEngine::Environment::production(
        DaemonMode::dev, clocks, std::make_shared<platform::FakeHttpClient>(),
        std::make_shared<NoDnsConfig>());
    environment.statePath = statePath;
    environment.log = [](std::string_view) {};
    engine = BlockingEngine::create(
        std::make_shared<RealSystemClock>(clocks),
        std::make_shared<TunnelRegistry>(TunnelRegistry::SocketOps::inert(), std::nullopt,
                                         [](std::string_view) {}),
        std::move(environment));
    engine->queue->sync([e = engine.get()] {
      WebAutoTrackSessionState row;
      row.domain = "bench.example";
      row.sessionId = "w-bench";
      row.openedAt = e->autoTrackNow();
      e->currentState.webSessions = std::vector<WebAutoTrackSessionState>{row};
      e->currentState.shouldBlock = false;
      e->currentState.coinsEnabled = false;
      e->syncedWebLeaseIds = {"w-bench"};
      e->lastLeaseIngestAt = e->clock->monotonicSeconds();
      e->lastWebMeteringOwner = "daemon";
      e->syncedUserId = "a";
      e->lastMeteredShouldServe = {"bench.example"};
    });
  }
  ~EngineAdmission() {
    engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  // The previous closure, kept to compare: the decision as a task on the
  // engine queue, whose thread the proxy thread waits for.
  MeteredProxyServer::TunnelAuthorizer onEngineQueue() const {
    return [engine = engine](const MeteredProxyCore::Capability &capability,
                             const std::string &host, auto completion) {
      engine->queue->async([engine, capability, host, completion = std::move(completion)] {
        completion(engine->webTunnelAdmissionLocked(capability, host));
      });
    };
  }

  std::filesystem::path directory;
  std::shared_ptr<BlockingEngine> engine;
};

struct RigOptions {
  // Keep the upstream ends open (tunnels stay up); else each is closed at
  // once, so a tunnel ends as soon as its client does.
  bool holdUpstreams = false;
  // False: the server's threads stay ordinary, as they were before they
  // were made latency-critical.
  bool urgentProxy = true;
  // The upstream's accepting thread, like the benchmark's client.
  ThreadUrgency benchUrgency = ThreadUrgency::normal;
  // Empty: one that grants at once.
  MeteredProxyServer::TunnelAuthorizer authorizer;
};

// The real server, router and resolver; the name is in the hosts table (so
// always cached), the address test admits loopback, and the authorizer
// answers at once.
struct ProxyRig {
  explicit ProxyRig(RigOptions options = {}) {
    const log::Sink quiet = [](std::string_view) {};
    const AddressPredicate admitsLoopback = [](const sockaddr *address, socklen_t length) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(address);
      return (address->sa_family == AF_INET && (ntohl(in->sin_addr.s_addr) >> 24) == 127) ||
             isPublicSockaddr(address, length);
    };
    ResolverSelectionCache::Source source;
    source.build = [] { return ResolverSelection{}; };
    source.dirStamp = [] { return std::optional<std::string>("d"); };
    source.now = [] { return 0.0; };
    ProxyResolver::Env resolverEnv;
    resolverEnv.now = [] { return 0.0; };
    resolverEnv.publicFallback = {};
    resolverEnv.log = quiet;
    auto resolver = std::make_shared<ProxyResolver>(
        std::make_shared<ResolverSelectionCache>(source),
        std::make_shared<HostsFileCache>(HostsFileCache::Source{
            [] { return std::optional<std::string>("127.0.0.1 bench.example\n"); },
            [] { return std::optional<std::string>("fixed"); }}),
        resolverEnv);
    ProxyUpstream::Router::Env routerEnv;
    routerEnv.isPublic = admitsLoopback;
    routerEnv.io = ProxyUpstream::DialIO::system(quiet);
    routerEnv.log = quiet;
    router = std::make_shared<ProxyUpstream::Router>(resolver, routerEnv);
    // A running clock: each connection's capability is minted just before its
    // CONNECT, and at the cap the store trims the least recently used.
    core = std::make_shared<MeteredProxyCore>(
        30, 86400,
        [] { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); },
        MeteredProxyCore::randomBytes, quiet);
    registry = std::make_shared<TunnelRegistry>(
        TunnelRegistry::SocketOps::real(quiet),
        TunnelRegistry::DeadlineClock{[] { return 0.0; }, [](dispatch::Task, double) {}}, quiet);
    MeteredProxyServer::Config config;
    config.policyGeneration = [] { return std::int64_t{0}; };
    config.tunnelAuthorizer = options.authorizer;
    if (!config.tunnelAuthorizer) {
      config.tunnelAuthorizer = [](const MeteredProxyCore::Capability &capability,
                                   const std::string &, auto completion) {
        completion(MeteredProxyServer::TunnelAdmission::authorized(capability.mintedSessionId, 0));
      };
    }
    config.upstreamConnector = [this](const std::string &host, std::uint16_t) {
      return router->connect(host, upstream.port);
    };
    // As the daemon wires it: every connection's account is looked up.
    config.peerAccount = [](const FlowEnds &tuple) {
      return platform::SocketOwnerLookup::tcpOwnerUid({IPPROTO_TCP, false, tuple.source,
                                                       tuple.sourcePort, tuple.destination,
                                                       tuple.destinationPort});
    };
    config.log = quiet;
    if (!options.urgentProxy) {
      config.setThreadUrgency = [](ThreadUrgency) { return true; };
    }
    server = MeteredProxyServer::create(core, registry, config);
    port = server->start().value_or(0);
    acceptor = std::thread([this, options] {
      platform::setCurrentThreadUrgency(options.benchUrgency);
      for (;;) {
        files::Descriptor taken(::accept(upstream.socket.get(), nullptr, nullptr));
        if (!taken) {
          return;
        }
        if (!options.holdUpstreams) {
          continue; // closed as it goes
        }
        std::lock_guard guard(lock);
        accepted.push_back(std::move(taken));
      }
    });
  }

  // A connection that drew a challenge, and the capability minted for it: a
  // capability opens a tunnel only on the connection whose challenge it
  // answered, as a browser retries there.
  files::Descriptor challengedConnection(std::string &capability) const {
    files::Descriptor connection = connectTo(port);
    const auto reply = exchange(connection.get(), request(std::nullopt));
    const auto at = reply.find("realm=\"qm-");
    capability =
        at == std::string::npos
            ? std::string()
            : core->mint(reply.substr(at + 10, 32), "bench.example:443", "a", "s").value_or("");
    return connection;
  }
  ~ProxyRig() {
    ::shutdown(upstream.socket.get(), SHUT_RDWR);
    acceptor.join();
    accepted.clear();
  }

  static std::string request(const std::optional<std::string> &credential) {
    std::string out = "CONNECT bench.example:443 HTTP/1.1\r\n";
    if (credential) {
      out += "Proxy-Authorization: Basic " + crypto::base64Encode("u:" + *credential) + "\r\n";
    }
    return out + "\r\n";
  }

  static std::string exchange(int fd, const std::string &bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[512];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
  }

  Listener upstream;
  std::mutex lock;
  std::vector<files::Descriptor> accepted;
  std::thread acceptor;
  std::shared_ptr<ProxyUpstream::Router> router;
  std::shared_ptr<MeteredProxyCore> core;
  std::shared_ptr<TunnelRegistry> registry;
  std::shared_ptr<MeteredProxyServer> server;
  std::uint16_t port = 0;
};

void reportPercentiles(benchmark::State &state, std::vector<double> micros,
                       const std::string &prefix = "") {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) {
    return;
  }
  state.counters[prefix + "p50_us"] = micros[micros.size() / 2];
  state.counters[prefix + "p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A loopback peer that answers each byte with one byte from a thread as
// urgent as the proxy's: the round trip any request and reply pays, whatever
// the server does.
struct EchoPeer {
  explicit EchoPeer(ThreadUrgency urgency) {
    Listener listener;
    client = connectTo(listener.port);
    served.reset(::accept(listener.socket.get(), nullptr, nullptr));
    const int one = 1;
    ::setsockopt(served.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    thread = std::thread([this, urgency] {
      platform::setCurrentThreadUrgency(urgency);
      const int fd = served.get();
      char byte = 0;
      while (::read(fd, &byte, 1) == 1 && ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1) {
      }
    });
  }
  ~EchoPeer() {
    ::shutdown(client.get(), SHUT_RDWR);
    thread.join();
    client.reset();
    served.reset();
  }
  double roundTripMicros() const {
    char byte = 'x';
    const auto start = Clock::now();
    ::send(client.get(), &byte, 1, MSG_NOSIGNAL);
    ::read(client.get(), &byte, 1);
    return microsSince(start);
  }
  files::Descriptor client;
  files::Descriptor served;
  std::thread thread;
};

// CONNECT sent on an open connection until the 200 arrives, and in the same
// iterations the upstream connect alone as the router makes it: what the
// proxy adds is the difference of the two at each percentile. Beside them the
// round trip to an echo as urgent as the proxy: the part of the added time a
// client pays for its own wake-up when the reply comes, which no server can
// take off it.
//
// Arguments: whether the proxy's threads are latency-critical (0 is the
// server as it was before they were), whether the client is (1: its wake-
// ups are immediate, so what remains is the proxy's own; 0: an ordinary
// program, which on a busy machine waits for a CPU after every reply), and
// who admits the tunnel (0: an authorizer that grants at once; 1: the
// daemon's engine, as the daemon wires it; 2: the engine's decision as a task
// on its queue, the way admission worked before).
void BM_ConnectTo200(benchmark::State &state) {
  const bool urgentProxy = state.range(0) != 0;
  const auto clientUrgency =
      state.range(1) != 0 ? ThreadUrgency::latencyCritical : ThreadUrgency::normal;
  std::optional<EngineAdmission> engine;
  MeteredProxyServer::TunnelAuthorizer authorizer;
  if (state.range(2) != 0) {
    engine.emplace();
    authorizer =
        state.range(2) == 1 ? engine->engine->makeTunnelAuthorizer() : engine->onEngineQueue();
  }
  ProxyRig rig(
      {.urgentProxy = urgentProxy, .benchUrgency = clientUrgency, .authorizer = authorizer});
  EchoPeer echo(urgentProxy ? ThreadUrgency::latencyCritical : ThreadUrgency::normal);
  if (!platform::setCurrentThreadUrgency(clientUrgency)) {
    state.SkipWithError("the real-time class needs privilege");
    return;
  }
  std::vector<double> micros;
  std::vector<double> upstreamMicros;
  std::vector<double> roundTripMicros;
  for (auto _ : state) {
    const auto dialled = Clock::now();
    files::Descriptor upstream(rig.router->connect("bench.example", rig.upstream.port));
    upstreamMicros.push_back(microsSince(dialled));
    upstream.reset();

    roundTripMicros.push_back(echo.roundTripMicros());

    std::string capability;
    files::Descriptor tunnel = rig.challengedConnection(capability);
    const auto request = ProxyRig::request(capability);
    const auto start = Clock::now();
    const auto reply = ProxyRig::exchange(tunnel.get(), request);
    micros.push_back(microsSince(start));
    if (reply.rfind("HTTP/1.1 200", 0) != 0) {
      state.SkipWithError("no 200");
    }
    tunnel.reset();
  }
  platform::setCurrentThreadUrgency(ThreadUrgency::normal);
  reportPercentiles(state, micros);
  reportPercentiles(state, upstreamMicros, "upstream_");
  reportPercentiles(state, roundTripMicros, "roundtrip_");
  state.counters["added_p50_us"] = state.counters["p50_us"] - state.counters["upstream_p50_us"];
  state.counters["added_p99_us"] = state.counters["p99_us"] - state.counters["upstream_p99_us"];
}
BENCHMARK(BM_ConnectTo200)
    ->ArgNames({"urgent_proxy", "urgent_client", "engine"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0}})
    ->ArgsProduct({{1}, {0, 1}, {1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(2000);

// What each engine task adds by publishing the admission record, with this
// many hard domains: the record is rebuilt and compared, and swapped only
// when it changed (here it never does, as for most tasks).
void BM_AdmissionRecordPublish(benchmark::State &state) {
  EngineAdmission admission(static_cast<int>(state.range(0)));
  const auto engine = admission.engine;
  if (engine->currentState.effectiveHardDomains().size() <
      static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("the engine did not load the hard domains");
    return;
  }
  // At rest the engine's tasks are seconds apart and the lists are out of
  // the cache by the next one: `cold` evicts them before each publication.
  // Each publication is timed on its own, so the eviction between them costs
  // the run its time but never counts as time the library must fill with
  // more iterations (pausing the clock around it would).
  const bool cold = state.range(1) != 0;
  std::vector<char> evictor(cold ? 64 << 20 : 0);
  // The engine queue is idle: nothing else touches the engine meanwhile.
  for (auto _ : state) {
    if (!cold) {
      engine->publishWebTunnelAdmissionRecordLocked();
      continue;
    }
    for (std::size_t at = 0; at < evictor.size(); at += 64) {
      evictor[at] = static_cast<char>(evictor[at] + 1);
    }
    benchmark::ClobberMemory();
    const auto start = Clock::now();
    engine->publishWebTunnelAdmissionRecordLocked();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
// A cold publication costs a 64 MB sweep before it: a fixed count keeps the
// run to seconds.
BENCHMARK(BM_AdmissionRecordPublish)
    ->ArgNames({"hard_domains", "cold"})
    ->ArgsProduct({{0, 100, 5000}, {0}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdmissionRecordPublish)
    ->ArgNames({"hard_domains", "cold"})
    ->ArgsProduct({{0, 100, 5000}, {1}})
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

// Closes every upstream end the rig's acceptor holds; true when it held
// `count` or more.
bool closeAccepted(ProxyRig &rig, std::size_t count = 0) {
  std::lock_guard guard(rig.lock);
  const bool held = rig.accepted.size() >= count;
  rig.accepted.clear();
  return held;
}

std::size_t acceptedCount(ProxyRig &rig) {
  std::lock_guard guard(rig.lock);
  return rig.accepted.size();
}

// Waits up to `seconds` for `done`, sleeping between looks.
bool waitFor(const std::function<bool()> &done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Resident memory added by 256 open, idle tunnels. A tunnel's 200 comes once
// its upstream connect completed, which the kernel does before the upstream's
// acceptor takes the connection from its backlog: the bench waits for every
// upstream end before it measures, and after the clients close it keeps
// closing upstream ends the acceptor takes late, since a tunnel whose client
// has gone still waits for its upstream to end, as half-closed TCP does.
void BM_Rss256Tunnels(benchmark::State &state) {
  constexpr std::size_t kTunnels = 256;
  for (auto _ : state) {
    ProxyRig rig({.holdUpstreams = true});
    const long before = residentKiB();
    std::vector<files::Descriptor> clients;
    for (std::size_t i = 0; i < kTunnels; ++i) {
      std::string capability;
      files::Descriptor tunnel = rig.challengedConnection(capability);
      if (ProxyRig::exchange(tunnel.get(), ProxyRig::request(capability))
              .rfind("HTTP/1.1 200", 0) != 0) {
        state.SkipWithError("tunnel refused");
      }
      clients.push_back(std::move(tunnel));
    }
    // How many upstream ends the acceptor had taken when the last 200 came.
    state.counters["accepted_at_last_200"] = static_cast<double>(acceptedCount(rig));
    if (!waitFor([&] { return acceptedCount(rig) >= kTunnels; }, 30)) {
      state.SkipWithError("the upstream did not take every tunnel's connection");
    }
    state.counters["tunnels"] = rig.server->tunnelWorkers();
    state.counters["rss_added_KiB"] = static_cast<double>(residentKiB() - before);
    clients.clear();
    if (!waitFor(
            [&] {
              closeAccepted(rig);
              return rig.server->tunnelWorkers() == 0;
            },
            30)) {
      state.SkipWithError("tunnels still open 30 s after both their ends closed");
    }
  }
}
BENCHMARK(BM_Rss256Tunnels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
