/*
 * Turns an AlertContent into a GTK dialog and reports the pressed button as a number. show builds
 * the dialog, hands the callback to GTK as signal data and returns a view that destroys the dialog
 * when it is closed or deleted. The response handler only reports; it does not close the dialog,
 * so the caller should hold the view for as long as the alert is to stay up.
 */
#include "app/desktop/GtkAlertViews.h"

#include <gtk/gtk.h>

namespace qm {

namespace {

struct ResponseHandler {
  std::function<void(int)> responded;
};

void onResponse(GtkDialog *, gint responseId, gpointer data) {
  auto *handler = static_cast<ResponseHandler *>(data);
  if (!handler->responded) {
    return;
  }
  // The callback may close the dialog; take it out first so it runs once.
  auto responded = std::move(handler->responded);
  // A moved-from std::function is in an unspecified state, so it is emptied explicitly for the
  // test above to hold on a second response.
  handler->responded = nullptr;
  // Response ids are button indexes, so the second button has id 1 and reports
  // kAlertFirstButtonResponse + 1. GTK's own ids, such as the one for a closed window, are
  // negative and report kAlertAbortResponse.
  responded(responseId >= 0 ? kAlertFirstButtonResponse + responseId : kAlertAbortResponse);
}

void freeHandler(gpointer data, GClosure *) { delete static_cast<ResponseHandler *>(data); }

class GtkAlertView : public AlertView {
public:
  explicit GtkAlertView(GtkWidget *dialog) : dialog_(dialog) {
    // GTK clears dialog_ if the dialog goes away by other means, for instance with its parent. The
    // member's address is registered, so the view must stay where it was built.
    g_object_add_weak_pointer(G_OBJECT(dialog_), reinterpret_cast<gpointer *>(&dialog_));
  }
  ~GtkAlertView() override { close(); }
  void close() override {
    if (dialog_ != nullptr) {
      GtkWidget *dialog = dialog_;
      g_object_remove_weak_pointer(G_OBJECT(dialog_), reinterpret_cast<gpointer *>(&dialog_));
      // Cleared before the destroy, so a second close finds nothing to do.
      dialog_ = nullptr;
      gtk_widget_destroy(dialog);
    }
  }

private:
  GtkWidget *dialog_;
};

} // namespace

GtkAlertViews::GtkAlertViews(std::function<GtkWindow *()> window) : window_(std::move(window)) {}

void GtkAlertViews::activateApp() {
  // Presenting the dialog itself brings the app forward.
}

std::unique_ptr<AlertView> GtkAlertViews::show(const AlertContent &content,
                                               std::function<void(int)> responded) {
  GtkWindow *parent = window_ ? window_() : nullptr;
  if (parent != nullptr && !gtk_widget_get_visible(GTK_WIDGET(parent))) {
    parent = nullptr;
  }
  const GtkMessageType type =
      content.style == AlertContent::Style::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget *dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_NONE, "%s", content.message.c_str());
  if (!content.informativeText.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             content.informativeText.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvanta");
  const std::vector<std::string> buttons =
      content.buttons.empty() ? std::vector<std::string>{"OK"} : content.buttons;
  for (std::size_t index = 0; index < buttons.size(); ++index) {
    GtkWidget *button = gtk_dialog_add_button(GTK_DIALOG(dialog), "", static_cast<gint>(index));
    // A plain label: no mnemonic, no markup.
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    gtk_button_set_label(GTK_BUTTON(button), buttons[index].c_str());
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  g_signal_connect_data(dialog, "response", G_CALLBACK(onResponse),
                        new ResponseHandler{std::move(responded)}, freeHandler,
                        static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
  return std::make_unique<GtkAlertView>(dialog);
}

} // namespace qm
