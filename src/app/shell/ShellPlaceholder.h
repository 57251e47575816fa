#pragma once

#include "app/shell/ShellLoadReducer.h"

#include <functional>

namespace qm {

// The native view lying over the web view while the page is not usable: the
// app icon, a status text and a "Try Again" button.
class ShellPlaceholder {
public:
  virtual ~ShellPlaceholder() = default;
  // Sets the text and hides the button exactly for `loading`.
  virtual void apply(ShellPlaceholderState state) = 0;
  virtual void setVisible(bool visible) = 0;
  // Called when the user presses "Try Again".
  virtual void setOnTryAgain(std::function<void()> onTryAgain) = 0;
};

} // namespace qm
