// A tray host's part in a picture of the app's menu: reads the status item's
// menu where the app exports it on the session bus, pops it up as a GTK menu
// on the display, as a panel does on a click, and saves what the X server
// shows of that menu as a PNG.
//
//   quillmarch-menu-host PNG
//
// Exits 0 once the picture is saved; 1 when there is no menu to show or the
// picture could not be taken.

#include "support/ExportedMenu.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

struct Host {
  std::string png;
  GtkWidget *anchor = nullptr;
  GtkWidget *menu = nullptr;
  int status = 1;
  bool saved = false;
};

gboolean savePicture(gpointer data) {
  auto *host = static_cast<Host *>(data);
  GdkWindow *window = gtk_widget_get_window(gtk_widget_get_toplevel(host->menu));
  if (window != nullptr) {
    GdkPixbuf *picture = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                    gdk_window_get_height(window));
    if (picture != nullptr) {
      host->status = gdk_pixbuf_save(picture, host->png.c_str(), "png", nullptr, nullptr) ? 0 : 1;
      g_object_unref(picture);
    }
  }
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Drawn once: the server holds the menu's pixels when the next idle runs.
gboolean afterDraw(GtkWidget *, cairo_t *, gpointer data) {
  auto *host = static_cast<Host *>(data);
  if (!host->saved) {
    host->saved = true;
    g_idle_add(savePicture, host);
  }
  return FALSE;
}

gboolean popUp(GtkWidget *, GdkEvent *, gpointer data) {
  auto *host = static_cast<Host *>(data);
  const GdkRectangle corner{0, 0, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(host->menu), gtk_widget_get_window(host->anchor), &corner,
                         GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return FALSE;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillmarch-menu-host PNG\n");
    return 64;
  }
  gtk_init(&argc, &argv);
  Host host;
  host.png = argv[1];

  qm::testing::ExportedMenu exported;
  host.menu = gtk_menu_new();
  int shown = 0;
  for (const auto &line : exported.lines()) {
    if (!line.visible) {
      continue;
    }
    GtkWidget *item = line.label.empty() ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(line.label.c_str());
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(host.menu), item);
    ++shown;
  }
  if (shown == 0) {
    std::fprintf(stderr, "menu-host: no menu exported\n");
    return 1;
  }
  // The panel the menu drops from.
  host.anchor = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(host.anchor), "Corvanta menu host");
  gtk_window_set_default_size(GTK_WINDOW(host.anchor), 1, 1);
  gtk_window_move(GTK_WINDOW(host.anchor), 40, 20);
  g_signal_connect(host.anchor, "map-event", G_CALLBACK(popUp), &host);
  GtkWidget *toplevel = gtk_widget_get_toplevel(host.menu);
  g_signal_connect_after(toplevel, "draw", G_CALLBACK(afterDraw), &host);
  gtk_widget_show_all(host.anchor);
  // A menu that never shows leaves no picture.
  g_timeout_add_seconds(
      20,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return host.status;
}
