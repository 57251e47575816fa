#pragma once

#include "app/status/StatusMenu.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace qm {

// The status item on a Linux desktop: a StatusNotifier item (Ayatana
// AppIndicator) whose menu is exported over D-Bus. It renders the
// StatusMenu model and re-renders on every change; a chosen line hands its
// action over; the text beside the icon (the warning mark, or the dot that
// stands in for a missing icon) goes out as the indicator's label. Desktops
// without a tray host are told apart through the StatusNotifier watcher's
// name, so the app can show its window instead of leaving the user with
// nothing on screen. Main thread only.
class AppIndicatorStatusItem {
public:
  struct Setup {
    std::shared_ptr<StatusMenu> menu;
    std::function<void(MenuAction)> chosen;
    // Where the "statusbar-<word>" icons are; a missing icon shows "●".
    std::string iconFolder;
    // No tray host is there (at start, or it went away).
    std::function<void()> noTrayHost;
  };

  static constexpr const char *kIndicatorId = "com.corvanta.QuillmarchMac";
  static constexpr const char *kWatcherName = "org.kde.StatusNotifierWatcher";

  explicit AppIndicatorStatusItem(Setup setup);
  ~AppIndicatorStatusItem();
  AppIndicatorStatusItem(const AppIndicatorStatusItem &) = delete;
  AppIndicatorStatusItem &operator=(const AppIndicatorStatusItem &) = delete;

  void render();

  // For the C trampolines.
  void itemActivated(std::size_t index);
  void trayHostVanished();

private:
  void renderStatus();

  Setup setup_;
  AppIndicator *indicator_ = nullptr;
  GtkWidget *gtkMenu_ = nullptr;
  std::vector<GtkWidget *> items_;
  unsigned watchId_ = 0;
  std::string shownIcon_;
  bool shownIconFound_ = false;
  std::optional<std::string> shownTitle_;
};

} // namespace qm
