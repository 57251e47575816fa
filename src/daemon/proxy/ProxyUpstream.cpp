#include "daemon/proxy/ProxyUpstream.h"

#include "base/files/Descriptor.h"
#include "base/net/ConnectWithTimeout.h"
#include "daemon/dns/PosixResolverDisk.h"
#include "extension-support/DaemonEgressMark.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace qm::ProxyUpstream {
namespace {

double uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

DialIO DialIO::system(log::Sink log) {
  auto markWarned = std::make_shared<std::atomic<bool>>(false);
  DialIO io;
  io.now = uptimeSeconds;
  io.connectOne = [log = std::move(log), markWarned](const DialTarget &target,
                                                     double timeoutSeconds) {
    files::Descriptor connection(::socket(target.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!connection.valid()) {
      return -1;
    }
    const int fd = connection.get();
    // The content filter lets the daemon's own egress through by this mark;
    // without it the flow gets a browser's verdict, which fails closed.
    const std::uint32_t mark = kDaemonEgressMark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 &&
        !markWarned->exchange(true)) {
      log(std::string("MeteredProxy: could not mark upstream sockets as the daemon's egress: ") +
          std::strerror(errno));
    }
    if (!net::connectWithTimeout(fd, reinterpret_cast<const sockaddr *>(&target.storage),
                                 target.length, timeoutSeconds)) {
      return -1;
    }
    return connection.release();
  };
  return io;
}

std::vector<std::string> order(const std::vector<std::string> &addresses) {
  std::vector<std::string> v6;
  std::vector<std::string> v4;
  for (const auto &address : addresses) {
    (address.find(':') != std::string::npos ? v6 : v4).push_back(address);
  }
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) {
      out.push_back(v6[i]);
    }
    if (i < v4.size()) {
      out.push_back(v4[i]);
    }
  }
  return out;
}

std::optional<std::vector<DialTarget>> validatedTargets(const std::vector<std::string> &addresses,
                                                        std::uint16_t port,
                                                        const AddressPredicate &isPublic,
                                                        const log::Sink &log) {
  if (addresses.empty()) {
    return std::nullopt;
  }
  std::vector<DialTarget> targets;
  for (const auto &address : order(addresses)) {
    const auto converted = DNSResolver::socketAddress(DNSServer{address, port, std::nullopt});
    if (!converted) {
      return std::nullopt;
    }
    if (!isPublic(reinterpret_cast<const sockaddr *>(&converted->storage), converted->length)) {
      log("MeteredProxy: refusing upstream: " + log::escapeOutside(address) +
          " is a non-public address (fail closed)");
      return std::nullopt;
    }
    targets.push_back({converted->storage, converted->length, converted->family});
  }
  return targets;
}

int connectFirstReachable(const std::vector<DialTarget> &targets, double perAddress, double total,
                          const DialIO &io) {
  const double deadline = io.now() + total;
  for (const auto &target : targets) {
    const double remaining = std::floor((deadline - io.now()) * 1000) / 1000;
    if (remaining <= 0) {
      break;
    }
    const int fd = io.connectOne(target, std::min(remaining, perAddress));
    if (fd >= 0) {
      return fd;
    }
  }
  return -1;
}

std::optional<std::vector<DialTarget>> numericTargets(const std::string &host, std::uint16_t port) {
  if (host.empty()) {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
    return std::nullopt;
  }
  std::vector<DialTarget> targets;
  bool complete = true;
  for (const addrinfo *entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) {
      complete = false;
      break;
    }
    DialTarget target;
    std::memcpy(&target.storage, entry->ai_addr, entry->ai_addrlen);
    target.length = entry->ai_addrlen;
    target.family = entry->ai_family;
    targets.push_back(target);
  }
  ::freeaddrinfo(list);
  if (!complete || targets.empty()) {
    return std::nullopt;
  }
  return targets;
}

Router::Router(std::shared_ptr<ProxyResolver> resolver, Env env)
    : resolver_(std::move(resolver)), env_(std::move(env)) {}

int Router::connect(const std::string &host, std::uint16_t port) {
  if (const auto targets = numericTargets(host, port)) {
    return numericConnect(host, *targets);
  }
  ensureWatcher();
  const auto resolution = resolver_->resolve(host);
  switch (resolution.kind) {
  case ProxyResolution::Kind::resolved:
    return dial(resolution.addresses, port);
  case ProxyResolution::Kind::nxdomain:
    env_.log("MeteredProxy: " + log::escapeOutside(host) + " NXDOMAIN (" +
             log::escapeOutside(resolution.detail) + "); no upstream (fail closed)");
    return -1;
  case ProxyResolution::Kind::unresolved:
    break;
  }
  env_.log("MeteredProxy: " + log::escapeOutside(host) +
           " did not resolve within the deadline; no upstream (fail closed)");
  return -1;
}

int Router::numericConnect(const std::string &host, const std::vector<DialTarget> &targets) {
  for (const auto &target : targets) {
    if (!env_.isPublic(reinterpret_cast<const sockaddr *>(&target.storage), target.length)) {
      env_.log("MeteredProxy: refusing upstream — " + log::escapeOutside(host) +
               " is a non-public address (fail closed)");
      return -1;
    }
  }
  return connectFirstReachable(targets, perAddressTimeoutSeconds, totalTimeoutSeconds, env_.io);
}

int Router::dial(const std::vector<std::string> &addresses, std::uint16_t port) {
  const auto targets = validatedTargets(addresses, port, env_.isPublic, env_.log);
  if (!targets) {
    return -1;
  }
  return connectFirstReachable(*targets, perAddressTimeoutSeconds, totalTimeoutSeconds, env_.io);
}

void Router::ensureWatcher() {
  {
    std::lock_guard guard(watcherLock_);
    if (watcherStarted_) {
      return;
    }
    watcherStarted_ = true;
    if (env_.startWatcher) {
      std::weak_ptr<ProxyResolver> weak = resolver_;
      watcher_ = env_.startWatcher([weak] {
        if (auto resolver = weak.lock()) {
          resolver->invalidate();
        }
      });
    }
  }
  resolver_->invalidate();
}

std::shared_ptr<Router> makeProductionRouter(std::shared_ptr<const platform::DnsConfig> dnsConfig,
                                             std::shared_ptr<platform::FileWatch> fileWatch,
                                             std::string resolvConfPath, std::string resolverDir,
                                             RouterTuning tuning) {
  auto selections = std::make_shared<ResolverSelectionCache>(ResolverSelectionCache::Source::system(
      std::move(dnsConfig), std::make_shared<PosixResolverDisk>(), resolverDir));
  auto hosts = std::make_shared<HostsFileCache>(HostsFileCache::Source::file("/etc/hosts"));
  ProxyResolver::Env resolverEnv;
  resolverEnv.now = uptimeSeconds;
  resolverEnv.deadlineSeconds = tuning.resolveDeadlineSeconds;
  resolverEnv.publicFallback = std::move(tuning.publicFallback);
  resolverEnv.isPublic = tuning.isPublic;
  resolverEnv.log = tuning.log;
  auto resolver = std::make_shared<ProxyResolver>(std::move(selections), std::move(hosts),
                                                  std::move(resolverEnv));
  Router::Env env;
  env.isPublic = std::move(tuning.isPublic);
  env.io = DialIO::system(tuning.log);
  env.log = std::move(tuning.log);
  env.startWatcher = [fileWatch = std::move(fileWatch), resolvConfPath, resolverDir](
                         std::function<void()> onChange) -> std::unique_ptr<DNSConfigWatcher> {
    auto watcher = std::make_unique<DNSConfigWatcher>(
        fileWatch, DNSConfigWatcher::directoriesFor(resolvConfPath, resolverDir),
        std::move(onChange));
    return watcher->start() ? std::move(watcher) : nullptr;
  };
  return std::make_shared<Router>(std::move(resolver), std::move(env));
}

} // namespace qm::ProxyUpstream
