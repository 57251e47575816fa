#pragma once

#include "base/log/RefusalLog.h"
#include "base/net/Nat64Prefixes.h"
#include "content-filter/FilterLog.h"
#include "content-filter/FilterRules.h"
#include "content-filter/FilterStateLoader.h"
#include "content-filter/FlowSource.h"
#include "extension-support/DaemonLeaseClock.h"
#include "extension-support/DaemonLeasePolicy.h"
#include "extension-support/FilterEnforcementReader.h"
#include "extension-support/MeteredPeekCapture.h"
#include "platform/Clocks.h"
#include "platform/CodeIdentity.h"
#include "platform/FileWatch.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm {

// The content filter: a verdict for every new outbound flow of the machine
// from the daemon's published filter state, and the server-name peek of flows
// to metered addresses. It holds no policy of its own; once the daemon's
// lease lapses it enforces nothing.
//
// Flows arrive on the flow source's threads. Two locks, never held together:
// stateLock_ guards what loadEnforcementState keeps between calls,
// peekStateLock_ the capture table. The decision itself runs on a shared,
// immutable copy of the rules, which the loader replaces when the file
// changed, never making a flow wait for the decode.
class FilterDataProvider : public FlowHandler {
public:
  static constexpr const char *statePath =
      "/Library/Application Support/Quillmarch/filter_state.json";
  static constexpr const char *daemonRequirement =
      R"(identifier "com.corvanta.daemon" and anchor apple generic and certificate leaf[subject.OU] = "CRVNTAT3AM")";
  static constexpr std::size_t peekStepBytes = 4096;
  static constexpr std::size_t peekByteCap = 8192;
  static constexpr std::size_t maxPeekCaptures = 256;

  struct Env {
    std::string statePath = FilterDataProvider::statePath;
    FilterEnforcementReader::Options readerOptions;
    // Where a changed state file is decoded: never on a flow's thread in the
    // program; inline when empty.
    FilterStateLoader::Executor decodeElsewhere;
    // Watches the state file's folder so that a replaced file is decoded when
    // it lands; without it flows find changes themselves.
    std::shared_ptr<platform::FileWatch> fileWatch;
    std::shared_ptr<const platform::Clocks> clocks;
    std::shared_ptr<const platform::CodeIdentity> codeIdentity;
    // The NAT64 prefixes under which an address is judged as the IPv4
    // address it embeds; the standard ones when unset.
    std::shared_ptr<const net::Nat64Prefixes> nat64Prefixes;
    FilterLog log;
    // The lines of one kind of refused (or peeked) flow written whole each
    // minute per account (per destination where the owner is unknown); the
    // rest are counted into the next such line. A few: enough to tell what a
    // person's refused flows were, never enough to fill the journal.
    int flowLinesPerMinute = 8;
    // Whether the daemon's process lives, told without the disk; when empty
    // a lapsed lease always fails open.
    std::function<bool()> daemonAlive;
  };

  explicit FilterDataProvider(Env env);

  // Applies the filter settings through the flow source and logs the outcome;
  // the error, if any, is returned and not retried.
  std::optional<std::string> startFilter(FlowSource &source);
  // Only logs; removing the settings is the flow source's part.
  void stopFilter(long reason);

  NewFlowVerdict handleNewFlow(const FlowInfo &flow) override;
  DataVerdict handleOutboundData(const FlowInfo &flow, std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes) override;
  DataVerdict handleOutboundDataComplete(const FlowInfo &flow) override;
  // A name under a blocked or metered domain and not the floor's, by the
  // newest trusted rules whatever their lease: the flow source holds such
  // names against others for as long as their answers last.
  bool keepsLearntName(std::string_view name) override;

  NewFlowVerdict newFlowVerdict(const FlowInfo &flow);

  // The rules to apply right now: the newest trusted state decoded so far
  // while its lease is live, else nothing. Never fails; logs each change of
  // the file's health and of the lease verdict.
  std::shared_ptr<const FilterRules> loadEnforcementState();

  // `rules`: those the capture was made from, whose blocked names the
  // flow's server name meets too.
  void storePeekCapture(const FlowInfo &flow, MeteredPeekCapture capture,
                        std::shared_ptr<const FilterRules> rules);
  std::size_t peekCaptureCount() const;

private:
  void logFileHealth(const FilterStateLoader::FileState &file);
  void logLeaseVerdict(DaemonLeasePolicy::Verdict verdict, const FilterEnforcementState &candidate);
  std::shared_ptr<const FilterRules>
  heldWhileDaemonLives(const std::shared_ptr<const FilterRules> &candidate,
                       const DaemonLeaseClock &clock);

  // A line about one flow, `kind` its first words: bounded per account.
  void logFlow(const FlowInfo &flow, std::string_view kind, std::string_view detail);
  bool satisfies(const FlowInfo &flow, const char *requirement) const;
  std::string signingSummary(const FlowInfo &flow) const;
  // A flow under peek: the capture of its metered rules and the rules it
  // was made from.
  struct PeekedFlow {
    MeteredPeekCapture capture;
    std::shared_ptr<const FilterRules> rules;
  };
  PeekedFlow peekCapture(const FlowInfo &flow);
  // A server name the hard block refuses, by the rules the flow opened under
  // while their lease lasts, then by the current ones.
  bool blockedServerName(const PeekedFlow &peeked, std::string_view sni);
  void removePeekCapture(const FlowInfo &flow);

  Env env_;
  DaemonLeaseClock::Source leaseClock_;

  std::shared_ptr<FilterStateLoader> loader_;
  // The flows' lines: every party that opens flows can make them at will, and
  // must not crowd out the filter's own start, stop, state and error lines.
  log::RefusalLog flowLines_;

  std::mutex stateLock_;
  std::optional<FilterStateLoader::FileState> lastFileState_;
  std::optional<DaemonLeasePolicy::Verdict> lastLeaseVerdict_;
  // The last rules kept past their lease while the daemon lives, and the
  // rules they were made from.
  bool keptByLiveDaemon_ = false;
  std::shared_ptr<const FilterRules> held_;
  std::shared_ptr<const FilterRules> heldFrom_;
  // The newest trusted rules the flow path took, for keepsLearntName; the
  // pointer tells the flow path, under stateLock_, whether they changed.
  const FilterRules *learntNameRulesSeen_ = nullptr;
  std::atomic<std::shared_ptr<const FilterRules>> learntNameRules_;

  mutable std::mutex peekStateLock_;
  std::unordered_map<std::uint64_t, PeekedFlow> peekCaptures_;
};

} // namespace qm
