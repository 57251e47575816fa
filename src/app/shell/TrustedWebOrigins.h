#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The product's web app: the only page that may talk to the app and receive
// its device data. These are settings of the deployment.
namespace WebAppDeployment {
// The maker's web domain; the web app is served from it.
inline constexpr std::string_view webDomain = "quillmarch.example";
inline constexpr std::string_view wwwHost = "www.quillmarch.example";
inline constexpr std::string_view stagingHost = "staging.quillmarch.example";
// The address the window loads.
inline constexpr std::string_view webAppURL = "https://quillmarch.example/";
} // namespace WebAppDeployment

// The three trusted hosts, lower case.
const std::vector<std::string> &trustedWebHosts();

// Lower case, with one trailing "." removed (only one).
std::string normalisedWebHost(std::string_view host);

// https (any case) and one of the trusted hosts, after normalising the host.
bool isTrustedWebOrigin(std::string_view host, const std::optional<std::string> &scheme);
// An absolute URL whose scheme and host pass isTrustedWebOrigin.
bool isTrustedWebURL(const std::optional<std::string> &url);

// The web engine's URL patterns for the trusted origins ("https://host/*"),
// so scripts carrying device data are injected into trusted pages only.
std::vector<std::string> trustedOriginPatterns();

} // namespace qm
