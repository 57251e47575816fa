#pragma once

#include <string>
#include <vector>

namespace qm {

// One outage beacon: its id (also the "beacon" value its verdicts carry), the
// absolute https URL of its verdict resource (path "/v1/verdict", no query) and
// its trusted Ed25519 public keys, each 32 bytes in standard base64.
struct BeaconEndpoint {
  std::string id;
  std::string verdictURL;
  std::vector<std::string> publicKeysBase64;

  bool operator==(const BeaconEndpoint &) const = default;
};

} // namespace qm
