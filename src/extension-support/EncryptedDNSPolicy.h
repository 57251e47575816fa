#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// Stops programs from going around the system's DNS, and with it the daemon's
// blocking, by speaking DNS over HTTPS or over TLS to the well-known public
// resolvers. The system's own resolver service stays free to do so.
namespace EncryptedDNSPolicy {

// The requirement the system resolver's code must satisfy.
inline constexpr std::string_view systemResolverRequirement =
    R"(identifier "com.apple.mDNSResponder" and anchor apple)";

// Host names of public resolver services that answer DNS over HTTPS or TLS.
std::span<const std::string> resolverHosts();
// Their published addresses as single-address prefixes ("/32", "/128").
std::span<const std::string> resolverIPs();
bool isEncryptedDNSPort(int port);

// A source process as the platform names it (a process id here); only the
// process's own identity counts, never the application it belongs to.
using ProcessToken = std::optional<int>;

bool isSystemResolver(const ProcessToken &appToken, const ProcessToken &processToken,
                      const std::function<bool(int)> &satisfies);

// Plain DNS (port 53) never counts. A listed host on any other port does; a
// listed address only on 443, 853 or an unknown port.
bool targetsListedResolver(std::optional<std::string_view> host, std::optional<std::string_view> ip,
                           std::optional<int> port);

// The costly system-resolver test runs last, only for a flow that would
// otherwise be dropped.
bool shouldDrop(std::optional<std::string_view> host, std::optional<std::string_view> ip,
                std::optional<int> port, bool leaseLive, bool enforcesRules,
                const std::function<bool()> &isSystemResolver);

} // namespace EncryptedDNSPolicy
} // namespace qm
