// A beacon's answer, whatever its bytes: the poll's version negotiation, the
// verdict checks and the signature check over any body a beacon (or anything
// answering in its place) may send.
#include "daemon/beacons/BeaconClient.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const std::string nonce(64, 'a');

qm::BeaconClient makeClient(const std::string *&body) {
  qm::BeaconClient::Env env;
  env.transport = [&body](const std::string &, double) {
    return qm::BeaconTransportResult{*body, 200, false};
  };
  env.makeNonce = [] { return nonce; };
  env.uptimeSeconds = [] { return 0.0; };
  env.log = {};
  // Any well-formed key: the fuzzer reaches the signature check, never past it.
  return qm::BeaconClient::make(
      qm::BeaconEndpoint{
          "cf", "https://beacon.test/v1/verdict", {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}},
      env);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::string *current = nullptr;
  static const qm::BeaconClient client = makeClient(current);
  const std::string body(reinterpret_cast<const char *>(data), size);
  current = &body;
  (void)client.poll(10);
  (void)client.verifier.quarantineV2(body, nonce, std::nullopt, {1}, 3, 60, 5, {});
  return 0;
}
