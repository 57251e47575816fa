#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::nativehost {

// What the host takes from the extension's requests and sends on to the
// daemon; pure, so the reader thread only moves bytes and results.

struct MintRequest {
  std::optional<json::Json> requestId; // echoed unchanged
  std::optional<std::string> nonce;
  std::optional<std::string> dest;

  static MintRequest from(const json::Json &request);
  // {"type": "mint_capability_result"} with the request id when given.
  json::Json result() const;
};

// The "mint_capability_result" for a daemon reply: ok only for "ok" true with
// a string capability.
json::Json mintResultFor(const MintRequest &request, const std::optional<json::Json> &reply);

// A whole number that fits 64 bits, else 0: checked before conversion.
std::int64_t seqOf(const json::Json &request);

struct MeteredOpenSet {
  json::Json relay;
  std::string instance;
  std::int64_t seq = 0;

  static MeteredOpenSet from(const json::Json &request);
};

// The highest "seq" per instance that reached the daemon, bounded: the host
// must name every instance again when its input ends, so it refuses to relay
// for new instances beyond the bound or with over-long names.
class RelayedSeqTable {
public:
  static constexpr std::size_t maxInstances = 64;
  static constexpr std::size_t maxInstanceBytes = 256;

  bool admits(const std::string &instance) const;
  void note(const std::string &instance, std::int64_t seq);
  const std::map<std::string, std::int64_t> &entries() const { return maxSeq_; }

private:
  std::map<std::string, std::int64_t> maxSeq_;
};

json::Json sensorGoneRequest(const std::string &instance, std::int64_t maxSeq);

// The log line of a relay that failed; nullopt when the reply has no "error".
// `tooLargeBytes`, when not 0, is the size of a request line that was not
// sent because the daemon reads no longer one.
std::optional<std::string> relayFailureLine(std::string_view kind, std::string_view instance,
                                            std::int64_t seq, bool written,
                                            const std::optional<json::Json> &reply,
                                            std::size_t tooLargeBytes = 0);

} // namespace qm::nativehost
