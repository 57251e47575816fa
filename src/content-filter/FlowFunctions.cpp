/*
 * Reads a flow's remote end out of the text the platform reported: names, address, port, and
 * whether it is TCP. The name and address functions share one test, isIPLiteral, which sorts a
 * text into name or address, so no text is returned as both. Flows that are not socket flows yield
 * nothing. The functions keep no state.
 */
#include "content-filter/FlowFunctions.h"

#include <arpa/inet.h>
#include <charconv>
#include <netinet/in.h>

namespace qm::FlowFunctions {

bool isIPLiteral(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL must not cut it short.
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string terminated(text);
  // Sixteen bytes, the larger of the two forms, so either family's result fits; only the return
  // value is used.
  in6_addr buffer{};
  return ::inet_pton(AF_INET, terminated.c_str(), &buffer) == 1 ||
         ::inet_pton(AF_INET6, terminated.c_str(), &buffer) == 1;
}

std::optional<std::string> remoteHostname(const FlowInfo &flow) {
  if (!flow.isSocketFlow) {
    return std::nullopt;
  }
  if (flow.remoteHostname && !flow.remoteHostname->empty() && !isIPLiteral(*flow.remoteHostname)) {
    return flow.remoteHostname;
  }
  if (flow.endpointHost && !isIPLiteral(*flow.endpointHost)) {
    return flow.endpointHost;
  }
  return std::nullopt;
}

std::vector<std::string> remoteHostnames(const FlowInfo &flow) {
  std::vector<std::string> names;
  if (auto first = remoteHostname(flow)) {
    names.push_back(std::move(*first));
  }
  if (!flow.isSocketFlow) {
    return names;
  }
  // Duplicates stay: a name equal to the first is listed again.
  for (const std::string &name : flow.otherHostnames) {
    if (!name.empty() && !isIPLiteral(name)) {
      names.push_back(name);
    }
  }
  return names;
}

std::optional<std::string> remoteIP(const FlowInfo &flow) {
  if (!flow.isSocketFlow) {
    return std::nullopt;
  }
  // The reverse of remoteHostname's order: the endpoint wins, and the reported host name serves
  // only when it is itself an address.
  if (flow.endpointHost && isIPLiteral(*flow.endpointHost)) {
    return flow.endpointHost;
  }
  if (flow.remoteHostname && isIPLiteral(*flow.remoteHostname)) {
    return flow.remoteHostname;
  }
  return std::nullopt;
}

std::optional<int> remotePort(const FlowInfo &flow) {
  if (!flow.isSocketFlow || !flow.endpointHost || !flow.endpointPort) {
    return std::nullopt;
  }
  std::string_view text = *flow.endpointPort;
  bool negative = false;
  // std::from_chars reads no leading plus, so the sign is taken off by hand: "+443" gives 443.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit an int: "443x" stops early, and a lone sign leaves
  // nothing to read.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool isTCP(const FlowInfo &flow) { return flow.isSocketFlow && flow.socketProtocol == 6; }

} // namespace qm::FlowFunctions
