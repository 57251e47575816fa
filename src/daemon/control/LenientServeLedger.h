#pragma once

#include "base/json/Json.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// Which polling clients have been served the relaxed state a committed
// removal needs them to see: each native host a frame that blocks nothing and
// leaves web metering to the extension, the app a status showing the removal
// as committed or finishing. The removal coordinator waits on `hasEvidence`
// before its next step. Memory only; any thread.
//
// Two clocks meet here: `elapsed` is the continuous clock in seconds (peer
// liveness, the listening delay); `wall` is seconds since 1970, compared with
// the coordinator's commit time.
class LenientServeLedger {
public:
  static constexpr double peerLiveSeconds = 30;
  static constexpr double listeningDelaySeconds = 6;
  static constexpr std::size_t maxPeers = 256;
  static constexpr std::size_t hostKeyLength = 16;

  // Sets the listening start once; later calls change nothing.
  void markListening(double elapsed);
  // After a status reply was written in full; `status` is the reply as built.
  void noteServed(const json::Json &request, const json::Json &status, double wall, double elapsed,
                  const std::optional<std::string> &appPeer);
  // Whether every peer still polling has been served a qualifying frame at or
  // after `since` (true with no live peer), once listening for 6 s.
  bool hasEvidence(double since, double elapsed) const;

  static bool isLenientFrame(const json::Json &status);

private:
  struct Peer {
    double lastSeen = 0;
    std::optional<double> lastQualifyingAt;
  };
  using Peers = std::map<std::string, Peer>;

  static void record(Peers &peers, const std::string &key, double elapsed,
                     std::optional<double> qualifying);

  mutable std::mutex lock_;
  std::optional<double> listeningSince_;
  Peers hosts_;
  Peers apps_;
};

} // namespace qm
