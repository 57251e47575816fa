#pragma once

#include "base/dispatch/ConcurrentQueue.h"
#include "base/files/Descriptor.h"
#include "base/json/Json.h"
#include "base/log/LogLine.h"
#include "base/log/RefusalLog.h"
#include "base/net/PolledChannel.h"
#include "base/net/UnixStreamListener.h"
#include "base/net/WakeEvent.h"
#include "daemon/autotrack/MeteredSensors.h"
#include "daemon/control/AppPeerSightings.h"
#include "daemon/control/DaemonRequest.h"
#include "daemon/control/PeerAuthorizers.h"
#include "daemon/control/StatusReply.h"
#include "daemon/control/UnreadReplies.h"
#include "daemon/removal/RemovalAppControl.h"
#include "platform/PeerCredentials.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm {

// The daemon's control socket: a Unix stream socket open to every local user,
// newline-terminated JSON requests, each answered by one reply line in the
// order sent; most clients send one per connection. Which
// verbs a client may use is decided by the peer checks: the program's tier,
// and for what only a person may do (the device's account, removals, the
// credentials in a status) the person behind it as well.
class DaemonServer : public std::enable_shared_from_this<DaemonServer> {
public:
  // The engine operations the verbs act through. Only `livenessProbe` waits
  // (bounded); the others post to the engine queue and return.
  struct Engine {
    std::function<bool()> livenessProbe;
    std::function<void(const std::string &token, const std::string &deviceId)> setAuthToken;
    std::function<void(const std::string &key, const std::string &deviceId)> setDeviceToken;
    std::function<void()> forceSync;
    // Each takes the report into the engine's records and returns at once:
    // whether it was taken, ignored (and why) or refused (and why). The
    // report's account, and the goodbye's, is the peer's.
    std::function<SensorAnswer(MeteredSensorReport report)> applyMeteredOpenSet;
    std::function<SensorAnswer(std::uint32_t account, const std::string &instance,
                               std::int64_t maxSeq)>
        applyMeteredSensorGone;
    // Posts the request to the engine and returns at once; the completion
    // runs exactly once, later, on any thread: the capability, or nullopt.
    // Without it every mint is denied at once.
    using MintCompletion = std::function<void(const std::optional<std::string> &capability)>;
    std::function<void(const std::string &nonce, const std::string &dest, MintCompletion)>
        mintCapability;
    // The removal coordinator, once it exists; none answers "removal
    // unavailable".
    std::function<std::shared_ptr<RemovalAppControl>()> removalControl;
    // The fingerprint of the engine's removal credential; none without one.
    std::function<std::optional<std::string>()> removalOwner;
  };

  struct Options {
    // How long a connected client may take to send its request line.
    double receiveTimeoutSeconds = 5;
    // Requests answered at once; waiting for a request takes no handler.
    std::size_t maxHandlers = 8;
    // Connections waiting for their request; the oldest is dropped beyond it.
    std::size_t maxWaitingClients = 64;
    // How long writing a reply may stall on a client that does not read, so
    // it cannot hold a handler for ever.
    double sendTimeoutSeconds = 5;
    // Connections kept after their reply until it is read, and for how
    // long at most: a client that does not read loses its own connection,
    // never another's answer. The bound times the largest send buffer a
    // reply gets is the kernel memory the server holds for unread replies.
    std::size_t maxHeldReplies = 256;
    double heldReplySeconds = 5;
    // Monotonic seconds, for the held replies' time limit; the steady clock
    // when unset.
    std::function<double()> monotonicNow;
    // Where refused requests are logged, shared with the peer checks; one
    // over the server's log and `monotonicNow` when unset.
    std::shared_ptr<log::RefusalLog> refusals;
    // Watched by the accept loop beside the socket, so these channels need
    // no thread of their own.
    std::vector<std::shared_ptr<PolledChannel>> alsoWatched;
  };

  static constexpr std::size_t maxRequestBytes = DaemonRequest::maxBytes;
  // What sun_path holds, the terminating zero included.
  static constexpr std::size_t maxSocketPathBytes = net::UnixStreamListener::maxPathBytes;

  // Without `status`, "get_status" answers unavailable.
  static std::shared_ptr<DaemonServer>
  create(Engine engine, std::string socketPath, PeerAuthorizers authorizers,
         std::shared_ptr<const platform::PeerCredentials> credentials, log::Sink log,
         Options options, std::shared_ptr<StatusReply> status = nullptr);

  // Only tests end a server; the daemon keeps its one for the process's life.
  ~DaemonServer();
  DaemonServer(const DaemonServer &) = delete;
  DaemonServer &operator=(const DaemonServer &) = delete;

  // Opens the socket and starts the accept loop on a thread of its own;
  // false (logged) when the socket cannot be created, bound or listened on.
  // There is no retry.
  bool start();
  // Opens the socket as start() does, without a thread: connections wait in
  // the backlog until serveOnThisThread() takes them.
  bool listen();
  // Runs the accept loop of a listening server on the calling thread until
  // stopServing(); when the server is not listening, serves the channels
  // watched beside the socket alone until then, or returns at once if there
  // are none. Lets the daemon's main thread, idle otherwise, take the
  // connections.
  void serveOnThisThread();
  // Ends the accept loop, wherever it runs.
  void stopServing();

  // Status requests then record sightings of the genuine app. Set before
  // `start`.
  void recordAppPeerSightings(AppPeerSighting sighting) { appPeerSighting_ = std::move(sighting); }

  // The reply to the bytes one read returned, from `peer`; absent when the
  // connection is closed unanswered.
  std::optional<json::Json> respond(std::string_view bytes, const PeerToken &peer);

private:
  // A reply (or its line, already written as text in pieces) and what
  // follows its complete write.
  struct Answer {
    json::Json reply;
    std::optional<std::vector<std::shared_ptr<const std::string>>> pieces;
    std::function<void()> afterFullWrite;
    // A mint the engine answers later: the connection stays open for it.
    std::optional<MintCapabilityArguments> deferredMint;
  };

  DaemonServer(Engine engine, std::string socketPath, PeerAuthorizers authorizers,
               std::shared_ptr<const platform::PeerCredentials> credentials, log::Sink log,
               Options options, std::shared_ptr<StatusReply> status);

  struct Authorization {
    // Refused: none. Otherwise how the request's "filter_health" is taken.
    std::optional<StatusReply::FilterHealthReport::Trust> trust;
    // Refused for the person, not the program.
    bool personRefused = false;
  };
  Authorization authorize(const DaemonRequest::Verb &request, const PeerToken &peer);
  std::optional<Answer> answer(std::string_view bytes, const PeerToken &peer);
  // `viewer`: the peer's account, told the kills of its own processes.
  Answer run(const DaemonRequest::Verb &request, StatusReply::FilterHealthReport::Trust trust,
             std::optional<std::string> appPeer, bool withCredentials,
             std::optional<std::uint32_t> viewer);
  // `account`: the peer's, whose browser records a sensor verb touches.
  json::Json runVerb(const DaemonRequest::Verb &request, std::optional<std::uint32_t> account);
  json::Json sensorReply(const SensorAnswer &answer, std::string_view verb);
  void acceptLoop();
  void serveWatchedAlone();
  // Answers the connection on a handler.
  void handOff(files::Descriptor fd, PeerToken peer);
  struct Connection;
  void handleClient(files::Descriptor fd, PeerToken peer);
  // Takes the input left unread, then closes.
  static void endConnection(files::Descriptor connection);
  // Answers the connection's requests from the next one on, in order.
  void serve(std::shared_ptr<Connection> connection);
  // Writes one reply; false when it did not go whole.
  bool write(Connection &connection, const Answer &answered);
  // Keeps the connection, its replies written, until they are read.
  void finish(Connection &connection);
  void noteHeldBound();
  // Monotonic seconds: the injected clock, else the steady one.
  double now() const;
  // Hands the connection to the engine's mint; its completion writes the
  // reply on a handler and goes on with the connection's next request.
  void deferMintReply(std::shared_ptr<Connection> connection, const MintCapabilityArguments &mint);

  Engine engine_;
  std::string socketPath_;
  PeerAuthorizers authorizers_;
  std::shared_ptr<const platform::PeerCredentials> credentials_;
  log::Sink log_;
  Options options_;
  std::shared_ptr<log::RefusalLog> refusals_;
  std::shared_ptr<dispatch::ConcurrentQueue> handlers_;
  std::optional<AppPeerSighting> appPeerSighting_;
  std::shared_ptr<StatusReply> status_;
  UnreadReplies unreadReplies_;

  std::mutex stateLock_;
  bool loggedHeldBound_ = false;
  std::optional<net::UnixStreamListener> listener_;
  std::optional<net::WakeEvent> wake_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::thread acceptThread_;
};

// {"ok": true, "capability": ...} for a capability, {"ok": false, "error":
// "denied"} for none.
json::Json mintCapabilityReply(const std::optional<std::string> &capability);

// One reply line in pieces, sent in gathered writes; true only when every
// byte went.
bool writeDaemonPieces(int fd, const std::vector<std::shared_ptr<const std::string>> &pieces);

} // namespace qm
