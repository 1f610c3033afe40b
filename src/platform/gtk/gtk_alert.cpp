#include "platform/gtk/gtk_alert.h"

#include <gtk/gtk.h>
#include <string>

namespace pelmora::platform::gtk {

namespace {

struct AlertText {
  std::string title;
  std::string message;
};

gboolean show_now(gpointer data) {
  const auto* text = static_cast<AlertText*>(data);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_OK, "%s", text->message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text->title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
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
  g_idle_add_full(G_PRIORITY_DEFAULT, &show_now, text, &free_text);
  return {};
}

} // namespace pelmora::platform::gtk
