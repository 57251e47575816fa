#pragma once

#include "app/bridge/WebViewBridge.h"

#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _GAppInfo GAppInfo;

namespace qm {

// The application picker over the desktop's installed applications (their
// desktop entries): a modal list on the app's window. An app is named by its
// desktop-file id, the identity the daemon's app rules use.
namespace DesktopAppPicker {

// Shows the list; `done` runs once on the main loop with the choice, or
// none when the user cancels.
void show(GtkWindow *parent, std::function<void(std::optional<PickedApp>)> done);

// The desktop-file id without ".desktop"; a Snap's "name_name" is "name".
std::string appIdentity(const std::string &desktopFileId);
// The app's name, identity and a 64 px PNG icon (none when too large).
std::optional<PickedApp> describe(GAppInfo *app);

} // namespace DesktopAppPicker

} // namespace qm
