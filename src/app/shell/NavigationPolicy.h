#pragma once

#include <optional>
#include <string>

namespace qm {

// How a navigation of the web view came about.
enum class NavigationKind { linkClicked, formSubmitted, backForward, reload, other };

// What the web view does with one navigation: show it, hand a clicked link
// to the user's browser (and stay), or cancel it, with the line to log.
struct NavigationDecision {
  enum class Verdict { allow, openInBrowser, cancel };
  Verdict verdict = Verdict::cancel;
  std::optional<std::string> logLine;

  bool operator==(const NavigationDecision &) const = default;
};

// Allowed targets load in the view. A clicked link elsewhere goes to the
// browser only when it is http(s): other schemes (file:, smb:, the app's
// own) could make the system open local files or programs, so they are
// cancelled and logged like every other foreign navigation. A navigation
// without an address is cancelled silently.
NavigationDecision decideNavigation(const std::optional<std::string> &url, NavigationKind kind);

// The frame that asks for the microphone or a file chooser.
struct RequestingFrame {
  bool isMainFrame = false;
  std::string scheme;
  std::string host;
};

enum class MediaCaptureType { camera = 0, microphone = 1, cameraAndMicrophone = 2 };

struct PermissionDecision {
  bool granted = false;
  std::optional<std::string> logLine;

  bool operator==(const PermissionDecision &) const = default;
};

// The microphone alone, for the trusted page's main frame; everything else
// is denied and logged.
PermissionDecision decideMediaCapture(MediaCaptureType type, const RequestingFrame &frame);
// File choosers open for the trusted page's main frame only.
PermissionDecision decideFileInput(const RequestingFrame &frame);

} // namespace qm
