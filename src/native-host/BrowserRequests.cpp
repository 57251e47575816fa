/*
 * Turns loosely typed JSON from the extension into daemon requests, and daemon replies into
 * results and log lines. Fields of the wrong type are dropped or replaced by a default, so one bad
 * field does not discard the request. Only RelayedSeqTable keeps state between calls: its entries
 * supply the instance and highest seq that sensorGoneRequest takes.
 */
#include "native-host/BrowserRequests.h"

#include "extension-support/NativeMessaging.h"
#include "native-host/DaemonClient.h"

namespace qm::nativehost {

namespace {

constexpr std::size_t relayLogInstanceMaxBytes = 16;
constexpr std::size_t relayLogErrorMaxBytes = 32;

// Keeps the string elements in order and skips the others: ["a.com", 3] becomes ["a.com"]. A
// missing key or a value that is no array gives an empty array.
json::Json keptStrings(const json::Json &request, const char *key) {
  json::Json kept = json::Json::array();
  const auto value = request.find(key);
  if (value != request.end() && value->is_array()) {
    for (const auto &element : *value) {
      if (element.is_string()) {
        kept.push_back(element);
      }
    }
  }
  return kept;
}

} // namespace

MintRequest MintRequest::from(const json::Json &request) {
  MintRequest mint;
  // The id is kept as raw JSON of whatever type, so the answer can return it exactly as it came.
  if (const auto id = request.find("request_id"); id != request.end()) {
    mint.requestId = *id;
  }
  mint.nonce = json::lenientString(request, "nonce");
  mint.dest = json::lenientString(request, "dest");
  return mint;
}

json::Json MintRequest::result() const {
  json::Json result = {{"type", "mint_capability_result"}};
  if (requestId) {
    result["request_id"] = *requestId;
  }
  return result;
}

json::Json mintResultFor(const MintRequest &request, const std::optional<json::Json> &reply) {
  json::Json result = request.result();
  // Comparing with a JSON true is strict about the type: "ok": 1 does not pass. A reply that is
  // present must be an object, because value() throws on other types; daemonExchange returns only
  // objects.
  const bool ok = reply && reply->value("ok", json::Json()) == json::Json(true) &&
                  reply->contains("capability") && (*reply)["capability"].is_string();
  result["ok"] = ok;
  if (ok) {
    result["capability"] = (*reply)["capability"];
  }
  return result;
}

std::int64_t seqOf(const json::Json &request) {
  const auto seq = request.find("seq");
  // The type test comes first, so "7" and true give 0. 7.0 counts as 7, 7.5 does not, and a whole
  // number too large for 64 bits falls to 0 in the last step.
  if (seq == request.end() || !seq->is_number() || !json::isIntegral(*seq)) {
    return 0;
  }
  return json::asInt64(*seq).value_or(0);
}

MeteredOpenSet MeteredOpenSet::from(const json::Json &request) {
  MeteredOpenSet set;
  set.seq = seqOf(request);
  set.instance = json::lenientString(request, "instance").value_or("");
  const auto queryOk = request.find("query_ok");
  // The relay is built afresh from known keys instead of copying the request, so unknown fields
  // never reach the daemon.
  set.relay = {{"type", "metered_open_set"},
               {"parents", keptStrings(request, "parents")},
               {"seq", set.seq},
               {"instance", set.instance},
               {"query_ok", queryOk != request.end() && *queryOk == json::Json(true)},
               {"after_hold", keptStrings(request, "after_hold")}};
  // Absent and empty stay distinct: without the key none is relayed, while a value that is no
  // array is relayed as an empty list.
  if (request.contains("open_hosts")) {
    set.relay["open_hosts"] = keptStrings(request, "open_hosts");
  }
  return set;
}

bool RelayedSeqTable::admits(const std::string &instance) const {
  // An instance already in the table is admitted even when the table is full, so its seq can go on
  // rising.
  return instance.size() <= maxInstanceBytes &&
         (maxSeq_.contains(instance) || maxSeq_.size() < maxInstances);
}

void RelayedSeqTable::note(const std::string &instance, std::int64_t seq) {
  if (!admits(instance)) {
    return;
  }
  auto [entry, inserted] = maxSeq_.try_emplace(instance, seq);
  if (!inserted) {
    // A late, lower seq must not lower the mark: 7 followed by 5 stays 7.
    entry->second = std::max(entry->second, seq);
  }
}

json::Json sensorGoneRequest(const std::string &instance, std::int64_t maxSeq) {
  return {{"type", "metered_sensor_gone"}, {"instance", instance}, {"maxSeq", maxSeq}};
}

std::optional<std::string> relayFailureLine(std::string_view kind, std::string_view instance,
                                            std::int64_t seq, bool written,
                                            const std::optional<json::Json> &reply,
                                            std::size_t tooLargeBytes) {
  std::string detail;
  // The size is tested first because an unsent request has neither a reply nor a write; it would
  // otherwise be logged as an unreachable daemon.
  if (tooLargeBytes != 0) {
    detail = "not sent (the request is " + std::to_string(tooLargeBytes) +
             " bytes, over the daemon's limit of " + std::to_string(maxRequestBytes) + " bytes)";
  } else if (reply) {
    const auto error = reply->find("error");
    if (error == reply->end()) {
      return std::nullopt;
    }
    // An error that is no string is logged as compact JSON. Either form is bounded and escaped, so
    // a line break in it cannot split the log line.
    const std::string text = error->is_string() ? error->get<std::string>() : json::compact(*error);
    detail = "daemon error " + NativeMessaging::boundedEscaped(text, relayLogErrorMaxBytes);
  } else {
    detail =
        written ? "no reply within budget (request was written)" : "not sent (daemon unreachable)";
  }
  return "QuillmarchNativeHost: " + std::string(kind) + " failed (instance " +
         NativeMessaging::boundedEscaped(instance, relayLogInstanceMaxBytes) + ", seq " +
         std::to_string(seq) + "): " + detail + "\n";
}

} // namespace qm::nativehost
