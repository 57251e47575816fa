/*
 * Builds a GTK menu once from the status menu's lines and publishes it through the indicator
 * library; later changes only update the existing widgets. Widgets and lines are paired by index,
 * so the model has to keep its lines in the same order. Clicks and the loss of the tray host come
 * in through C callbacks and leave through the functions given at setup. The callbacks hold a raw
 * pointer to the object, so the destructor detaches them before it releases anything.
 */
#include "app/desktop/AppIndicatorStatusItem.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <sys/stat.h>

namespace qm {

namespace {

// Belongs to the signal connection, which deletes it through freeItemRef when the handler is
// disconnected or the widget goes.
struct ItemRef {
  AppIndicatorStatusItem *owner;
  std::size_t index;
};

void onItemActivate(GtkMenuItem *, gpointer data) {
  auto *ref = static_cast<ItemRef *>(data);
  ref->owner->itemActivated(ref->index);
}

void freeItemRef(gpointer data, GClosure *) { delete static_cast<ItemRef *>(data); }

void onWatcherVanished(GDBusConnection *, const gchar *, gpointer data) {
  static_cast<AppIndicatorStatusItem *>(data)->trayHostVanished();
}

// Our artwork by absolute path (an icon theme path would send the tray-less
// fallback through the indicator library's faulty search-path walk); empty
// when the file is missing.
std::string iconFile(const std::string &folder, const std::string &name) {
  // The SVG wins over the PNG: folder "/icons" and name "a" try "/icons/a.svg", then
  // "/icons/a.png". An empty folder finds nothing, as the path would otherwise point at the file
  // system root.
  struct stat info {};
  for (const char *extension : {".svg", ".png"}) {
    const std::string path = folder + "/" + name + extension;
    if (!folder.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      return path;
    }
  }
  return {};
}

// A missing icon falls back to a stock one, with the dot beside it.
constexpr const char *kStockIcon = "dialog-information";
// The widest text beside the icon, for hosts that reserve its room.
constexpr const char *kWidestTitle = "⚠";

} // namespace

AppIndicatorStatusItem::AppIndicatorStatusItem(Setup setup) : setup_(std::move(setup)) {
  indicator_ =
      app_indicator_new(kIndicatorId, kStockIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, "Corvanta");
  gtkMenu_ = gtk_menu_new();
  // A new menu starts with a floating reference; this turns it into one owned here, which the
  // destructor gives back.
  g_object_ref_sink(gtkMenu_);
  const auto &lines = setup_.menu->lines();
  for (std::size_t index = 0; index < lines.size(); ++index) {
    GtkWidget *item = lines[index].separator
                          ? gtk_separator_menu_item_new()
                          : gtk_menu_item_new_with_label(lines[index].title.c_str());
    if (!lines[index].separator) {
      g_signal_connect_data(item, "activate", G_CALLBACK(onItemActivate), new ItemRef{this, index},
                            freeItemRef, static_cast<GConnectFlags>(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtkMenu_), item);
    // Kept alive until this item lets go, whatever the toolkit tears down first.
    items_.push_back(GTK_WIDGET(g_object_ref(item)));
  }
  // Runs before the menu is handed over, so its first appearance already has the right labels,
  // visibility and icon.
  render();
  app_indicator_set_menu(indicator_, GTK_MENU(gtkMenu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  setup_.menu->setOnChange([this] { render(); });
  // GLib also calls the vanished handler when the name has no owner at the start, so one callback
  // covers both a missing tray host and one that leaves later.
  watchId_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                              nullptr, onWatcherVanished, this, nullptr);
}

AppIndicatorStatusItem::~AppIndicatorStatusItem() {
  setup_.menu->setOnChange({});
  if (watchId_ != 0) {
    g_bus_unwatch_name(watchId_);
  }
  for (GtkWidget *item : items_) {
    // The items are still alive thanks to the extra reference taken for each, so disconnecting is
    // valid here and no click can reach the object afterwards.
    g_signal_handlers_disconnect_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onItemActivate), nullptr);
    g_object_unref(item);
  }
  g_object_unref(indicator_);
  gtk_widget_destroy(gtkMenu_);
  g_object_unref(gtkMenu_);
}

void AppIndicatorStatusItem::render() {
  const auto &lines = setup_.menu->lines();
  for (std::size_t index = 0; index < lines.size() && index < items_.size(); ++index) {
    const auto &line = lines[index];
    GtkWidget *item = items_[index];
    if (!line.separator) {
      const char *shown = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      // The label is set only when it differs, which spares needless menu updates.
      if (shown == nullptr || line.title != shown) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(item), line.title.c_str());
      }
      gtk_widget_set_sensitive(item, line.enabled());
    }
    gtk_widget_set_visible(item, line.visible);
  }
  renderStatus();
}

void AppIndicatorStatusItem::renderStatus() {
  const auto look = StatusMenu::look(setup_.menu->statusWord());
  // The file is looked up only when the icon name changes, and the result is remembered because
  // the title below depends on it.
  if (look.iconName != shownIcon_) {
    shownIcon_ = look.iconName;
    const std::string file = iconFile(setup_.iconFolder, look.iconName);
    shownIconFound_ = !file.empty();
    app_indicator_set_icon_full(indicator_, shownIconFound_ ? file.c_str() : kStockIcon,
                                look.accessibleLabel.c_str());
  }
  // The label is what a tray host shows beside the icon.
  const std::string title = setup_.menu->statusTitle(shownIconFound_);
  // The stored title starts out unset, which differs from empty, so the first call sends a label
  // even if it is "".
  if (!shownTitle_ || *shownTitle_ != title) {
    shownTitle_ = title;
    app_indicator_set_label(indicator_, title.c_str(), kWidestTitle);
  }
}

void AppIndicatorStatusItem::itemActivated(std::size_t index) {
  const auto &lines = setup_.menu->lines();
  if (index < lines.size() && setup_.chosen) {
    setup_.chosen(lines[index].action);
  }
}

void AppIndicatorStatusItem::trayHostVanished() {
  if (setup_.noTrayHost) {
    setup_.noTrayHost();
  }
}

} // namespace qm
