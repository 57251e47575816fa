#include "content-filter/FilterDataProvider.h"

#include "base/log/LogLine.h"
#include "extension-support/TLSClientHelloParser.h"

namespace qm {

FilterDataProvider::PeekedFlow FilterDataProvider::peekCapture(const FlowInfo &flow) {
  {
    std::lock_guard lock(peekStateLock_);
    const auto found = peekCaptures_.find(flow.identifier);
    if (found != peekCaptures_.end()) {
      return found->second;
    }
  }
  // Emptied at the bound, or never stored: a snapshot for this call only.
  auto rules = loadEnforcementState();
  return {rules->peekCapture(), std::move(rules)};
}

bool FilterDataProvider::blockedServerName(const PeekedFlow &peeked, std::string_view sni) {
  // Lapsed, the rules in force now decide: none once the daemon is gone.
  const std::shared_ptr<const FilterRules> rules =
      peeked.capture.isLive(leaseClock_.current()) ? peeked.rules : loadEnforcementState();
  return rules && rules->lists->state.shouldBlock &&
         !rules->lists->floorHosts.containsEqualOrUnder(sni) &&
         rules->lists->blockedDomains.containsEqualOrUnder(sni);
}

void FilterDataProvider::removePeekCapture(const FlowInfo &flow) {
  std::lock_guard lock(peekStateLock_);
  peekCaptures_.erase(flow.identifier);
}

DataVerdict FilterDataProvider::handleOutboundData(const FlowInfo &flow, std::uint64_t offset,
                                                   std::span<const std::uint8_t> bytes) {
  const PeekedFlow peeked = peekCapture(flow);
  const MeteredPeekCapture &capture = peeked.capture;
  const std::uint64_t bytesSeen = offset + bytes.size();
  // Read across records, as the server will: a name split over two records
  // is still the name, and a first record with only part of the hello is no
  // sign that it has none.
  const auto hello = TLSClientHelloParser::readClientHello(bytes);
  const auto &sni = hello.serverName;
  // A blocked site is refused at a metered address as at any other.
  if (sni && blockedServerName(peeked, *sni)) {
    logFlow(flow, "drop flow match=host-sni", "sni=" + log::escapeOutside(*sni));
    removePeekCapture(flow);
    return DataVerdict::drop();
  }
  const auto verdict =
      capture.verdict(sni, hello.status, static_cast<std::int64_t>(bytesSeen),
                      static_cast<std::int64_t>(peekByteCap), leaseClock_.current(),
                      [this] { return loadEnforcementState()->peekCapture(); });
  switch (verdict) {
  case MeteredNetworkPolicy::MeteredSNIVerdict::needMoreData:
    return DataVerdict::needMore(bytesSeen < peekStepBytes ? bytesSeen + peekStepBytes
                                                           : peekByteCap);
  case MeteredNetworkPolicy::MeteredSNIVerdict::drop:
    if (sni && !sni->empty()) {
      logFlow(flow, "drop flow match=metered-sni", "sni=" + log::escapeOutside(*sni));
    } else if (hello.status == TLSRecordStatus::notTLSHandshake) {
      logFlow(flow, "drop flow match=metered-not-tls", "");
    } else if (hello.status == TLSRecordStatus::completeRecord) {
      logFlow(flow, "drop flow match=metered-no-sni", "");
    } else {
      logFlow(flow, "drop flow match=metered-incomplete-hello", "");
    }
    removePeekCapture(flow);
    return DataVerdict::drop();
  case MeteredNetworkPolicy::MeteredSNIVerdict::allow:
    break;
  }
  removePeekCapture(flow);
  return DataVerdict::allow();
}

DataVerdict FilterDataProvider::handleOutboundDataComplete(const FlowInfo &flow) {
  removePeekCapture(flow);
  return DataVerdict::allow();
}

} // namespace qm
