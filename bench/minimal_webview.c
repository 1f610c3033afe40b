/* The reference for the shell start benchmark: a minimal WebKitGTK program that opens one window
 * per page it is given, each with a web view of its own as WebKitGTK makes them by default, and
 * prints "loaded" on standard output when the first window's first load has finished.
 *
 * Usage: minimal_webview [--hidden] [--size WxH] URL [[--hidden] [--size WxH] URL]...
 *   --hidden  the next window is built but not shown
 *   --size    the next window's size (default 1024x720) */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  static int done = 0;
  if (event == WEBKIT_LOAD_FINISHED && !done) {
    done = 1;
    printf("loaded\n");
    fflush(stdout);
  }
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  int windows = 0, hidden = 0, width = 1024, height = 720;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--hidden") == 0) {
      hidden = 1;
      continue;
    }
    if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      if (sscanf(argv[++i], "%dx%d", &width, &height) != 2) {
        fprintf(stderr, "minimal_webview: a size is WxH\n");
        return 2;
      }
      continue;
    }
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GtkWidget *view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    if (windows == 0) {
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
      g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[i]);
    gtk_widget_show(view);
    if (!hidden) gtk_widget_show(window);
    ++windows;
    hidden = 0;
    width = 1024;
    height = 720;
  }
  if (windows == 0) {
    fprintf(stderr, "usage: minimal_webview [--hidden] [--size WxH] URL...\n");
    return 2;
  }
  gtk_main();
  return 0;
}
