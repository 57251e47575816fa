/*
 * Builds a modal dialog listing the installed applications by display name and hands the chosen
 * one to a callback. show() fills the list and returns without waiting; the answer arrives later
 * in onResponse(), which reads the selected row, turns its app into a PickedApp through describe()
 * and destroys the dialog before calling back. The callback and the list pointer travel in a
 * Pending attached to the dialog, so they live exactly as long as it does.
 */
#include "app/window/DesktopAppPicker.h"

#include "app/bridge/PageEventScripts.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace qm::DesktopAppPicker {

namespace {

constexpr int kIconPixels = 64;
constexpr const char *kAppKey = "qm-app-info";

struct Pending {
  std::function<void(std::optional<PickedApp>)> done;
  // Borrowed: the list belongs to the dialog's widget tree.
  GtkWidget *list = nullptr;
};

// Looks the icon up in the current theme, loads it at 64 px, encodes it as a PNG in memory and
// passes the bytes to pngDataURL(). A null icon, or a failed lookup, load or encoding, gives none.
std::optional<std::string> iconDataURL(GIcon *icon) {
  if (icon == nullptr) {
    return std::nullopt;
  }
  GtkIconInfo *info = gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), icon,
                                                     kIconPixels, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (info == nullptr) {
    return std::nullopt;
  }
  GdkPixbuf *pixbuf = gtk_icon_info_load_icon(info, nullptr);
  g_object_unref(info);
  if (pixbuf == nullptr) {
    return std::nullopt;
  }
  gchar *buffer = nullptr;
  gsize size = 0;
  std::optional<std::string> url;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
    url = PageEventScripts::pngDataURL(std::string_view(buffer, size));
  }
  // Accepts null, so a failed save needs no branch of its own.
  g_free(buffer);
  g_object_unref(pixbuf);
  return url;
}

// Compares by the locale's collation rules, not by byte value, so accented names sort where a
// reader expects them.
gint byName(gconstpointer a, gconstpointer b) {
  return g_utf8_collate(g_app_info_get_display_name(G_APP_INFO(const_cast<gpointer>(a))),
                        g_app_info_get_display_name(G_APP_INFO(const_cast<gpointer>(b))));
}

GtkWidget *row(GAppInfo *app) {
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GIcon *icon = g_app_info_get_icon(app);
  GtkWidget *image =
      icon != nullptr ? gtk_image_new_from_gicon(icon, GTK_ICON_SIZE_DND)
                      : gtk_image_new_from_icon_name("application-x-executable", GTK_ICON_SIZE_DND);
  gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(g_app_info_get_display_name(app)), FALSE, FALSE,
                     0);
  GtkWidget *listRow = gtk_list_box_row_new();
  gtk_container_add(GTK_CONTAINER(listRow), box);
  // The row takes its own reference, since show() releases the list's references once the rows are
  // built. It is dropped when the row is destroyed.
  g_object_set_data_full(G_OBJECT(listRow), kAppKey, g_object_ref(app), g_object_unref);
  return listRow;
}

constexpr const char *kPendingKey = "qm-pending";

void onResponse(GtkDialog *dialog, gint response, gpointer) {
  auto *pending = static_cast<Pending *>(g_object_get_data(G_OBJECT(dialog), kPendingKey));
  // Moved out first, because destroying the dialog deletes `pending` and the callback would go
  // with it.
  auto done = std::move(pending->done);
  std::optional<PickedApp> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Select pressed with no row selected leaves `picked` empty, the same result as cancelling.
    if (GtkListBoxRow *chosen = gtk_list_box_get_selected_row(GTK_LIST_BOX(pending->list))) {
      picked = describe(G_APP_INFO(g_object_get_data(G_OBJECT(chosen), kAppKey)));
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog)); // frees `pending`
  done(std::move(picked));
}

// Activating a row sends the same response as the Select button, so both end in onResponse().
void onRowActivated(GtkListBox *, GtkListBoxRow *, gpointer dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
}

} // namespace

std::string appIdentity(const std::string &desktopFileId) {
  std::string id = desktopFileId;
  if (id.ends_with(".desktop")) {
    id.resize(id.size() - 8);
  }
  // Snaps name their entries "<snap>_<app>"; the snap is the identity.
  if (const auto underscore = id.find('_');
      underscore != std::string::npos && id.substr(underscore + 1) == id.substr(0, underscore)) {
    // Cut only when both halves are equal: "spotify_spotify" becomes "spotify", while
    // "code_code-url" stays whole because "code-url" is not "code".
    id.resize(underscore);
  }
  return id;
}

// A null app gives none, like an app without an id. A missing display name falls back to the
// identity, and a missing icon does not reject the app.
std::optional<PickedApp> describe(GAppInfo *app) {
  const char *id = app != nullptr ? g_app_info_get_id(app) : nullptr;
  if (id == nullptr || *id == '\0') {
    return std::nullopt; // no identity the rules could name
  }
  const char *name = g_app_info_get_display_name(app);
  return PickedApp{appIdentity(id), name != nullptr ? name : appIdentity(id),
                   iconDataURL(g_app_info_get_icon(app))};
}

void show(GtkWindow *parent, std::function<void(std::optional<PickedApp>)> done) {
  GtkWidget *dialog = gtk_dialog_new_with_buttons(
      "Select an Application", parent,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 420, 520);
  GtkWidget *list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_SINGLE);
  GList *apps = g_list_sort(g_app_info_get_all(), byName);
  for (GList *item = apps; item != nullptr; item = item->next) {
    GAppInfo *app = G_APP_INFO(item->data);
    if (g_app_info_should_show(app)) {
      gtk_container_add(GTK_CONTAINER(list), row(app));
    }
  }
  // Frees the list and its references, including those of apps that should not be shown; the rows
  // keep theirs.
  g_list_free_full(apps, g_object_unref);
  GtkWidget *scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(scroller), list);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), scroller, TRUE, TRUE,
                     0);
  auto *pending = new Pending{std::move(done), list};
  g_signal_connect(list, "row-activated", G_CALLBACK(onRowActivated), dialog);
  // Freed with the dialog, also when it goes with its parent unanswered.
  g_object_set_data_full(G_OBJECT(dialog), kPendingKey, pending,
                         [](gpointer data) { delete static_cast<Pending *>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), nullptr);
  gtk_widget_show_all(dialog);
}

} // namespace qm::DesktopAppPicker
