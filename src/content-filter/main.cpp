// The content filter's entry: starts the filter over the machine's flows and
// decides them until SIGTERM or SIGINT, then removes its rules and exits.

#include "base/crypto/Random.h"
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/ThreadStart.h"
#include "base/files/InstanceLock.h"
#include "base/log/LogLine.h"
#include "base/process/StopChannel.h"
#include "content-filter/AccountsWatch.h"
#include "content-filter/FilterDataProvider.h"
#include "content-filter/Nat64PrefixDiscovery.h"
#include "content-filter/QueuedFlowSource.h"
#include "content-filter/SievelarkCommandLine.h"
#include "content-filter/queueing/AccountLanes.h"
#include "extension-support/DaemonEgressMark.h"
#include "platform/linux/ConfiguredDnsServers.h"
#include "platform/linux/InotifyFileWatch.h"
#include "platform/linux/LinuxClocks.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/UpstreamDnsConfig.h"
#include "platform/linux/LinuxUsers.h"
#include "platform/linux/LivenessSocket.h"
#include "platform/linux/NfqueuePacketQueue.h"
#include "platform/linux/RouterNat64Watch.h"
#include "platform/linux/ServiceAccount.h"
#include "platform/linux/SocketOwnerLookup.h"
#include "platform/linux/SubordinateIds.h"
#include "platform/linux/UdpDnsExchange.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

namespace {

// The daemon's egress mark must survive the rules that restore this filter's
// verdict bits on every packet.
static_assert((qm::kDaemonEgressMark & qm::platform::IptablesRules::Settings{}.markMask) == 0);

// Held by the running filter for its life.
constexpr const char *kInstanceLockPath = "/var/run/com.corvanta.QuillmarchMac.Sievelark.lock";

// Lines in the form of the system log's "com.corvanta.filter" subsystem,
// category "data"; under systemd standard error goes to the journal.
void writeLine(qm::FilterLog::Level level, std::string_view line) {
  qm::log::writeStderrLine(std::string("com.corvanta.filter[data] ") +
                           (level == qm::FilterLog::Level::info ? "info: " : "error: ") +
                           std::string(line));
}

// The system resolvers, in the order the system asks them, until one
// replies; a local caching service's upstreams in its place, since any
// account's lookup can fill its cache with the answer the prefixes are read
// from.
std::optional<qm::dns::Bytes> askSystemResolver(qm::dns::ByteView query) {
  constexpr std::size_t resolversTried = 3;
  constexpr int timeoutMs = 2000;
  const auto read = qm::platform::UpstreamDnsConfig().readSystemDNS().usableSnapshot();
  const auto addresses = read.resolverAddresses();
  for (std::size_t i = 0; i < addresses.size() && i < resolversTried; ++i) {
    if (auto reply = qm::platform::exchangeUdpDns(addresses[i], read.globalPort.value_or(53), query,
                                                  timeoutMs)) {
      return reply;
    }
  }
  return std::nullopt;
}

// Asks now and again whenever the answer's time is up.
void keepDiscovering(const std::weak_ptr<qm::dispatch::SerialQueue> &queue,
                     const std::shared_ptr<qm::Nat64PrefixDiscovery> &discovery) {
  const double next = discovery->discover();
  if (const auto alive = queue.lock()) {
    alive->asyncAfter(next, [queue, discovery] { keepDiscovering(queue, discovery); });
  }
}

} // namespace

int main(int argc, char **argv) {
  if (const auto answer = qm::SievelarkCommandLine::parse(qm::cli::argumentsOf(argc, argv))) {
    return qm::cli::give(*answer);
  }
  // Its log (the service manager's file, or the journal) shows when each
  // line was written.
  qm::log::stampStderrLines(&qm::platform::LinuxClocks::wallNowNs);
  // One filter judges the machine's flows: a second refuses before it
  // touches the running one's rules and queues, as a second daemon does.
  qm::files::InstanceLock::holdOrExit(kInstanceLockPath, {"sievelark", "another content filter"});
  // The stop signals are read from a descriptor, never taken by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  qm::signals::StopChannel::block(stopSignals);

  qm::dispatch::threads::setLog(
      [](std::string_view line) { writeLine(qm::FilterLog::Level::error, line); });
  auto clocks = qm::platform::LinuxClocks::shared();
  auto nat64Prefixes = std::make_shared<qm::net::Nat64Prefixes>();
  qm::FilterDataProvider::Env env;
  env.clocks = clocks;
  env.nat64Prefixes = nat64Prefixes;
  env.codeIdentity = std::make_shared<qm::platform::LinuxCodeIdentity>();
  env.log.write = writeLine;
  // A changed state file is decoded here while flows go on being judged. Its
  // thread is kept, so a machine out of threads cannot hold back new rules.
  auto decodeQueue = qm::dispatch::SerialQueue::createKept("sievelark.state");
  env.decodeElsewhere = [decodeQueue](std::function<void()> decode) {
    decodeQueue->async(std::move(decode));
  };
  // A file the daemon renames into place is decoded there as it lands.
  const auto fileWatch = std::make_shared<qm::platform::InotifyFileWatch>();
  env.fileWatch = fileWatch;
  // Told by a connection, not the disk: a daemon whose lease write the disk
  // refused still lives, and its last state holds until it is gone.
  auto liveness = std::make_shared<qm::platform::livenessSocket::Probe>(
      qm::platform::livenessSocket::kSocketPath, [clocks] { return clocks->continuousSeconds(); });
  env.daemonAlive = [liveness] { return liveness->alive(); };
  qm::FilterDataProvider provider(std::move(env));

  qm::platform::NfqueuePacketQueue::Env queueEnv;
  queueEnv.clocks = clocks;
  // A queue per CPU, read on that CPU; two readers each, so a decision that
  // waits holds up no other flow of its CPU.
  queueEnv.settings.queueCount =
      static_cast<std::uint16_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
  // And a queue for each person's account, so one account's packets never
  // take another's place.
  queueEnv.settings.accountQueueCount = qm::platform::IptablesRules::maxLanes;
  queueEnv.settings.firstPerson = qm::AccountLanes::firstPerson;
  queueEnv.settings.lastPerson = qm::AccountLanes::lastPerson;
  queueEnv.readersPerQueue = 2;
  queueEnv.readOnSendingCpu = true;
  queueEnv.logError = [](std::string_view line) { writeLine(qm::FilterLog::Level::error, line); };

  qm::QueuedFlowSource::Env sourceEnv;
  sourceEnv.queue = std::make_shared<qm::platform::NfqueuePacketQueue>(std::move(queueEnv));
  auto &judge = sourceEnv.judge;
  judge.clocks = clocks;
  judge.nat64Prefixes = nat64Prefixes;
  judge.socketOwner = qm::platform::SocketOwnerLookup::owner;
  judge.logError = [](std::string_view line) { writeLine(qm::FilterLog::Level::error, line); };
  judge.asksForOthers =
      qm::PacketJudge::serviceAccounts(qm::platform::serviceAccount("systemd-resolve"));
  judge.isConfiguredDnsServer =
      [servers = std::make_shared<qm::platform::ConfiguredDnsServers>(
           qm::platform::ConfiguredDnsServers::defaultPaths(), clocks)](std::string_view address) {
        return servers->contains(address);
      };
  judge.ownerOf = [ids = qm::platform::SubordinateIds::load()](std::uint32_t account) {
    return ids.ownerOf(account);
  };
  sourceEnv.accountsAtStart = [] {
    std::vector<std::uint32_t> accounts;
    for (const auto &entry : qm::platform::LinuxUsers().entries()) {
      accounts.push_back(entry.uid);
    }
    return accounts;
  };
  qm::QueuedFlowSource source(std::move(sourceEnv));

  if (provider.startFilter(source)) {
    return 1;
  }
  // The persons' accounts placed in their lanes, and kept so as accounts
  // come and go.
  const auto accounts = qm::AccountsWatch::start(
      std::make_shared<qm::platform::LinuxUsers>(), fileWatch,
      qm::dispatch::SerialQueue::createKept("sievelark.accounts"),
      [&source](const std::vector<std::uint32_t> &all) { source.placeAccounts(all); });
  // The network's own NAT64 prefixes, asked of its resolver once the filter
  // is deciding flows (the query is one of them).
  auto discoveryQueue = qm::dispatch::SerialQueue::createKept("sievelark.nat64");
  auto discovery = std::make_shared<qm::Nat64PrefixDiscovery>(qm::Nat64PrefixDiscovery::Env{
      askSystemResolver, nat64Prefixes, qm::FilterLog{writeLine},
      [] {
        const std::string bytes = qm::crypto::randomBytes(2);
        return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[0]) << 8 |
                                          static_cast<std::uint8_t>(bytes[1]));
      },
      [clocks] { return static_cast<double>(clocks->uptimeNs()) / 1e9; }});
  discoveryQueue->async(
      [queue = std::weak_ptr(discoveryQueue), discovery] { keepDiscovering(queue, discovery); });
  // And the prefixes the link's routers announce from now on.
  std::atomic<bool> stopping{false};
  qm::platform::RouterNat64Watch routerWatch;
  std::optional<std::thread> routerReader;
  if (const auto error = routerWatch.open()) {
    writeLine(qm::FilterLog::Level::error, "routers' NAT64 prefixes not read: " + *error);
  } else {
    routerReader = qm::dispatch::threads::startRetrying(
        [&] {
          routerWatch.run([&] { return stopping.load(); },
                          [&](const qm::platform::RouterNat64Watch::Announced &announced) {
                            discovery->announced(announced.prefix, announced.router);
                          });
        },
        "the routers' NAT64 prefixes' reader", [&] { return stopping.load(); });
  }

  // The filter runs no poll loop of its own: the channel's thread waits for
  // the stop for the filter's whole life.
  const auto stops = qm::signals::StopChannel::open(
      stopSignals,
      [&](int received) {
        provider.stopFilter(received);
        stopping.store(true);
        source.stopFilter();
      },
      "stop-signals", qm::signals::StopChannel::Waiter::retried);
  const auto failure = source.run();
  // A look of the accounts' queue may still be placing them in the source's
  // lanes: ended before the source goes.
  accounts->stop();
  if (failure) {
    writeLine(qm::FilterLog::Level::error, *failure);
  }
  if (stops) {
    stops->close();
  }
  stopping.store(true);
  if (routerReader) {
    routerReader->join();
  }
  return failure ? 1 : 0;
}
