/*
 * Shows a warning dialog with an OK button, either from a one-shot source on the default main
 * context or in place until it is answered.
 */
#include "platform/gtk/gtk_alert.h"

#include <gtk/gtk.h>
#include <string>

namespace pelmora::platform::gtk {

namespace {

struct AlertText {
  std::string title;
  std::string message;
};

GtkWidget* make_dialog(const AlertText& text) {
  // The message is an argument to "%s", so "100% full" is not read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_OK, "%s", text.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

gboolean show_now(gpointer data) {
  GtkWidget* dialog = make_dialog(*static_cast<AlertText*>(data));
  // The signal passes the dialog first, so any response, closing included, destroys it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
  return G_SOURCE_REMOVE;
}

void free_text(gpointer data) {
  delete static_cast<AlertText*>(data);
}

} // namespace

Status GtkAlert::show(std::string_view title, std::string_view message) {
  auto* text = new AlertText{std::string(title), std::string(message)};
  // The source owns text: free_text runs after show_now returns G_SOURCE_REMOVE.
  g_idle_add_full(G_PRIORITY_DEFAULT, &show_now, text, &free_text);
  return {};
}

Status GtkAlert::show_and_wait(std::string_view title, std::string_view message) {
  if (gtk_init_check(nullptr, nullptr) == FALSE)
    return fail(ErrorKind::Other, "no display for an alert");
  GtkWidget* dialog = make_dialog(AlertText{std::string(title), std::string(message)});
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Handles the events still queued after the destroy, since no main loop runs here to take the
  // dialog off the screen.
  while (gtk_events_pending() != FALSE)
    gtk_main_iteration();
  return {};
}

} // namespace pelmora::platform::gtk
