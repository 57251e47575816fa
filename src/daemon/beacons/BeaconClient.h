#pragma once

#include "base/crypto/Base64.h"
#include "daemon/beacons/BeaconEndpoint.h"

#include <string>
#include <utility>
#include <vector>

namespace qm {

// A client of one outage beacon. Only its endpoint and the verifier's keys are
// held so far; the transport and nonce maker come with the beacon polling.
struct BeaconClient {
  BeaconEndpoint endpoint;
  // The endpoint's trusted Ed25519 public keys, 32 raw bytes each.
  std::vector<std::string> verifierKeys;

  // A key that is not valid base64 or not 32 bytes is left out: it could never
  // verify a signature, and one bad key must not disable the others.
  static BeaconClient make(const BeaconEndpoint &endpoint) {
    BeaconClient client{endpoint, {}};
    for (const auto &text : endpoint.publicKeysBase64) {
      if (auto raw = crypto::base64Decode(text); raw && raw->size() == 32) {
        client.verifierKeys.push_back(std::move(*raw));
      }
    }
    return client;
  }
};

} // namespace qm
