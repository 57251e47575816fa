#pragma once

#include "app/shell/AlertView.h"

#include <functional>

typedef struct _GtkWindow GtkWindow;

namespace qm {

// The app's alerts as non-modal GTK message dialogs: shown at once, never
// run in a nested loop, completed from their "response" signal. Message and
// text are set as plain text, so nothing from a failure text is read as
// markup.
class GtkAlertViews : public AlertViewPort {
public:
  // `window` is the main window (null before it exists), used as the
  // dialogs' parent when it is on screen.
  explicit GtkAlertViews(std::function<GtkWindow *()> window = {});

  void activateApp() override;
  std::unique_ptr<AlertView> show(const AlertContent &content,
                                  std::function<void(int response)> responded) override;

private:
  std::function<GtkWindow *()> window_;
};

} // namespace qm
