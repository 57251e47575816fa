#include "daemon/beacons/BeaconLeaseV2.h"

#include <algorithm>
#include <tuple>

namespace qm::BeaconLeaseV2 {

const char *decisionName(Decision decision) {
  return decision == Decision::released ? "released" : "hold";
}

bool countsValidNotReplayed(const VerdictV2 &verdict, const std::string &, const std::string &,
                            std::optional<std::int64_t> highWater) {
  return verdict.k1Valid && (!highWater || verdict.sequence >= *highWater);
}

Reduction reduceV2(PhaseV2 phase, const EventV2 &event, const ConfigV2 &config,
                   const Validate &validate) {
  const auto [m, w, b] =
      std::visit([](const auto &e) { return std::make_tuple(e.mono, e.wall, e.boot); }, event);

  // A phase of another boot (or of no known boot) keeps only its marks: no
  // lease and no outage chain carry over a reboot.
  if (!(phase.bootId && b && *phase.bootId == *b)) {
    phase = PhaseV2{b, std::nullopt, std::nullopt, std::move(phase.highWater)};
  }

  if (const auto *verdict = std::get_if<Verdict>(&event)) {
    std::optional<std::int64_t> mark;
    if (auto found = phase.highWater.find(verdict->beacon); found != phase.highWater.end()) {
      mark = found->second;
    }
    if (validate && validate(verdict->verdict, verdict->beacon, verdict->nonce, mark)) {
      if (!mark || verdict->verdict.sequence > *mark) {
        phase.highWater[verdict->beacon] = verdict->verdict.sequence;
      }
      if (verdict->verdict.backend == "up") {
        phase.lease.reset();
      } else if (b && phase.k2Origin && phase.k2Origin->boot == b &&
                 m - phase.k2Origin->mono >= static_cast<double>(config.k2MaturitySeconds)) {
        phase.lease = LeaseV2{m, w, b};
      }
    }
  }

  if (!phase.lease) {
    return {std::move(phase), Decision::hold};
  }
  if (phase.lease->boot != b) {
    phase.lease.reset();
    return {std::move(phase), Decision::hold};
  }
  // The larger of the two ages: setting the wall clock back cannot stretch a
  // lease, and either clock reaching the limit ends it.
  const double age = std::max(w - phase.lease->originWall, m - phase.lease->originMono);
  // A NaN age fails this test and so ends the lease.
  if (!(age < config.leaseSeconds)) {
    phase.lease.reset();
    return {std::move(phase), Decision::hold};
  }
  return {std::move(phase), Decision::released};
}

} // namespace qm::BeaconLeaseV2
