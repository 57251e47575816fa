#include "content-filter/FilterDataProvider.h"

#include "base/log/LogLine.h"
#include "content-filter/FlowFunctions.h"
#include "extension-support/DaemonEgressMark.h"
#include "extension-support/EncryptedDNSPolicy.h"
#include "extension-support/HostName.h"
#include "extension-support/MeteredNetworkPolicy.h"

#include <algorithm>
#include <array>

namespace qm {

namespace {

std::string orQuestionMark(const std::optional<std::string> &text) {
  return text ? log::escapeOutside(*text) : std::string("?");
}

FilterDataProvider::Env withDefaults(FilterDataProvider::Env env) {
  if (!env.nat64Prefixes) {
    env.nat64Prefixes = std::make_shared<net::Nat64Prefixes>();
  }
  return env;
}

} // namespace

FilterDataProvider::FilterDataProvider(Env env)
    : env_(withDefaults(std::move(env))), leaseClock_(env_.clocks),
      loader_(FilterStateLoader::create(env_.statePath, env_.readerOptions, env_.decodeElsewhere,
                                        env_.fileWatch, env_.clocks)),
      flowLines_([log = env_.log](std::string_view line) { log.info(line); },
                 [clocks = env_.clocks]() -> double {
                   return clocks ? static_cast<double>(clocks->uptimeNs()) / 1e9 : 0;
                 },
                 env_.flowLinesPerMinute) {}

void FilterDataProvider::logFlow(const FlowInfo &flow, std::string_view kind,
                                 std::string_view detail) {
  std::string line(kind);
  if (!detail.empty()) {
    line += " " + std::string(detail);
  }
  // Counted per account where the flow's owner is known, else per
  // destination.
  const std::string key = flow.sourceAccount
                              ? std::string(kind)
                              : std::string(kind) + " to " + flow.endpointHost.value_or("?");
  flowLines_.refused(flow.sourceAccount, key, line);
}

std::optional<std::string> FilterDataProvider::startFilter(FlowSource &source) {
  loader_->prime();
  auto error = source.startFilter(*this);
  if (error) {
    env_.log.error("startFilter apply failed: " + *error);
  } else {
    env_.log.info("FilterDataProvider started");
  }
  return error;
}

void FilterDataProvider::stopFilter(long reason) {
  env_.log.info("stopFilter reason=" + std::to_string(reason));
}

NewFlowVerdict FilterDataProvider::handleNewFlow(const FlowInfo &flow) {
  return newFlowVerdict(flow);
}

bool FilterDataProvider::satisfies(const FlowInfo &flow, const char *requirement) const {
  if (!env_.codeIdentity || !flow.sourceProcess) {
    return false;
  }
  const auto pid = flow.sourceProcess();
  return pid && env_.codeIdentity->satisfies(*pid, requirement);
}

std::string FilterDataProvider::signingSummary(const FlowInfo &flow) const {
  if (!env_.codeIdentity || !flow.sourceProcess) {
    return "?";
  }
  const auto pid = flow.sourceProcess();
  return orQuestionMark(pid ? env_.codeIdentity->signingIdentifier(*pid) : std::nullopt);
}

NewFlowVerdict FilterDataProvider::newFlowVerdict(const FlowInfo &flow) {
  const std::shared_ptr<const FilterRules> rules = loadEnforcementState();
  const FilterEnforcementState &state = rules->lists->state;
  // A flow known by several names is judged by each: it is refused when any
  // of them is, and passes as the floor's only when all of them are.
  std::vector<std::string> hosts = FlowFunctions::remoteHostnames(flow);
  const auto firstUnder = [&](const DomainSet &set) -> std::optional<std::string> {
    for (const std::string &host : hosts) {
      if (set.containsEqualOrUnder(host)) {
        return host;
      }
    }
    return std::nullopt;
  };
  const auto ip = FlowFunctions::remoteIP(flow);
  // An address under a NAT64 prefix reaches the IPv4 address it embeds: the
  // rules by address judge it as that address too (the floor's keep their
  // exact text).
  std::vector<std::optional<std::string>> ips{ip};
  if (ip) {
    for (std::string &embedded : env_.nat64Prefixes->embeddedIPv4s(*ip)) {
      ips.emplace_back(std::move(embedded));
    }
  }
  const auto anyIP = [&](const auto &matches) {
    return std::any_of(ips.begin(), ips.end(), [&](const std::optional<std::string> &each) {
      return each && matches(*each);
    });
  };
  const auto normalized = [](const std::optional<std::string> &host) {
    return orQuestionMark(HostName::normalize(host));
  };
  const auto ipText = [&] { return orQuestionMark(ip); };

  // Code checks are computed once, and only where a rule asks.
  std::optional<bool> daemonEgress;
  const auto isDaemonEgress = [&] {
    if (!daemonEgress) {
      daemonEgress = satisfies(flow, daemonRequirement);
    }
    return *daemonEgress;
  };
  std::optional<bool> systemResolver;
  const auto isSystemResolver = [&] {
    if (!systemResolver) {
      systemResolver = satisfies(flow, EncryptedDNSPolicy::systemResolverRequirement.data());
    }
    return *systemResolver;
  };
  // Metered destinations are open to the daemon's proxy only: the mark proves
  // a privileged socket, the code check the daemon's program.
  const auto isDaemonProxyEgress = [&] {
    return flow.socketMark == kDaemonEgressMark && isDaemonEgress();
  };

  // The control-plane floor: its hosts for every program, its addresses for
  // the daemon only.
  const bool floorIP = ip && rules->lists->floorIPs.contains(*ip);
  if (!hosts.empty() && std::all_of(hosts.begin(), hosts.end(), [&](const std::string &host) {
        return rules->lists->floorHosts.containsEqualOrUnder(host);
      })) {
    // Names learnt from DNS answers are the DNS server's choice: floor names
    // pass an address the floor's own hosts resolved to, and elsewhere keep
    // only the rules by name off the flow; its address is judged as if it
    // had no name.
    if (!flow.namesFromDnsAnswers || floorIP) {
      return NewFlowVerdict::allow();
    }
    hosts.clear();
  }
  if (floorIP && isDaemonEgress()) {
    return NewFlowVerdict::allow();
  }

  const auto port = FlowFunctions::remotePort(flow);
  const auto verdict = rules->leaseVerdict(leaseClock_.current());

  if (state.enforce) {
    const bool live = verdict == DaemonLeasePolicy::Verdict::live;
    std::vector<std::optional<std::string>> candidates(hosts.begin(), hosts.end());
    if (candidates.empty()) {
      candidates.emplace_back();
    }
    for (const auto &host : candidates) {
      if (std::any_of(ips.begin(), ips.end(), [&](const auto &each) {
            return EncryptedDNSPolicy::shouldDrop(host, each, port, live, state.enforcesRules(),
                                                  isSystemResolver);
          })) {
        const std::string summary = signingSummary(flow);
        logFlow(flow, "drop flow match=encrypted-dns",
                "host=" + normalized(host) + " ip=" + ipText() + " app=" + summary +
                    " proc=" + summary);
        return NewFlowVerdict::drop();
      }
    }
  }

  if (state.shouldBlock && (!state.blockedDomains.empty() || !state.blockedIPs.empty())) {
    if (anyIP([&](const std::string &each) { return rules->lists->blockedIPs.contains(each); })) {
      logFlow(flow, "drop flow match=ip", "ip=" + ipText());
      return NewFlowVerdict::drop();
    }
    if (const auto blocked = firstUnder(rules->lists->blockedDomains)) {
      logFlow(flow, "drop flow match=host", "host=" + normalized(blocked));
      return NewFlowVerdict::drop();
    }
  }

  if (!state.meteredIPPrefixes.empty() && anyIP([&](const std::string &each) {
        return rules->lists->meteredPrefixes.contains(each);
      })) {
    if (isDaemonProxyEgress()) {
      return NewFlowVerdict::allow();
    }
    switch (MeteredNetworkPolicy::meteredPortProtocolDecision(port, FlowFunctions::isTCP(flow),
                                                              false)) {
    case MeteredNetworkPolicy::MeteredPortDecision::peek:
      storePeekCapture(flow, rules->peekCapture(), rules);
      logFlow(flow, "peek flow match=metered-tcp", "ip=" + ipText());
      return NewFlowVerdict::filterData(peekStepBytes);
    case MeteredNetworkPolicy::MeteredPortDecision::drop:
      logFlow(flow, "drop flow match=metered-portproto", "ip=" + ipText());
      return NewFlowVerdict::drop();
    case MeteredNetworkPolicy::MeteredPortDecision::fallThrough:
      break;
    }
  }

  if (!state.meteredDomains.empty()) {
    if (const auto metered = firstUnder(rules->lists->meteredDomains)) {
      if (isDaemonProxyEgress()) {
        return NewFlowVerdict::allow();
      }
      logFlow(flow, "drop flow match=metered", "host=" + normalized(metered));
      return NewFlowVerdict::drop();
    }
  }
  return NewFlowVerdict::allow();
}

bool FilterDataProvider::keepsLearntName(std::string_view name) {
  const std::shared_ptr<const FilterRules> rules = learntNameRules_.load();
  return rules && !rules->lists->floorHosts.containsEqualOrUnder(name) &&
         (rules->lists->blockedDomains.containsEqualOrUnder(name) ||
          rules->lists->meteredDomains.containsEqualOrUnder(name));
}

void FilterDataProvider::storePeekCapture(const FlowInfo &flow, MeteredPeekCapture capture,
                                          std::shared_ptr<const FilterRules> rules) {
  std::lock_guard lock(peekStateLock_);
  // At the bound every capture goes; those flows fall back to snapshots of
  // the current state.
  if (peekCaptures_.size() >= maxPeekCaptures) {
    peekCaptures_.clear();
  }
  peekCaptures_.insert_or_assign(flow.identifier, PeekedFlow{std::move(capture), std::move(rules)});
}

std::size_t FilterDataProvider::peekCaptureCount() const {
  std::lock_guard lock(peekStateLock_);
  return peekCaptures_.size();
}

} // namespace qm
