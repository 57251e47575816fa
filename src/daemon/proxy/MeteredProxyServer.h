#pragma once

#include "base/files/Descriptor.h"
#include "base/log/LogLine.h"
#include "base/log/RefusalLog.h"
#include "base/share/AccountedSlots.h"
#include "daemon/proxy/AcceptPauseEpisodes.h"
#include "daemon/proxy/MeteredProxyCore.h"
#include "daemon/proxy/ProxyAcceptorPool.h"
#include "daemon/proxy/ProxyRequest.h"
#include "daemon/proxy/TunnelRegistry.h"
#include "platform/ThreadUrgency.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// The daemon's local CONNECT proxy for metered sites. It listens on
// 127.0.0.1 and opens a tunnel only for a request carrying a capability the
// engine minted (as the Basic proxy password) and that the engine's
// authorizer admits; every other CONNECT draws a 407 whose realm carries a
// fresh nonce to mint against. A few threads wait on the listening socket;
// the one that accepts a connection serves it, first through its challenges
// and then as the tunnel's relay, while the pool starts another waiter.
// Every doubt fails closed. The server has no stop: it lives as long as the
// daemon, and a test lets it go by dropping its last reference.
class MeteredProxyServer : public std::enable_shared_from_this<MeteredProxyServer> {
public:
  struct TunnelAdmission {
    enum class Kind { authorized, denied };
    Kind kind = Kind::denied;
    std::string sessionId;
    std::int64_t policyGeneration = 0;
    std::string reason; // for `denied`

    bool operator==(const TunnelAdmission &) const = default;
    static TunnelAdmission authorized(std::string sessionId, std::int64_t generation) {
      return {Kind::authorized, std::move(sessionId), generation, {}};
    }
    static TunnelAdmission denied(std::string reason) {
      return {Kind::denied, {}, 0, std::move(reason)};
    }
  };

  struct RechallengeReason {
    enum class Kind { badTarget, unknown, noAuthorizer, engineTimeout, denied };
    Kind kind = Kind::unknown;
    std::string reason; // for `denied`

    bool operator==(const RechallengeReason &) const = default;
    // The case name; "denied:" and the reason for `denied`.
    std::string text() const;
  };

  // Who presents a credential: the connection it came on, and the local
  // account that made that connection.
  struct Presenter {
    std::string connectionId;
    std::uint32_t account = 0;
  };

  struct AdmissionOutcome {
    bool admitted = false;
    std::string sessionId;
    std::int64_t policyGeneration = 0;
    RechallengeReason rechallenge; // when not admitted

    bool operator==(const AdmissionOutcome &) const = default;
  };

  using TunnelAuthorizer =
      std::function<void(const MeteredProxyCore::Capability &capability, const std::string &host,
                         std::function<void(TunnelAdmission)> completion)>;
  // A connected socket the server owns from then on, or negative.
  using UpstreamConnector = std::function<int(const std::string &host, std::uint16_t port)>;

  struct Config {
    std::function<std::int64_t()> policyGeneration;
    // Absent: every capability is re-challenged with "noAuthorizer".
    TunnelAuthorizer tunnelAuthorizer;
    double admissionTimeout = 2.0;
    UpstreamConnector upstreamConnector;
    double headReadTimeout = ProxyRequest::kHeadReadTimeoutSeconds;
    int maxPreTunnelWorkers = 96;
    // The local account (uid) that opened a connection, which the
    // connections before their tunnel are shared out by; none closes the
    // connection. Absent: every connection is one account's.
    std::function<std::optional<std::uint32_t>(const FlowEnds &tuple)> peerAccount;
    // Whether a local account is root or the person at the seat now: only
    // theirs may open tunnels. Absent: every account is.
    std::function<bool(std::uint32_t account)> accountAtSeat;
    int maxTunnelWorkers = 256;
    // How long accepting pauses when the process is out of descriptors or
    // memory.
    std::function<void()> acceptPause;
    // Starts the serving threads; small detached threads unless replaced.
    ProxyAcceptorPool::Spawn spawnThread;
    // Sets the calling thread's urgency: latency-critical while it waits for
    // a connection and until the tunnel's 200 is sent, normal while it relays.
    std::function<bool(platform::ThreadUrgency)> setThreadUrgency;
    log::Sink log = log::stderrSink();
    // Monotonic seconds, for the refusal lines' summaries; the steady clock
    // when unset.
    std::function<double()> monotonicNow;
  };

  static constexpr std::size_t workerStackBytes = 524288;
  static constexpr int listenBacklog = 128;
  // Threads kept waiting for the next connection.
  static constexpr int minIdleAcceptors = 2;
  static constexpr int maxIdleAcceptors = 4;
  static constexpr int challengeLinesPerMinute = 30;

  static std::shared_ptr<MeteredProxyServer> create(std::shared_ptr<MeteredProxyCore> core,
                                                    std::shared_ptr<TunnelRegistry> registry,
                                                    Config config);
  ~MeteredProxyServer();
  MeteredProxyServer(const MeteredProxyServer &) = delete;
  MeteredProxyServer &operator=(const MeteredProxyServer &) = delete;

  // Binds 127.0.0.1 on a port the system picks and starts accepting; the
  // port, or nullopt (logged) when the listener cannot be set up.
  std::optional<std::uint16_t> start();
  // A capability answers one challenge: it opens a tunnel only on the
  // connection that drew it, for the account that made that connection, and
  // while that account is at the seat; any other presenter is challenged
  // afresh.
  AdmissionOutcome admit(const std::string &credential, const std::string &rawTarget,
                         const Presenter &presenter);

  std::uint16_t boundPort() const { return boundPort_; }
  int preTunnelWorkers() const;
  int tunnelWorkers() const;

private:
  MeteredProxyServer(std::shared_ptr<MeteredProxyCore> core,
                     std::shared_ptr<TunnelRegistry> registry, Config config);

  struct Connection {
    files::Descriptor fd;
    FlowEnds tuple;
    std::string connectionId;
    std::uint32_t account = 0;
    AccountShares::Slot slot = 0;
  };

  // On the thread that accepted `fd`: the connection's account and its
  // share of the workers, then the connection.
  void serveAccepted(files::Descriptor fd);
  // The connection's slot before its tunnel, taking one back from another
  // account when that is its share; none when it must close.
  std::optional<AccountShares::Slot> takePreTunnelSlot(int fd, std::uint32_t account);
  void noteAcceptFailure(int error, std::uint64_t latestBegun);
  // Makes the calling thread latency-critical; says once when it cannot.
  static std::function<void()>
  urgencyRaiser(std::function<bool(platform::ThreadUrgency)> setUrgency, log::Sink log);
  void handleConnection(Connection connection);
  // False when the connection must close.
  bool challenge(const Connection &connection, const ProxyRequest::RequestHead &head,
                 const std::string &reason, const std::optional<std::string> &presented);
  void tunnel(Connection &connection, const ProxyRequest::RequestHead &head,
              const AdmissionOutcome &admission);
  bool running() const;
  // Closes a connection that leaves before its tunnel.
  void closeBeforeTunnel(Connection &connection);
  static bool writeAll(int fd, std::string_view bytes);

  std::shared_ptr<MeteredProxyCore> core_;
  std::shared_ptr<TunnelRegistry> registry_;
  Config config_;
  std::uint16_t boundPort_ = 0;

  mutable std::mutex stateLock_;
  bool running_ = false;
  std::shared_ptr<ProxyAcceptorPool> acceptors_;

  AcceptPauseEpisodes acceptPauses_;

  log::RefusalLog refusals_;
  // Every CONNECT without a capability draws a challenge line: an account's
  // first few each minute are written whole, the rest counted.
  log::RefusalLog challengeLines_;

  mutable std::mutex admissionLock_;
  // The socket of each connection before its tunnel, for taking it back; a
  // connection closes its socket only after leaving here.
  AccountedSlots<int> preTunnelSockets_;
  int tunnelWorkers_ = 0;
};

} // namespace qm
