#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// The release lease: a pure reducer over the outage-release phase. Enforcement
// is released only while a lease is live, and a lease starts only on a counted
// "down" verdict once the outage chain (K2) of this boot is old enough. It
// reads no clock and touches no file; the engine supplies times and boot id.
//
// "mono" times are engine seconds on the clock that counts time asleep, "wall"
// times are Unix seconds; a boot id is absent when it cannot be read.
namespace qm::BeaconLeaseV2 {

struct LeaseV2 {
  double originMono = 0;
  double originWall = 0;
  std::optional<std::string> boot;
  bool operator==(const LeaseV2 &) const = default;
};

struct K2Origin {
  double mono = 0;
  std::optional<std::string> boot;
  bool operator==(const K2Origin &) const = default;
};

struct PhaseV2 {
  std::optional<std::string> bootId;
  std::optional<LeaseV2> lease;
  std::optional<K2Origin> k2Origin;
  // The highest counted verdict sequence per beacon id.
  std::map<std::string, std::int64_t> highWater;

  bool operator==(const PhaseV2 &) const = default;
  static PhaseV2 idle() { return {}; }
};

struct VerdictV2 {
  std::string backend; // "up" or "down"
  std::int64_t sequence = 0;
  bool k1Valid = false;
  bool operator==(const VerdictV2 &) const = default;
};

enum class Decision { hold, released };
const char *decisionName(Decision decision);

struct Verdict {
  std::string beacon;
  VerdictV2 verdict;
  std::string nonce;
  double mono = 0;
  double wall = 0;
  std::optional<std::string> boot;
};
struct Tick {
  double mono = 0;
  double wall = 0;
  std::optional<std::string> boot;
};
using EventV2 = std::variant<Verdict, Tick>;

struct ConfigV2 {
  std::int64_t k2MaturitySeconds = 300;
  double leaseSeconds = 900;
};

// Whether a verdict counts: (verdict, beacon id, nonce, the beacon's current
// high-water mark).
using Validate = std::function<bool(const VerdictV2 &, const std::string &beacon,
                                    const std::string &nonce, std::optional<std::int64_t>)>;

// The engine's rule: a valid verdict whose sequence is not below the beacon's
// mark.
bool countsValidNotReplayed(const VerdictV2 &verdict, const std::string &beacon,
                            const std::string &nonce, std::optional<std::int64_t> highWater);

struct Reduction {
  PhaseV2 phase;
  Decision output = Decision::hold;
};

// Total and free of side effects.
Reduction reduceV2(PhaseV2 phase, const EventV2 &event, const ConfigV2 &config,
                   const Validate &validate);

} // namespace qm::BeaconLeaseV2
