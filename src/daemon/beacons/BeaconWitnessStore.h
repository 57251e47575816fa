#pragma once

#include <string>
#include <utility>

namespace qm {

// The durable witness record of outage releases, kept in the state directory
// and tagged with the beacon environment it was witnessed under ("prod" or
// "staging"). Only its place is held so far.
struct BeaconWitnessStore {
  std::string stateDir;
  std::string provenanceEnv;

  static BeaconWitnessStore production(std::string stateDir, std::string provenanceEnv) {
    return {std::move(stateDir), std::move(provenanceEnv)};
  }
};

} // namespace qm
