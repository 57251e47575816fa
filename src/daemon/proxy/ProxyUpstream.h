#pragma once

#include "base/log/LogLine.h"
#include "daemon/proxy/DNSConfigWatcher.h"
#include "daemon/proxy/ProxyResolver.h"
#include "daemon/proxy/PublicAddress.h"
#include "platform/DnsConfig.h"
#include "platform/FileWatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The metered proxy's upstream side: a CONNECT host and port to a connected
// socket, never to a non-public address.
namespace qm::ProxyUpstream {

constexpr double perAddressTimeoutSeconds = 5.0;
constexpr double totalTimeoutSeconds = 10.0;

struct DialTarget {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
};

// How a dial touches the network and the clock.
struct DialIO {
  // Seconds on the uptime clock.
  std::function<double()> now;
  // A connected blocking socket to the target within the time-out, or -1.
  std::function<int(const DialTarget &target, double timeoutSeconds)> connectOne;

  // TCP sockets carrying the daemon's egress mark, connected with
  // net::connectWithTimeout.
  static DialIO system(log::Sink log = log::stderrSink());
};

// IPv6 and IPv4 addresses alternated, IPv6 first, each family in its order.
std::vector<std::string> order(const std::vector<std::string> &addresses);

// The addresses in dial order with the port; nullopt when the list is empty,
// an address does not convert, or an address fails `isPublic` (logged).
std::optional<std::vector<DialTarget>> validatedTargets(const std::vector<std::string> &addresses,
                                                        std::uint16_t port,
                                                        const AddressPredicate &isPublic,
                                                        const log::Sink &log);

// The first target that connects, each tried for at most `perAddress` seconds
// and all within `total` seconds; -1 when none did.
int connectFirstReachable(const std::vector<DialTarget> &targets, double perAddress, double total,
                          const DialIO &io);

// A numeric host (IPv4 or IPv6 literal), or nullopt for anything that would
// need a name lookup.
std::optional<std::vector<DialTarget>> numericTargets(const std::string &host, std::uint16_t port);

class Router {
public:
  struct Env {
    AddressPredicate isPublic = isPublicSockaddr;
    DialIO io;
    // Makes and starts the DNS-configuration watcher; nullptr when it cannot
    // start. Absent: no watcher.
    std::function<std::unique_ptr<DNSConfigWatcher>(std::function<void()> onChange)> startWatcher;
    log::Sink log = log::stderrSink();
  };

  Router(std::shared_ptr<ProxyResolver> resolver, Env env);

  // A connected blocking socket the caller owns, or -1. A numeric host is
  // dialled without any lookup; a name is resolved first.
  int connect(const std::string &host, std::uint16_t port);
  // Starts the watcher on the first name lookup, once, then drops whatever
  // the resolver cached before it could hear of changes.
  void ensureWatcher();

  const std::shared_ptr<ProxyResolver> &resolver() const { return resolver_; }

private:
  int numericConnect(const std::string &host, const std::vector<DialTarget> &targets);
  int dial(const std::vector<std::string> &addresses, std::uint16_t port);

  std::shared_ptr<ProxyResolver> resolver_;
  Env env_;
  std::mutex watcherLock_;
  bool watcherStarted_ = false;
  std::unique_ptr<DNSConfigWatcher> watcher_;
};

// What a test harness may change in the daemon's router; the defaults are the
// daemon's own.
struct RouterTuning {
  AddressPredicate isPublic = isPublicSockaddr;
  double resolveDeadlineSeconds = ProxyResolver::Env{}.deadlineSeconds;
  std::vector<DNSServer> publicFallback = DNSServer::publicFallback();
  log::Sink log = log::stderrSink();
};

// The daemon's router: the system DNS configuration, "/etc/hosts", the
// resolver directory and a watcher over `fileWatch`.
std::shared_ptr<Router> makeProductionRouter(std::shared_ptr<const platform::DnsConfig> dnsConfig,
                                             std::shared_ptr<platform::FileWatch> fileWatch,
                                             std::string resolvConfPath = "/etc/resolv.conf",
                                             std::string resolverDir = "/etc/resolver",
                                             RouterTuning tuning = {});

} // namespace qm::ProxyUpstream
