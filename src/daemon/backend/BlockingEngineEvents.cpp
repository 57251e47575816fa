// Server events in the engine: the stream is opened for the account's token,
// and each event it brings is checked against the identity it was received
// for, then dispatched by type: a pushed frame goes to the frame ingest, an
// event without a usable frame asks for a poll, and reminders, task resumes
// and local alerts go to the app's status feeds.
#include "daemon/core/BlockingEngine.h"

namespace qm {

namespace {

// The frame an event carries: the whole data for "blocking_state_changed",
// else the data's "blocking_state" object; nullopt when there is none or it
// does not decode.
std::optional<BlockingStateData> pushedFrame(const SSEClient::SSEEvent &event) {
  if (event.type == "blocking_state_changed") {
    auto decoded = BlockingStateData::decode(event.data);
    if (auto *frame = std::get_if<BlockingStateData>(&decoded)) {
      return std::move(*frame);
    }
    return std::nullopt;
  }
  const auto data = json::parse(event.data);
  if (!data || !data->is_object()) {
    return std::nullopt;
  }
  const auto member = data->find("blocking_state");
  if (member == data->end() || !member->is_object()) {
    return std::nullopt;
  }
  auto decoded = BlockingStateData::fromJson(*member);
  if (auto *frame = std::get_if<BlockingStateData>(&decoded)) {
    return std::move(*frame);
  }
  return std::nullopt;
}

} // namespace

void BlockingEngine::startSSE() {
  if (currentState.accountDeletedAt || removalInert || !currentState.authToken) {
    return;
  }
  const std::string &token = *currentState.authToken;
  if (sseToken == token) {
    return;
  }
  sseToken = token;
  installSSEHandlersOnce();
  sseClient->disconnect();
  sseClient->connect(token, accountEpoch, currentState.lastSSEEventId);
}

void BlockingEngine::installSSEHandlersOnce() {
  if (sseHandlersInstalled) {
    return;
  }
  sseHandlersInstalled = true;
  // The client's queue only hops: every event is handled on the engine
  // queue, in the order the stream brought them.
  sseClient->setOnEvent([weak = weakSelf()](const SSEClient::SSEEvent &event,
                                            const std::string &token, std::int64_t epoch) {
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    engine->queue->async([weak, event, token, epoch] {
      if (auto held = weak.lock()) {
        held->handleSSEEvent(event, token, epoch);
      }
    });
  });
  sseClient->setOnDisconnect([weak = weakSelf()] {
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    engine->queue->async([weak] {
      if (auto held = weak.lock()) {
        held->log("SSE disconnected, fallback poll active");
      }
    });
  });
}

void BlockingEngine::handleSSEEvent(const SSEClient::SSEEvent &event,
                                    const std::string &sourceToken,
                                    std::int64_t sourceIdentityGen) {
  // An event received before a token change but handled after it belongs to
  // the old account.
  if (!currentState.authToken || *currentState.authToken != sourceToken ||
      accountEpoch != sourceIdentityGen) {
    log("SSE event discarded (stale source identity — account changed since connect)");
    return;
  }
  if (event.id) {
    // Persisted with the next save; not worth a save of its own.
    currentState.lastSSEEventId = event.id;
  }
  const double monoNow = clock->monotonicSeconds();
  const double wallNow = clock->wallSeconds();

  if (event.type == "intraday_reminder") {
    reminderBuffer.ingest(event.id, event.data, sourceIdentityGen, event.connectionAnchor, monoNow,
                          wallNow);
    return;
  }
  if (event.type == "task_resumed") {
    const bool held = depletionFeedback.holdsResume(monoNow, accountEpoch, monoNow);
    taskResumeBuffer.ingest(event.data, accountEpoch, event.connectionAnchor, monoNow, wallNow,
                            held ? DepletionFeedbackBuffer::resumeHoldSeconds : 0.0);
    return;
  }
  if (event.type == "local_alert") {
    localAlertBuffer.ingest(event.data, sourceIdentityGen, event.connectionAnchor, monoNow,
                            wallNow);
    return;
  }

  const std::string type = log::escapeOutside(event.type);
  if (const auto frame = pushedFrame(event)) {
    log("SSE event: " + type + " → updating blocking state");
    updateState(*frame, StateSource::sseEmbedded, false, std::nullopt);
    return;
  }
  // A burst of such events costs one poll: the others find it in flight.
  log("SSE event: " + type + " (no blocking_state, triggering poll)");
  syncTick();
}

} // namespace qm
