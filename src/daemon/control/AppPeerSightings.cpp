/*
 * Decides when a socket peer's signature is worth checking and remembers the last peer that
 * passed. sight() asks wantsCheck(), runs the check and path lookup unlocked, then calls record();
 * one mutex guards the shared state.
 */
#include "daemon/control/AppPeerSightings.h"

#include <algorithm>

namespace qm {
namespace {

// A negative age is outside the window, so after the clock goes back from 110 to 105 a peer is
// checked again.
bool within(double now, double at, double seconds) { return now - at >= 0 && now - at < seconds; }

} // namespace

bool AppPeerSightings::wantsCheck(const std::string &peer, double now) {
  std::lock_guard guard(lock_);
  if (latest_ && within(now, latest_->at, recheckSeconds)) {
    return false;
  }
  // Expired entries go first, so that they do not push a live peer out at the limit.
  std::erase_if(lastCheckByPeer_,
                [&](const auto &entry) { return !within(now, entry.second, recheckSeconds); });
  if (lastCheckByPeer_.contains(peer)) {
    return false;
  }
  if (lastCheckByPeer_.size() >= maxPeers) {
    lastCheckByPeer_.erase(
        std::min_element(lastCheckByPeer_.begin(), lastCheckByPeer_.end(),
                         [](const auto &a, const auto &b) { return a.second < b.second; }));
  }
  // Noted before the check has run, so a peer that fails is paced too.
  lastCheckByPeer_[peer] = now;
  return true;
}

std::optional<AppPeerSightings::Sighting> AppPeerSightings::recent(double now) const {
  std::lock_guard guard(lock_);
  // Includes the limit, unlike within(): a sighting 30 s old still counts.
  if (latest_ && now - latest_->at >= 0 && now - latest_->at <= recentSeconds) {
    return latest_;
  }
  return std::nullopt;
}

void AppPeerSightings::record(Sighting sighting, const std::string &peer) {
  {
    std::lock_guard guard(lock_);
    latest_ = std::move(sighting);
    verifiedPeer_ = peer;
  }
  // Copied out so the callback may call back into this object without deadlock.
  std::function<void()> onSighting;
  {
    std::lock_guard guard(lock_);
    onSighting = onSighting_;
  }
  if (onSighting) {
    onSighting();
  }
}

std::optional<std::string> AppPeerSightings::verifiedPeer() const {
  std::lock_guard guard(lock_);
  return verifiedPeer_;
}

void AppPeerSightings::setOnSighting(std::function<void()> onSighting) {
  std::lock_guard guard(lock_);
  onSighting_ = std::move(onSighting);
}

std::string appPeerKey(const platform::PeerCredentials::Peer &peer) {
  return std::to_string(peer.pid) + "." + std::to_string(peer.startTimeMicros);
}

std::optional<std::string> AppPeerSighting::sight(const PeerToken &peer,
                                                  const PeerAuthorizers::Check &macApp) const {
  if (!peer || !sightings) {
    return std::nullopt;
  }
  const std::string key = appPeerKey(*peer);
  const double now = wallNow();
  // The signature check and the path lookup run with no lock held.
  if (sightings->wantsCheck(key, now) && macApp(peer)) {
    if (auto path = executablePath(*peer)) {
      sightings->record({std::move(*path), now}, key);
    }
  }
  // Holds without a new check if an earlier request verified this key.
  return sightings->verifiedPeer() == key ? std::optional(key) : std::nullopt;
}

} // namespace qm
