#pragma once

#include "app/shell/ShellPlaceholder.h"

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace qm {

// The view lying over the web view while the page is not usable: the app's
// icon, a status text and a "Try Again" button, on the theme's window
// background so it follows the light or dark appearance. Main thread only.
class ShellPlaceholderView final : public ShellPlaceholder {
public:
  ShellPlaceholderView();
  ~ShellPlaceholderView() override;
  ShellPlaceholderView(const ShellPlaceholderView &) = delete;
  ShellPlaceholderView &operator=(const ShellPlaceholderView &) = delete;

  GtkWidget *widget() const { return root_; }

  void apply(ShellPlaceholderState state) override;
  void setVisible(bool visible) override;
  void setOnTryAgain(std::function<void()> onTryAgain) override;

  // The button's action.
  void tryAgain();

private:
  GtkWidget *root_;
  GtkWidget *label_;
  GtkWidget *button_;
  std::function<void()> onTryAgain_;
};

} // namespace qm
