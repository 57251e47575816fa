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
// Whether this build trusts the staging host (dev and test builds).
inline constexpr bool stagingTrusted = QM_TRUST_STAGING_WEB_HOST != 0;

// Further hosts the window may show (sign-in partners, the maker's API
// hosts); their pages get no bridge.
inline constexpr std::string_view apiHost = "api.quillmarch.example";
inline constexpr std::string_view stagingApiHost = "staging-api.quillmarch.example";
inline constexpr std::string_view googleSignInHost = "accounts.google.com";
inline constexpr std::string_view appleSignInHost = "appleid.apple.com";
inline constexpr std::string_view appleAuthHost = "idmsa.apple.com";
// The store page of the browser extension, opened on the page's request.
inline constexpr std::string_view extensionStoreURL =
    "https://chromewebstore.google.com/detail/bdfhjlnpacegikmobdfhjlnpacegikmo";
} // namespace WebAppDeployment

// The trusted hosts, lower case: the web app, its www host and, in dev and
// test builds only, its staging host (a release never trusts staging).
const std::vector<std::string> &trustedWebHosts();
// The five further navigation hosts.
const std::vector<std::string> &allowedNavigationHosts();

// Lower case, with one trailing "." removed (only one).
std::string normalisedWebHost(std::string_view host);

// https (any case) and one of the trusted hosts, after normalising the host.
bool isTrustedWebOrigin(std::string_view host, const std::optional<std::string> &scheme);
// An absolute URL whose scheme and host pass isTrustedWebOrigin.
bool isTrustedWebURL(const std::optional<std::string> &url);

// Trusted, or https to the maker's web domain, any subdomain of it, or one
// of the further navigation hosts.
bool isAllowedNavigationURL(const std::optional<std::string> &url);

// The web engine's URL patterns for the trusted origins ("https://host/*"),
// so scripts carrying device data are injected into trusted pages only.
std::vector<std::string> trustedOriginPatterns();

} // namespace qm
