/*
 * Remembers when each polling peer was last seen and when it last received a reply that counts, so
 * a caller can ask whether every live peer has had one since a given time. Each reply is
 * classified once, then entered in the host table, the app table or both; a host needs a lenient
 * frame, the app a shown removal. The answer stays false until listening has been marked and its
 * delay has passed. One lock guards both tables and the listening start.
 */
#include "daemon/control/LenientServeLedger.h"

#include <algorithm>

namespace qm {

namespace {

const json::Json *member(const json::Json &object, const char *key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool isString(const json::Json *value, const char *text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string &>() == text;
}

// Ids that share their first 16 characters count as one host; a missing, non-string or empty id
// gives no key.
std::optional<std::string> hostKey(const json::Json &request) {
  const json::Json *id = member(request, "host_boot_id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string &>().empty()) {
    return std::nullopt;
  }
  return id->get_ref<const std::string &>().substr(0, LenientServeLedger::hostKeyLength);
}

bool showsRemoval(const json::Json &status) {
  const json::Json *removal = member(status, "removal");
  if (removal == nullptr) {
    return false;
  }
  const json::Json *state = member(*removal, "state");
  return isString(state, "committed") || isString(state, "finishing");
}

} // namespace

void LenientServeLedger::markListening(double elapsed) {
  std::lock_guard guard(lock_);
  if (!listeningSince_) {
    listeningSince_ = elapsed;
  }
}

bool LenientServeLedger::isLenientFrame(const json::Json &status) {
  if (!isString(member(status, "web_metering_owner"), "extension")) {
    return false;
  }
  const json::Json *shouldBlock = member(status, "should_block");
  if (shouldBlock == nullptr || !shouldBlock->is_boolean() || shouldBlock->get<bool>()) {
    return false;
  }
  // Each list must be present and empty. A missing key or a wrong type fails the frame, because it
  // does not show that nothing is blocked.
  for (const char *key : {"blocked_domains", "blocked_apps", "blocked_ips", "auto_track_domains",
                          "auto_track_apps", "metered_domains", "metered_ip_prefixes"}) {
    const json::Json *list = member(status, key);
    if (list == nullptr || !list->is_array() || !list->empty()) {
      return false;
    }
  }
  return true;
}

void LenientServeLedger::record(Peers &peers, const std::string &key, double elapsed,
                                std::optional<double> qualifying) {
  // Stale peers go first so that they cannot cost a live one its place. A peer returning after 31
  // s therefore starts again with no qualifying time.
  std::erase_if(
      peers, [&](const auto &entry) { return elapsed - entry.second.lastSeen > peerLiveSeconds; });
  // Only a new key can force an eviction, and the peer unseen for longest gives way.
  if (!peers.contains(key) && peers.size() >= maxPeers) {
    const auto oldest =
        std::min_element(peers.begin(), peers.end(), [](const auto &a, const auto &b) {
          return a.second.lastSeen < b.second.lastSeen;
        });
    peers.erase(oldest);
  }
  const auto found = peers.find(key);
  Peer peer = found != peers.end() ? found->second : Peer{elapsed, std::nullopt};
  // A reply that does not count leaves the earlier time in place, and `max` keeps it from moving
  // back if the wall clock does.
  if (qualifying) {
    peer.lastQualifyingAt =
        peer.lastQualifyingAt ? std::max(*peer.lastQualifyingAt, *qualifying) : *qualifying;
  }
  peer.lastSeen = std::max(peer.lastSeen, elapsed);
  peers[key] = peer;
}

void LenientServeLedger::noteServed(const json::Json &request, const json::Json &status,
                                    double wall, double elapsed,
                                    const std::optional<std::string> &appPeer) {
  const std::optional<std::string> host = hostKey(request);
  if (!host && !appPeer) {
    return;
  }
  const bool lenient = isLenientFrame(status);
  const bool removalShown = showsRemoval(status);
  std::lock_guard guard(lock_);
  if (host) {
    record(hosts_, *host, elapsed, lenient ? std::optional(wall) : std::nullopt);
  }
  if (appPeer) {
    record(apps_, *appPeer, elapsed, removalShown ? std::optional(wall) : std::nullopt);
  }
}

bool LenientServeLedger::hasEvidence(double since, double elapsed) const {
  std::lock_guard guard(lock_);
  // Without this delay, empty tables would pass at once, before any client had polled. Listening
  // from 10 s, the answer is false at 15 s and can be true from 16 s.
  if (!listeningSince_ || elapsed - *listeningSince_ < listeningDelaySeconds) {
    return false;
  }
  for (const Peers *peers : {&hosts_, &apps_}) {
    for (const auto &[key, peer] : *peers) {
      // Entries are erased only when a reply is recorded, so stale ones may remain and are skipped
      // here.
      const bool live = elapsed - peer.lastSeen <= peerLiveSeconds;
      // With `since` at 1000, a live peer last served at 999 refuses the evidence, and one at 1000
      // meets it.
      if (live && (!peer.lastQualifyingAt || *peer.lastQualifyingAt < since)) {
        return false;
      }
    }
  }
  return true;
}

} // namespace qm
