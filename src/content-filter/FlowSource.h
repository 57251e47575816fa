#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One outbound flow as the platform reports it to a content filter: the remote
// endpoint as text (an address literal and a port), the host name the flow is
// known by when the platform knows one, and a way to find the process that
// opened it. Only socket flows carry an endpoint.
struct FlowInfo {
  std::uint64_t identifier = 0;
  bool isSocketFlow = true;
  // The IP protocol number (6 for TCP, 17 for UDP).
  int socketProtocol = 0;
  // The name the flow was opened for; absent when unknown.
  std::optional<std::string> remoteHostname;
  // Where the platform only knows the names the remote address was answered
  // for, the others besides remoteHostname: the flow may be for any of them.
  std::vector<std::string> otherHostnames;
  // The names come from the DNS answers this machine received, which
  // whoever runs the DNS server chooses: they may add a refusal, never lift
  // one of the address.
  bool namesFromDnsAnswers = false;
  // The remote endpoint's host and port as text; absent when the flow has no
  // host endpoint.
  std::optional<std::string> endpointHost;
  std::optional<std::string> endpointPort;
  // The process that opened the flow, looked up only when a rule needs it;
  // absent when it cannot be found. Unset means "never known".
  std::function<std::optional<int>()> sourceProcess;
  // The account (uid) that owns the opening socket, where the platform
  // tells it with the flow; absent otherwise.
  std::optional<std::uint32_t> sourceAccount;
  // The mark the opening socket set (SO_MARK), 0 when none. Setting one takes
  // a network capability, so no ordinary program can carry a chosen mark.
  std::uint32_t socketMark = 0;
};

// The verdict on a new flow: pass it, refuse it, or hold it and hand its
// first outbound bytes to the filter.
struct NewFlowVerdict {
  enum class Kind { allow, drop, filterData };
  Kind kind = Kind::allow;
  std::size_t outboundPeekBytes = 0;

  bool operator==(const NewFlowVerdict &) const = default;
  static NewFlowVerdict allow() { return {}; }
  static NewFlowVerdict drop() { return {Kind::drop, 0}; }
  static NewFlowVerdict filterData(std::size_t outboundPeekBytes) {
    return {Kind::filterData, outboundPeekBytes};
  }
};

// The verdict on a held flow's bytes: pass the flow, refuse it, or keep it
// held until `peekBytes` bytes from its start have been seen.
struct DataVerdict {
  enum class Kind { allow, drop, peek };
  Kind kind = Kind::allow;
  std::size_t peekBytes = 0;

  bool operator==(const DataVerdict &) const = default;
  static DataVerdict allow() { return {}; }
  static DataVerdict drop() { return {Kind::drop, 0}; }
  static DataVerdict needMore(std::size_t peekBytes) { return {Kind::peek, peekBytes}; }
};

// What a content filter answers; calls may come from several threads.
class FlowHandler {
public:
  virtual ~FlowHandler() = default;
  virtual NewFlowVerdict handleNewFlow(const FlowInfo &flow) = 0;
  // `bytes` are the flow's outbound bytes from `offset` on.
  virtual DataVerdict handleOutboundData(const FlowInfo &flow, std::uint64_t offset,
                                         std::span<const std::uint8_t> bytes) = 0;
  // The flow ended, or is given up on, before a data verdict. A source that
  // gives a flow up at a bound of its own refuses it, whatever the answer.
  virtual DataVerdict handleOutboundDataComplete(const FlowInfo &flow) = 0;
  // Where the platform learns flows' names from DNS answers: whether the
  // handler's rules act on `name` (canonical, lower case), so that it is
  // held against names they do not act on. Must be cheap: it runs on the
  // packet path.
  virtual bool keepsLearntName(std::string_view name) {
    (void)name;
    return false;
  }
};

// The machine's flows, delivered to a handler. Starting applies the filter
// settings (every new outbound flow goes to the handler; without a running
// handler flows pass); stopping removes them again.
class FlowSource {
public:
  virtual ~FlowSource() = default;
  // An error text when the settings cannot be applied.
  virtual std::optional<std::string> startFilter(FlowHandler &handler) = 0;
  // Delivers flows until stopFilter; returns an error text when delivery fails.
  virtual std::optional<std::string> run() = 0;
  // Safe from any thread and from a signal-driven shutdown path.
  virtual void stopFilter() = 0;
};

} // namespace qm
