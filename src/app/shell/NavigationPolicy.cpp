/*
 * Decides what the web view may open and which frames may use the microphone or a file chooser.
 * Navigations pass through ordered tests, allowed address first, then clicked web link, and
 * whatever matches neither is cancelled. Both permission decisions share one test of the asking
 * frame, and each denial carries a log line with the outside text escaped.
 */
#include "app/shell/NavigationPolicy.h"

#include "app/shell/TrustedWebOrigins.h"
#include "base/log/LogLine.h"
#include "base/url/Url.h"

namespace qm {

namespace {

bool isWebScheme(const std::string &url) {
  const auto parsed = Url::parse(url);
  return parsed && !parsed->host.empty() && (parsed->scheme == "https" || parsed->scheme == "http");
}

bool isTrustedMainFrame(const RequestingFrame &frame) {
  return frame.isMainFrame && !frame.host.empty() && isTrustedWebOrigin(frame.host, frame.scheme);
}

std::string describe(const RequestingFrame &frame) {
  return log::escapeOutside(frame.scheme + "://" + frame.host) +
         " (mainFrame=" + (frame.isMainFrame ? "true" : "false") + ")";
}

} // namespace

NavigationDecision decideNavigation(const std::optional<std::string> &url, NavigationKind kind) {
  using Verdict = NavigationDecision::Verdict;
  // A missing address has to end here, because the branches below dereference it.
  if (!url) {
    return {Verdict::cancel, std::nullopt};
  }
  if (isAllowedNavigationURL(url)) {
    return {Verdict::allow, std::nullopt};
  }
  if (kind == NavigationKind::linkClicked && isWebScheme(*url)) {
    return {Verdict::openInBrowser, std::nullopt};
  }
  // A clicked smb: link gets this line; a form sent to an outside web host is not a click and
  // falls through to the last return.
  if (kind == NavigationKind::linkClicked) {
    return {Verdict::cancel, "[WebViewBridge] Refused to hand a non-web link to the system: " +
                                 log::escapeOutside(*url)};
  }
  return {Verdict::cancel, "[WebViewBridge] Cancelled navigation to non-allowed origin: " +
                               log::escapeOutside(*url)};
}

PermissionDecision decideMediaCapture(MediaCaptureType type, const RequestingFrame &frame) {
  if (type == MediaCaptureType::microphone && isTrustedMainFrame(frame)) {
    return {true, std::nullopt};
  }
  return {false, "[MediaCapture] Denied type " + std::to_string(static_cast<int>(type)) + " for " +
                     describe(frame)};
}

PermissionDecision decideFileInput(const RequestingFrame &frame) {
  if (isTrustedMainFrame(frame)) {
    return {true, std::nullopt};
  }
  return {false, "[FileInput] Denied open panel for " + describe(frame)};
}

} // namespace qm
