// The daemon's metered proxy as a program of its own, for wire tests in the
// sandbox's stand-in internet: the real server, core, tunnel registry, router
// and resolver over the system's DNS configuration, with two changes from the
// daemon. The address test also admits the stand-in internet's documentation
// ranges (the daemon refuses them), and a scripted authorizer admits every
// capability except those for hosts named with --deny (refused with reason
// "scripted") or --silent (never answered, so admission times out). The
// public resolvers the daemon falls back on are replaced by those named with
// --fallback-dns (none by default). --open-files lowers the process's
// descriptor limit, so accepting runs out of descriptors early.
//
// Capabilities are minted over a second loopback port: a client sends
// "NONCE DEST\n" and gets the capability (or "refused") and a newline.
// Prints "proxy PORT", "mint PORT" and "ready", then the proxy's log lines;
// runs until SIGINT or SIGTERM.
//
//   quillmarch-proxy-harness [--deny HOST] [--silent HOST]
//       [--resolve-deadline SECONDS] [--fallback-dns ADDRESS] [--open-files N]

#include "base/files/Descriptor.h"
#include "daemon/proxy/MeteredProxyServer.h"
#include "daemon/proxy/ProxyUpstream.h"
#include "platform/linux/InotifyFileWatch.h"
#include "platform/linux/LinuxDnsConfig.h"
#include "support/ProxyClient.h"
#include "support/StopSignals.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using qm::MeteredProxyCore;
using qm::MeteredProxyServer;

// 198.51.100.0/24 and 203.0.113.0/24, where the stand-in servers listen.
bool isStandInAddress(const sockaddr *address, socklen_t length) {
  if (address->sa_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return false;
  }
  const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr);
  return (ip >> 8) == 0xC63364 || (ip >> 8) == 0xCB0071;
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One mint per connection: "NONCE DEST\n" in, the capability or "refused" out.
void serveMints(int listener, std::shared_ptr<MeteredProxyCore> core) {
  for (;;) {
    const qm::files::Descriptor connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      continue;
    }
    const int fd = connection.get();
    std::string request;
    char c = 0;
    while (request.size() < 512 && ::read(fd, &c, 1) == 1 && c != '\n') {
      request += c;
    }
    std::istringstream words(request);
    std::string nonce;
    std::string dest;
    words >> nonce >> dest;
    const auto capability = core->mint(nonce, dest, "harness-account", "harness-session");
    const std::string reply = capability.value_or("refused") + "\n";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

} // namespace

int main(int argc, char **argv) {
  const qm::testing::StopSignals stopSignals;
  std::signal(SIGPIPE, SIG_IGN);

  std::set<std::string> denied;
  std::set<std::string> silent;
  qm::ProxyUpstream::RouterTuning tuning;
  tuning.publicFallback = {};
  MeteredProxyServer::Config config;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--deny") {
      denied.insert(value);
    } else if (option == "--silent") {
      silent.insert(value);
    } else if (option == "--fallback-dns") {
      tuning.publicFallback.push_back(qm::DNSServer{value, 53, std::nullopt});
    } else if (option == "--open-files") {
      const rlimit limit{std::strtoul(value.c_str(), nullptr, 10),
                         std::strtoul(value.c_str(), nullptr, 10)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("quillmarch-proxy-harness: setrlimit");
        return 1;
      }
    } else if (option == "--resolve-deadline") {
      tuning.resolveDeadlineSeconds = std::strtod(value.c_str(), nullptr);
    } else {
      std::fprintf(stderr, "quillmarch-proxy-harness: bad argument %s %s\n", option.c_str(),
                   value.c_str());
      return 64;
    }
  }

  // Lines go to standard output whole, whichever thread writes them.
  auto outputLock = std::make_shared<std::mutex>();
  const qm::log::Sink log = [outputLock](std::string_view line) {
    std::lock_guard guard(*outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  tuning.isPublic = [](const sockaddr *address, socklen_t length) {
    return isStandInAddress(address, length) || qm::isPublicSockaddr(address, length);
  };
  tuning.log = log;
  const auto router =
      qm::ProxyUpstream::makeProductionRouter(std::make_shared<qm::platform::LinuxDnsConfig>(),
                                              std::make_shared<qm::platform::InotifyFileWatch>(),
                                              "/etc/resolv.conf", "/etc/resolver", tuning);

  auto core = std::make_shared<MeteredProxyCore>(30.0, 86'400.0, monotonicSeconds,
                                                 MeteredProxyCore::randomBytes, log);
  auto registry = std::make_shared<qm::TunnelRegistry>(qm::TunnelRegistry::SocketOps::real(log));
  config.policyGeneration = [] { return std::int64_t{0}; };
  config.tunnelAuthorizer = [denied, silent](const MeteredProxyCore::Capability &capability,
                                             const std::string &host, auto completion) {
    if (silent.contains(host)) {
      return;
    }
    completion(denied.contains(host) ? MeteredProxyServer::TunnelAdmission::denied("scripted")
                                     : MeteredProxyServer::TunnelAdmission::authorized(
                                           capability.mintedSessionId, 0));
  };
  config.upstreamConnector = [router](const std::string &host, std::uint16_t port) {
    return router->connect(host, port);
  };
  config.log = log;
  const auto server = MeteredProxyServer::create(core, registry, config);
  const auto proxyPort = server->start();
  std::uint16_t mintPort = 0;
  const int mintListener = qm::testing::listenLoopbackPort(mintPort);
  if (!proxyPort || mintListener < 0) {
    std::fprintf(stderr, "quillmarch-proxy-harness: cannot listen\n");
    return 1;
  }
  std::thread(serveMints, mintListener, core).detach();
  log("proxy " + std::to_string(*proxyPort));
  log("mint " + std::to_string(mintPort));
  log("ready");
  stopSignals.await();
  return 0;
}
