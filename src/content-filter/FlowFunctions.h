#pragma once

#include "content-filter/FlowSource.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::FlowFunctions {

// An IPv4 or IPv6 address in the platform's presentation form.
bool isIPLiteral(std::string_view text);

// The name the flow was opened for: the reported host name unless it is empty
// or an address, else the endpoint's host when that is a name.
std::optional<std::string> remoteHostname(const FlowInfo &flow);

// Every name the flow may be for: remoteHostname's first, then the platform's
// other names for its address; a flow is judged by each.
std::vector<std::string> remoteHostnames(const FlowInfo &flow);

// The endpoint's address, exactly as reported.
std::optional<std::string> remoteIP(const FlowInfo &flow);

// The endpoint's port text as a decimal integer (a leading sign allowed).
std::optional<int> remotePort(const FlowInfo &flow);

bool isTCP(const FlowInfo &flow);

} // namespace qm::FlowFunctions
