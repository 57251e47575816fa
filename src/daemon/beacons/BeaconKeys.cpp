#include "daemon/beacons/BeaconKeys.h"

namespace qm::BeaconKeys {

namespace {

// Deployment configuration: the verdict URLs and trusted keys of the built-in
// beacons. The keys here are placeholders (32 bytes of 0x00 and of 0x01), not
// real keys: a deployment replaces this table, and until then every verdict
// fails its signature check, so no release can be engaged.
struct Deployment {
  Env env;
  const char *id;
  const char *verdictURL;
  const char *publicKeyBase64;
};

constexpr Deployment kDeployments[] = {
    {Env::production, "cf", "https://beacon.quillmarch.example/v1/verdict",
     "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
    {Env::staging, "cf", "https://beacon.staging.quillmarch.example/v1/verdict",
     "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="},
};

} // namespace

std::vector<BeaconEndpoint> endpoints(Env environment) {
  std::vector<BeaconEndpoint> out;
  for (const auto &d : kDeployments) {
    if (d.env == environment) {
      out.push_back(BeaconEndpoint{d.id, d.verdictURL, {d.publicKeyBase64}});
    }
  }
  return out;
}

} // namespace qm::BeaconKeys
