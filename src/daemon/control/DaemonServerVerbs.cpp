/*
 * Decides what a peer of the control socket may ask and carries the request out. The bytes are
 * parsed first, then the peer is authorized, and what is granted is run with the trust,
 * credentials and account worked out from the peer, not from the request. The outcome is a ready
 * reply, status pieces with a step to run after they are written, or a mint whose reply comes
 * later from the engine. The synchronous entry turns these three shapes into one JSON value,
 * blocking where the engine has still to answer.
 */
#include "daemon/control/DaemonServer.h"

#include "daemon/control/RemovalVerbs.h"

#include <future>
#include <string>
#include <utility>

namespace qm {

using json::Json;

// Serves both the engine's answer and the case without an engine, so a caller sees the same
// "denied" for either.
Json mintCapabilityReply(const std::optional<std::string> &capability) {
  if (capability) {
    return Json{{"ok", true}, {"capability", *capability}};
  }
  return Json{{"ok", false}, {"error", "denied"}};
}

// Returns the trust and whether the person check refused the peer. An empty trust means refusal.
// The second value tells answer that the refusal is already logged, so that it does not log it
// again.
DaemonServer::Authorization DaemonServer::authorize(const DaemonRequest::Verb &request,
                                                    const PeerToken &peer) {
  using Trust = StatusReply::FilterHealthReport::Trust;
  // A status request that carries a health report skips the tier switch, because it needs to know
  // which check passed and not just that one did. The app check comes first: a peer that passes
  // both is served as trusted.
  if (request.verb == DaemonVerb::getStatus && request.hasFilterHealth) {
    // The app's report is trusted; another team peer is served untrusted.
    if (authorizers_.macApp(peer)) {
      return {Trust::trusted, false};
    }
    if (authorizers_.peer(peer)) {
      return {Trust::untrusted, false};
    }
    // Unreadable credentials give false here, so answer logs that refusal itself as
    // unauthenticated.
    return {std::nullopt, peer && !authorizers_.person(peer)};
  }
  bool granted = false;
  switch (daemonVerbTier(request.verb)) {
  case DaemonVerbTier::open:
    // The peer is not looked at, so ping is granted even when its credentials could not be read.
    granted = true;
    break;
  case DaemonVerbTier::teamPeer:
    granted = authorizers_.peer(peer);
    break;
  case DaemonVerbTier::nativeHost:
    granted = authorizers_.nativeHost(peer);
    break;
  case DaemonVerbTier::macApp:
    granted = authorizers_.macApp(peer);
    break;
  }
  if (!granted) {
    // A peer that is no person was refused for that, and logged so.
    return {std::nullopt, peer && !authorizers_.person(peer)};
  }
  // Asked after the tier has passed. A team peer sending set_auth_token passes the switch and can
  // still be refused here.
  if (daemonVerbNeedsPerson(request.verb) && !authorizers_.person(peer)) {
    return {std::nullopt, true};
  }
  // Trust::none is a grant without a report: answer tests whether the optional holds a value, not
  // which one.
  return {Trust::none, false};
}

// Waits for a deferred mint and joins status pieces. It does not run the step that notes a status
// as written.
std::optional<Json> DaemonServer::respond(std::string_view bytes, const PeerToken &peer) {
  auto answered = answer(bytes, peer);
  if (!answered) {
    return std::nullopt;
  }
  if (answered->deferredMint) {
    // Tests and the fuzz target wait for the engine's answer here.
    std::promise<Json> reply;
    // The future is taken before the promise moves into the callback; a moved-from promise has no
    // state left to give one.
    auto arrived = reply.get_future();
    // A promise cannot be copied, so the callback shares it through a pointer. It may be set once:
    // a second set_value throws.
    engine_.mintCapability(answered->deferredMint->nonce, answered->deferredMint->dest,
                           [reply = std::make_shared<std::promise<Json>>(std::move(reply))](
                               const std::optional<std::string> &capability) {
                             reply->set_value(mintCapabilityReply(capability));
                           });
    // Blocks without a time limit until the callback has run.
    return arrived.get();
  }
  if (!answered->pieces) {
    return answered->reply;
  }
  // The pieces are parts of one JSON text, so they are joined in order before parsing.
  std::string line;
  for (const auto &piece : *answered->pieces) {
    line += *piece;
  }
  return json::parse(line);
}

std::optional<DaemonServer::Answer> DaemonServer::answer(std::string_view bytes,
                                                         const PeerToken &peer) {
  const auto parsed = DaemonRequest::parse(bytes);
  if (const auto *refused = std::get_if<DaemonRequest::Refused>(&parsed)) {
    // A parse refusal without a log line is answered but not logged.
    if (refused->logLine) {
      refusals_->refused(peer ? std::optional(peer->uid) : std::nullopt, "malformed",
                         *refused->logLine);
    }
    return Answer{refused->reply, std::nullopt, nullptr, std::nullopt};
  }
  const auto &request = std::get<DaemonRequest::Verb>(parsed);
  const auto [trust, personRefused] = authorize(request, peer);
  if (!trust) {
    // A refused person is logged once per peer by the person check.
    if (!personRefused) {
      refusals_->refused(peer ? std::optional(peer->uid) : std::nullopt, "unauthenticated",
                         "Refused verb '" + std::string(daemonVerbName(request.verb)) +
                             "': it needs tier " +
                             std::string(daemonVerbTierName(daemonVerbTier(request.verb))) +
                             ", which the peer did not pass (logged once per account, then "
                             "counted)");
    }
    Json refusal = DaemonReply::error(DaemonReply::unauthorized);
    // A person's app moved away while it runs is no longer trusted, but its
    // window still says what the daemon does about the app it misses.
    if (request.verb == DaemonVerb::getStatus && status_ && peer && !personRefused) {
      refusal["removal"] = status_->removalForRefusedApp();
    }
    return Answer{std::move(refusal), std::nullopt, nullptr, std::nullopt};
  }
  std::optional<std::string> appPeer;
  bool withCredentials = false;
  if (request.verb == DaemonVerb::getStatus) {
    if (appPeerSighting_) {
      appPeer = appPeerSighting_->sight(peer, authorizers_.macApp);
    }
    // get_status needs no person, so a team peer that is none still gets a status, but with this
    // flag false.
    withCredentials = authorizers_.person(peer);
  }
  return run(request, *trust, std::move(appPeer), withCredentials,
             peer ? std::optional(peer->uid) : std::nullopt);
}

DaemonServer::Answer DaemonServer::run(const DaemonRequest::Verb &request,
                                       StatusReply::FilterHealthReport::Trust trust,
                                       std::optional<std::string> appPeer, bool withCredentials,
                                       std::optional<std::uint32_t> viewer) {
  // Without status_ the request goes on to runVerb, which answers that it is unavailable.
  if (request.verb == DaemonVerb::getStatus && status_) {
    StatusReply::FilterHealthReport report{trust, Json()};
    if (trust == StatusReply::FilterHealthReport::Trust::trusted) {
      // The field is there to read: authorize gives trusted only when the request has
      // filter_health. An untrusted report keeps its null value.
      report.value = request.arguments.at("filter_health");
    }
    auto served = status_->serve(request.arguments, report, withCredentials, viewer);
    // The step holds its own copies of status_ and the arguments, since request is a reference
    // that may be gone when it runs.
    return Answer{Json(), std::move(served.pieces),
                  [status = status_, request = request.arguments, built = std::move(served.status),
                   appPeer = std::move(appPeer)] { status->noteWritten(request, built, appPeer); },
                  std::nullopt};
  }
  if (request.verb == DaemonVerb::mintCapability && engine_.mintCapability) {
    // Arguments that cannot be read fall through to runVerb, which names what is missing.
    if (auto mint = MintCapabilityArguments::read(request.arguments)) {
      return Answer{Json(), std::nullopt, nullptr, std::move(*mint)};
    }
  }
  return Answer{runVerb(request, viewer), std::nullopt, nullptr, std::nullopt};
}

Json DaemonServer::sensorReply(const SensorAnswer &answer, std::string_view verb) {
  switch (answer.kind) {
  case SensorAnswer::Kind::taken:
    return DaemonReply::ok();
  case SensorAnswer::Kind::ignored:
    // Not an error of the sender's request: the engine had newer news.
    return Json{{"ok", false}, {"ignored", answer.reason}};
  case SensorAnswer::Kind::refused:
    break;
  }
  // The log gets the reason escaped, while the sender gets it as the engine gave it.
  log_(std::string(verb) + ": report refused: " + log::escapeOutside(answer.reason));
  return DaemonReply::error("invalid report: " + answer.reason);
}

Json DaemonServer::runVerb(const DaemonRequest::Verb &request,
                           std::optional<std::uint32_t> account) {
  const Json &arguments = request.arguments;
  switch (request.verb) {
  case DaemonVerb::ping:
    return Json{{"alive", engine_.livenessProbe()}};
  case DaemonVerb::getStatus:
    return DaemonReply::error(DaemonReply::unavailable);
  case DaemonVerb::setAuthToken: {
    const auto read = SetAuthTokenArguments::read(arguments);
    if (!read) {
      return DaemonReply::error("missing token");
    }
    // Two checks precede the engine: read fails on a missing or wrongly typed token, refusal names
    // what is wrong with one that is present.
    if (const auto refused = read->refusal()) {
      return DaemonReply::error(*refused);
    }
    engine_.setAuthToken(read->token, read->deviceId);
    return DaemonReply::ok();
  }
  case DaemonVerb::setDeviceToken: {
    const auto read = SetDeviceTokenArguments::read(arguments);
    if (!read) {
      return DaemonReply::error("missing key or device_id");
    }
    if (const auto refused = read->refusal()) {
      return DaemonReply::error(*refused);
    }
    engine_.setDeviceToken(read->key, read->deviceId);
    return DaemonReply::ok();
  }
  case DaemonVerb::forceSync:
    engine_.forceSync();
    return DaemonReply::ok();
  case DaemonVerb::mintCapability:
    if (!MintCapabilityArguments::read(arguments)) {
      return DaemonReply::error("missing nonce or dest");
    }
    // Without an engine to ask (run defers the asked ones): its refusal.
    return mintCapabilityReply(std::nullopt);
  case DaemonVerb::meteredOpenSet: {
    if (const auto problem = MeteredOpenSetArguments::typeProblem(arguments)) {
      return DaemonReply::error("invalid report: " + *problem);
    }
    if (!account) {
      return DaemonReply::error(DaemonReply::unauthorized);
    }
    if (!engine_.applyMeteredOpenSet) {
      return DaemonReply::error(DaemonReply::unavailable);
    }
    auto report = MeteredOpenSetArguments::read(arguments);
    // Set after read, so an account named in the request never replaces the peer's own.
    report.account = *account;
    const auto answer = engine_.applyMeteredOpenSet(std::move(report));
    return sensorReply(answer, "metered_open_set");
  }
  case DaemonVerb::meteredSensorGone: {
    const auto read = MeteredSensorGoneArguments::read(arguments);
    if (!read) {
      return DaemonReply::error("missing instance or maxSeq");
    }
    if (!account) {
      return DaemonReply::error(DaemonReply::unauthorized);
    }
    if (!engine_.applyMeteredSensorGone) {
      return DaemonReply::error(DaemonReply::unavailable);
    }
    auto answer = engine_.applyMeteredSensorGone(*account, read->instance, read->maxSeq);
    // A goodbye the records ignore (an instance already forgotten, or one
    // that reported after it) leaves nothing of it open, which is all its
    // sender asks: it is answered as done.
    if (answer.kind == SensorAnswer::Kind::ignored) {
      answer = {};
    }
    return sensorReply(answer, "metered_sensor_gone");
  }
  case DaemonVerb::queueRemoval:
  case DaemonVerb::cancelRemoval: {
    // Held in a local so that the control outlives the call that uses its raw pointer.
    const auto control = engine_.removalControl ? engine_.removalControl() : nullptr;
    return RemovalVerbs::respond(request.verb, arguments, control.get(),
                                 status_ ? status_->removalEmitter().get() : nullptr,
                                 engine_.removalOwner);
  }
  }
  return DaemonReply::error(DaemonReply::unknownCommand);
}

} // namespace qm
