/*
 * Sends requests to the daemon and turns each reply into a typed result or a DaemonError. The
 * public verbs follow one path: build the request object, then hand it to `exchange` with a judge
 * that knows what a good reply looks like. `exchange` queues the round trip on the serial queue
 * and calls the completion there. A transport failure goes straight to the completion, so judges
 * see only replies that arrived.
 */
#include "app/device-setup/DaemonClient.h"

#include "app/device-setup/DaemonSocketExchange.h"
#include "base/log/LogLine.h"

namespace qm {

DaemonClient::DaemonClient(Env env, std::shared_ptr<dispatch::SerialQueue> queue)
    : env_(std::move(env)), queue_(std::move(queue)) {
  // The status judge calls the log without testing it, and calling an empty std::function throws,
  // so an empty one is replaced here. The transport has no such fallback: the caller must supply
  // it.
  if (!env_.log) {
    env_.log = [](const std::string &line) { log::writeStderrLine(line); };
  }
}

std::shared_ptr<DaemonClient> DaemonClient::create() {
  Env env;
  env.transport = DaemonSocketExchange(DaemonSocketExchange::Options{});
  return std::make_shared<DaemonClient>(
      std::move(env), dispatch::SerialQueue::create("com.corvanta.daemon-client"));
}

// `judge` maps a reply to a DaemonResult<T>, and `done` is called once on either branch. Judges
// must not capture the client, since the task can outlive it; those in use here capture nothing.
template <class T, class Judge>
void DaemonClient::exchange(json::Json request, Completion<T> done, Judge judge) {
  // The task holds copies, so a request still queued when the client goes
  // away runs against what it was given.
  queue_->async([transport = env_.transport, log = env_.log, request = std::move(request),
                 done = std::move(done), judge = std::move(judge)] {
    DaemonResult<json::Json> reply = transport(request);
    if (!reply.ok()) {
      done(reply.error());
      return;
    }
    done(judge(reply.value(), log));
  });
}

json::Json DaemonClient::statusRequest(const std::optional<json::Json> &filterHealth) {
  json::Json request = {{"type", "get_status"}};
  if (filterHealth) {
    request["filter_health"] = *filterHealth;
  }
  return request;
}

json::Json DaemonClient::authTokenRequest(const std::string &token, const std::string &deviceId) {
  json::Json request = {{"type", "set_auth_token"}, {"token", token}};
  // An empty id is left out of the request rather than sent as an empty string.
  if (!deviceId.empty()) {
    request["device_id"] = deviceId;
  }
  return request;
}

json::Json DaemonClient::removalRequest(const RemovalCommand &command) {
  // `expectedActionId` is not sent when queueing; only a cancel names the action it means.
  if (command.kind == RemovalCommand::Kind::queue) {
    return {{"type", "queue_removal"}, {"origin", "in_app"}, {"account", command.account}};
  }
  return {{"type", "cancel_removal"},
          {"action_id", command.expectedActionId}, // a JSON integer, never text
          {"account", command.account}};
}

std::optional<DaemonError> DaemonClient::checkOK(const json::Json &reply) {
  // The presence of "error" decides, not its value: {"error":null,"ok":true} is rejected with the
  // text "null".
  if (const auto error = reply.find("error"); error != reply.end()) {
    return DaemonError::rejected(error->is_string() ? error->get<std::string>()
                                                    : json::compact(*error));
  }
  // The type is tested before the value is read, so "ok":1 and "ok":"true" end as "missing ok"
  // instead of being converted.
  if (const auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
    return std::nullopt;
  }
  return DaemonError::rejected("missing ok");
}

namespace {

// Gives `checkOK` the shape of a judge, for verbs whose reply carries nothing beyond success. The
// log goes unused.
DaemonResult<DaemonDone> judgeOK(const json::Json &reply,
                                 const std::function<void(const std::string &)> &) {
  if (auto error = DaemonClient::checkOK(reply)) {
    return *error;
  }
  return DaemonDone{};
}

} // namespace

// Judged by decoding rather than by `checkOK`, as a status carries no "ok". Unreadable optional
// members are logged and the status is still delivered.
void DaemonClient::getStatus(std::optional<json::Json> filterHealth,
                             Completion<BlockingStatus> done) {
  exchange(statusRequest(filterHealth), std::move(done),
           [](const json::Json &reply,
              const std::function<void(const std::string &)> &log) -> DaemonResult<BlockingStatus> {
             try {
               BlockingStatus status = BlockingStatus::decode(reply);
               if (const auto line = status.ignoredMembersLogLine(); !line.empty()) {
                 log(line);
               }
               return status;
             } catch (const json::DecodeError &error) {
               // A refusal is no status either, but its reason is kept: a
               // poll refused as unauthorized asks what this app now runs.
               DaemonError unreadable = DaemonError::unreadableReply(error.what());
               // Only a text error is copied. The removal is read inside this branch, so it is
               // kept only alongside such a refusal.
               if (const auto refusal = reply.find("error");
                   refusal != reply.end() && refusal->is_string()) {
                 unreadable.refusal = refusal->get<std::string>();
                 if (const auto removal = reply.find("removal"); removal != reply.end()) {
                   unreadable.removal = RemovalSnapshot::decode(&*removal);
                 }
               }
               return unreadable;
             }
           });
}

void DaemonClient::setAuthToken(std::string token, std::string deviceId,
                                Completion<DaemonDone> done) {
  exchange(authTokenRequest(token, deviceId), std::move(done), judgeOK);
}

void DaemonClient::sendRemovalRequest(const RemovalCommand &command,
                                      Completion<std::optional<RemovalSnapshot>> done) {
  exchange(removalRequest(command), std::move(done),
           [](const json::Json &reply, const std::function<void(const std::string &)> &)
               -> DaemonResult<std::optional<RemovalSnapshot>> {
             if (auto error = checkOK(reply)) {
               return *error;
             }
             const auto removal = reply.find("removal");
             // Success without a snapshot is a valid outcome: the daemon accepted the request but
             // its reply held no removal, or none that reads.
             return RemovalSnapshot::decode(removal == reply.end() ? nullptr : &*removal);
           });
}

// A refused sync is a failure the caller must hear of, not a success.
void DaemonClient::forceSync(Completion<DaemonDone> done) {
  exchange(json::Json{{"type", "force_sync"}}, std::move(done), judgeOK);
}

// Hands back the reply unjudged, so even one with an "error" member arrives as ok. A caller who
// cares must run `checkOK` on it.
void DaemonClient::send(json::Json request, Completion<json::Json> done) {
  exchange(std::move(request), std::move(done),
           [](const json::Json &reply, const std::function<void(const std::string &)> &) {
             return DaemonResult<json::Json>(reply);
           });
}

} // namespace qm
