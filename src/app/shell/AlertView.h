#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {

// One of the app's own alerts, as the caller configures it. Texts are plain
// text: a toolkit must never read them as markup.
struct AlertContent {
  enum class Style { informational, warning };
  std::string message;
  std::string informativeText;
  Style style = Style::warning;
  // First button first; none means a single "OK".
  std::vector<std::string> buttons;
};

// Responses an alert ends with: the first button 1000, the second 1001, and
// so on; a withdrawn or closed alert ends with kAlertAbortResponse.
inline constexpr int kAlertFirstButtonResponse = 1000;
inline constexpr int kAlertAbortResponse = -1001;

// An alert on screen. Closing it never reports a response: whoever closes it
// completes the alert itself.
class AlertView {
public:
  virtual ~AlertView() = default;
  virtual void close() = 0;
};

// Shows alerts without blocking the main loop: show() returns at once, and
// `responded` is called later on the main thread, once, when the user
// answers or closes the alert (kAlertAbortResponse).
class AlertViewPort {
public:
  virtual ~AlertViewPort() = default;
  // Brings the app forward so the alert is seen.
  virtual void activateApp() = 0;
  virtual std::unique_ptr<AlertView> show(const AlertContent &content,
                                          std::function<void(int response)> responded) = 0;
};

} // namespace qm
