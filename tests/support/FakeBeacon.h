#pragma once

#include "support/BeaconVerdicts.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
} // namespace httplib

namespace qm::fakes {

// An outage beacon over HTTPS on 127.0.0.1: GET /v1/verdict?nonce=...&v=2
// answers a version-2 verdict signed with a key pair made at run time, for
// the request's own nonce, at the current time. Its certificate is issued by
// a test authority that only a sandbox trusts.
class FakeBeacon {
public:
  enum class Mode {
    down,        // a fresh "down" verdict
    up,          // a fresh "up" verdict
    replay,      // a verdict signed for another request's nonce
    unavailable, // 503, no body
  };

  FakeBeacon(const std::string &certificatePath, const std::string &keyPath,
             std::uint16_t port = 443);
  ~FakeBeacon();
  FakeBeacon(const FakeBeacon &) = delete;
  FakeBeacon &operator=(const FakeBeacon &) = delete;

  std::string publicKeyBase64() const { return key_.publicKeyBase64(); }
  void setMode(Mode mode);
  // fresh_until - now of the verdicts (at most 180 for a valid one).
  void setFreshSeconds(std::int64_t seconds);
  std::size_t requestCount() const;

private:
  Ed25519TestKey key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  Mode mode_ = Mode::down;
  std::int64_t freshSeconds_ = 120;
  std::int64_t sequence_ = 0;
  std::size_t requests_ = 0;
};

} // namespace qm::fakes
