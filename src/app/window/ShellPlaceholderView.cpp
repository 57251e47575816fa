/*
 * Builds a centred column of icon, text and button inside one root widget and switches it between
 * states. The constructor makes the widgets once; afterwards apply() changes only the text and
 * whether the button shows, and setVisible() shows or hides the whole view. A click passes through
 * onTryAgainClicked() to tryAgain(), which runs the stored callback. The view holds a reference on
 * the root alone; label and button live as its descendants.
 */
#include "app/window/ShellPlaceholderView.h"

#include "platform/AppUserFolders.h"

#include <gtk/gtk.h>
#include <string>

namespace qm {

namespace {

constexpr int kIconPixels = 96;
constexpr int kSpacing = 14;

void onTryAgainClicked(GtkButton *, gpointer self) {
  static_cast<ShellPlaceholderView *>(self)->tryAgain();
}

// The app's icon from the icon theme, else a generic one.
GtkWidget *appIcon() {
  // iconName may point into this string, so it must live until the image is made.
  const std::string name(platform::AppUserFolders::kAppIdentifier);
  GtkIconTheme *theme = gtk_icon_theme_get_default();
  const char *iconName = theme != nullptr && gtk_icon_theme_has_icon(theme, name.c_str())
                             ? name.c_str()
                             : "web-browser";
  GtkWidget *image = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
  // A pixel size overrides GTK_ICON_SIZE_DIALOG, so the icon is drawn at 96 px.
  gtk_image_set_pixel_size(GTK_IMAGE(image), kIconPixels);
  gtk_widget_set_size_request(image, kIconPixels, kIconPixels);
  return image;
}

} // namespace

ShellPlaceholderView::ShellPlaceholderView() {
  root_ = gtk_event_box_new();
  // Turns the floating reference into one the view owns, so the root outlives its removal from a
  // container. The destructor gives it back.
  g_object_ref_sink(root_);
  // The theme paints the window background behind widgets of this class.
  gtk_style_context_add_class(gtk_widget_get_style_context(root_), "background");

  GtkWidget *stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
  gtk_widget_set_halign(stack, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(stack, GTK_ALIGN_CENTER);

  label_ = gtk_label_new(nullptr);
  gtk_label_set_justify(GTK_LABEL(label_), GTK_JUSTIFY_CENTER);
  gtk_style_context_add_class(gtk_widget_get_style_context(label_), "dim-label");
  PangoAttrList *attributes = pango_attr_list_new();
  // Pango counts font sizes in units of 1/PANGO_SCALE point, so this is 15 points.
  pango_attr_list_insert(attributes, pango_attr_size_new(15 * PANGO_SCALE));
  gtk_label_set_attributes(GTK_LABEL(label_), attributes);
  pango_attr_list_unref(attributes);

  button_ = gtk_button_new_with_label("Try Again");
  gtk_widget_set_halign(button_, GTK_ALIGN_CENTER);
  g_signal_connect(button_, "clicked", G_CALLBACK(onTryAgainClicked), this);

  gtk_box_pack_start(GTK_BOX(stack), appIcon(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(stack), label_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(stack), button_, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(root_), stack);
  gtk_widget_show_all(root_);
  // Must come after the show_all above. From here on, a show_all on an enclosing window cannot
  // bring back a button that apply() has hidden.
  gtk_widget_set_no_show_all(button_, TRUE);
  apply(ShellPlaceholderState::loading);
}

ShellPlaceholderView::~ShellPlaceholderView() {
  // A container may still hold the root after the unref below, and a later click would then call a
  // destroyed view.
  g_signal_handlers_disconnect_by_data(button_, this);
  g_object_unref(root_);
}

void ShellPlaceholderView::apply(ShellPlaceholderState state) {
  gtk_label_set_text(GTK_LABEL(label_), std::string(placeholderText(state)).c_str());
  gtk_widget_set_visible(button_, placeholderShowsTryAgain(state));
}

void ShellPlaceholderView::setVisible(bool visible) { gtk_widget_set_visible(root_, visible); }

void ShellPlaceholderView::setOnTryAgain(std::function<void()> onTryAgain) {
  onTryAgain_ = std::move(onTryAgain);
}

void ShellPlaceholderView::tryAgain() {
  // Until a callback is set, a click does nothing.
  if (onTryAgain_) {
    onTryAgain_();
  }
}

} // namespace qm
