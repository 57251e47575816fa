#pragma once

#include "base/log/LogLine.h"
#include "platform/UserDefaults.h"
#include "platform/linux/desktop/WallClockAlarm.h"

#include <functional>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace qm {

// Makes the web view inspectable (WebKit's developer extras) while the user
// defaults hold an expiry date within the next seven days, and switches it
// off again at that date. The expiry is an absolute wall-clock timer that
// is also woken by any change of the clock, so a clock set forward or back
// is seen at once; sleep is covered by a refresh on wake, and activation of
// the app refreshes too. Main thread only.
class WebInspectorSwitch {
public:
  WebInspectorSwitch(WebKitWebView *webView, platform::UserDefaults &defaults,
                     std::function<double()> wallNow, log::Sink log);
  ~WebInspectorSwitch();
  WebInspectorSwitch(const WebInspectorSwitch &) = delete;
  WebInspectorSwitch &operator=(const WebInspectorSwitch &) = delete;

  // Reads the value, applies the decision and re-arms the timer.
  void refresh();
  void apply(bool inspectable);

private:
  void arm(std::optional<double> until);

  WebKitWebView *webView_;
  platform::UserDefaults &defaults_;
  std::function<double()> wallNow_;
  log::Sink log_;
  // Rings at the expiry or when the clock is set.
  platform::WallClockAlarm alarm_;
};

} // namespace qm
