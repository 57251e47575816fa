/*
 * Pins the navigation and permission decisions with literal inputs and expected log texts, so a
 * change of wording fails here as well as a change of verdict. Navigations run through a table
 * that compares verdict and log line together. The permission tests start from a trusted frame and
 * vary its scheme, host or main-frame flag, or the kind of device asked for.
 */
#include "app/shell/NavigationPolicy.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Verdict = NavigationDecision::Verdict;

TEST(NavigationPolicy, DecidesEachNavigation) {
  struct Case {
    std::optional<std::string> url;
    NavigationKind kind;
    Verdict verdict;
    std::optional<std::string> logLine;
  };
  // The same outside host appears with two kinds: a click goes to the browser, a form submission
  // is cancelled, which separates the effect of the kind from that of the address. An empty last
  // field expects no log line at all, not an empty one.
  const Case cases[] = {
      {"https://quillmarch.example/app", NavigationKind::formSubmitted, Verdict::allow, {}},
      {"https://accounts.google.com/signin", NavigationKind::other, Verdict::allow, {}},
      {"https://outside.test/page", NavigationKind::linkClicked, Verdict::openInBrowser, {}},
      {"http://outside.test/page", NavigationKind::linkClicked, Verdict::openInBrowser, {}},
      {"https://outside.test/form", NavigationKind::formSubmitted, Verdict::cancel,
       "[WebViewBridge] Cancelled navigation to non-allowed origin: https://outside.test/form"},
      {"about:blank", NavigationKind::other, Verdict::cancel,
       "[WebViewBridge] Cancelled navigation to non-allowed origin: about:blank"},
      {"data:text/html,x", NavigationKind::reload, Verdict::cancel,
       "[WebViewBridge] Cancelled navigation to non-allowed origin: data:text/html,x"},
      // Never handed to the system, clicked or not.
      {"file:///etc/passwd", NavigationKind::linkClicked, Verdict::cancel,
       "[WebViewBridge] Refused to hand a non-web link to the system: file:///etc/passwd"},
      {"smb://share.test/x", NavigationKind::linkClicked, Verdict::cancel,
       "[WebViewBridge] Refused to hand a non-web link to the system: smb://share.test/x"},
      {"corvanta://open/device-setup", NavigationKind::linkClicked, Verdict::cancel,
       "[WebViewBridge] Refused to hand a non-web link to the system: "
       "corvanta://open/device-setup"},
      {std::nullopt, NavigationKind::linkClicked, Verdict::cancel, {}},
  };
  for (const Case &c : cases) {
    const NavigationDecision decision = decideNavigation(c.url, c.kind);
    // The address is streamed into the message because a failure in the loop would otherwise not
    // tell which row it came from.
    EXPECT_EQ(decision.verdict, c.verdict) << c.url.value_or("(none)");
    EXPECT_EQ(decision.logLine, c.logLine) << c.url.value_or("(none)");
  }
}

TEST(NavigationPolicy, LogLineEscapesTheAddress) {
  const auto decision =
      decideNavigation("https://outside.test/a\nforged line", NavigationKind::backForward);
  ASSERT_TRUE(decision.logLine);
  // A raw line break in an address could pass for a second log entry.
  EXPECT_EQ(decision.logLine->find('\n'), std::string::npos);
}

TEST(NavigationPolicy, MicrophoneOnlyForTheTrustedMainFrame) {
  const RequestingFrame trusted{true, "https", "quillmarch.example"};
  const RequestingFrame iframe{false, "https", "quillmarch.example"};
  const RequestingFrame foreign{true, "https", "outside.test"};
  EXPECT_EQ(decideMediaCapture(MediaCaptureType::microphone, trusted),
            (PermissionDecision{true, std::nullopt}));
  EXPECT_EQ(decideMediaCapture(MediaCaptureType::camera, trusted).logLine,
            "[MediaCapture] Denied type 0 for https://quillmarch.example (mainFrame=true)");
  // The type must equal microphone exactly, so asking for both devices is denied even though the
  // microphone is part of the request.
  EXPECT_FALSE(decideMediaCapture(MediaCaptureType::cameraAndMicrophone, trusted).granted);
  EXPECT_EQ(decideMediaCapture(MediaCaptureType::microphone, iframe).logLine,
            "[MediaCapture] Denied type 1 for https://quillmarch.example (mainFrame=false)");
  EXPECT_FALSE(decideMediaCapture(MediaCaptureType::microphone, foreign).granted);
  EXPECT_FALSE(decideMediaCapture(MediaCaptureType::microphone, {true, "https", ""}).granted);
}

TEST(NavigationPolicy, FileInputOnlyForTheTrustedMainFrame) {
  // Capital letters and a trailing dot in the host do not cost the frame its trust; plain http,
  // below, does.
  EXPECT_TRUE(decideFileInput({true, "https", "WWW.quillmarch.example."}).granted);
  EXPECT_EQ(decideFileInput({true, "http", "quillmarch.example"}).logLine,
            "[FileInput] Denied open panel for http://quillmarch.example (mainFrame=true)");
  EXPECT_FALSE(decideFileInput({false, "https", "quillmarch.example"}).granted);
}

} // namespace
} // namespace qm
