#pragma once

#include "daemon/control/PeerAuthorizers.h"

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// When the menu-bar app was last seen as a verified peer of the control
// socket: better evidence that it is installed than any disk scan. The record
// also limits how often a peer's signature is verified again. Times are
// wall-clock seconds since 1970.
class AppPeerSightings {
public:
  struct Sighting {
    std::string executablePath;
    double at = 0;
    bool operator==(const Sighting &) const = default;
  };

  static constexpr double recheckSeconds = 10;
  static constexpr double recentSeconds = 30;
  static constexpr std::size_t maxPeers = 64;

  // Whether the caller should verify this peer's signature now.
  bool wantsCheck(const std::string &peer, double now);
  // The latest sighting when it is at most 30 s old (and not in the future).
  std::optional<Sighting> recent(double now) const;
  // Records a verified sighting, then calls `onSighting` with no lock held.
  void record(Sighting sighting, const std::string &peer);
  std::optional<std::string> verifiedPeer() const;
  void setOnSighting(std::function<void()> onSighting);

private:
  mutable std::mutex lock_;
  std::optional<Sighting> latest_;
  std::map<std::string, double> lastCheckByPeer_;
  std::optional<std::string> verifiedPeer_;
  std::function<void()> onSighting_;
};

// The key of a socket peer: its pid and its start time, joined by a full stop.
std::string appPeerKey(const platform::PeerCredentials::Peer &peer);

// The app-peer sighting a status request makes.
struct AppPeerSighting {
  std::shared_ptr<AppPeerSightings> sightings;
  // The executable of a peer that is still the process that connected.
  std::function<std::optional<std::string>(const platform::PeerCredentials::Peer &)> executablePath;
  std::function<double()> wallNow;

  // Verifies the peer as the app when the sightings want it, records it when
  // it passes, and returns this request's app peer key: the peer's key when
  // it is the last verified one.
  std::optional<std::string> sight(const PeerToken &peer,
                                   const PeerAuthorizers::Check &macApp) const;
};

} // namespace qm
