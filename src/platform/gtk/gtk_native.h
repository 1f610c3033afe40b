#pragma once
// The GTK side of GtkShell, shared by the files that implement gtk_shell.h and included by no
// other. Everything here runs on the main thread unless a member says otherwise.
//
//   gtk_shell_core.cpp     the build, the wake source and the loop, the layers, exit and restart
//   gtk_shell_windows.cpp  windows and their web views: the signals, the painted show, the states
//   gtk_shell_pages.cpp    the page bridge: the app-origin scheme, the page API's messages both
//                          ways, scripts run in a page
//   gtk_tray.cpp           menu items and trays

#include "platform/alert.h"
#include "platform/gtk/gtk_alert.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/polkit_owner_auth.h"
#include "platform/gtk/single_instance.h"
#include "platform/owner_auth.h"
#include "platform/presence.h"
#include "platform/privileged_install.h"
#include "platform/system_browser.h"

#include <exception>
#include <gtk/gtk.h>
#include <thread>
#include <webkit2/webkit2.h>

typedef struct _AppIndicator AppIndicator;

namespace pelmora::platform::gtk {

// A request for a window this backend does not have (any more).
inline Error no_window(WindowId id) {
  return Error(ErrorKind::NotFound, "no native window " + std::to_string(id));
}

// The recorded presence, with the display flush done for real: window changes made on the main
// thread are sent to the display server before that thread goes on, even when it then blocks (as
// it does while the sidecar stops at quit).
class GtkPresence final : public RecordedPresence {
public:
  void flush_display() override;
};

struct WindowRec {
  GtkShell::Native* native = nullptr;
  WindowId id = 0;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkCssProvider* css = nullptr;
  std::string committed; // the document's address once its load committed
  bool iconified = false;
  std::size_t navigation_requests = 0; // top-frame rule decisions asked so far
  // A show waiting for the page's next frame (GtkShell::set_visible): the page's wait, its time
  // limit, and whether the window takes the focus once it is on the screen.
  GCancellable* frame_wait = nullptr;
  guint frame_limit = 0;
  bool present_when_shown = false;
};

struct ItemRec {
  GtkShell::Native* native = nullptr;
  ItemId key = 0;
  std::string id;
  GtkWidget* widget = nullptr; // our own reference
  std::string tray;            // the tray whose menu holds it, once it is in one
};

struct TrayRec {
  GtkShell::Native* native = nullptr;
  std::string id;
  TrayKind kind = TrayKind::StatusIcon;
  GtkWidget* menu = nullptr; // our own reference
  AppIndicator* indicator = nullptr;
  // The session bus the indicator registers on, held for the indicator's life: dropped, the
  // library would have to connect afresh, and under load the icon might never appear.
  GDBusConnection* bus = nullptr;
  GtkStatusIcon* status_icon = nullptr; // without a tray host, or while the indicator has none
  guint registration_check = 0;         // the source that looks whether the host took it
  int rebuilds = 0;
  std::string tooltip;
  std::optional<std::filesystem::path> icon_file;
  bool menu_on_left_click = true;
  GMainLoop* menu_loop = nullptr; // while show_tray_menu waits
};

struct GtkShell::Native {
  explicit Native(GtkShell& owner) : shell(owner) {}
  ~Native();

  GtkShell& shell;
  std::atomic<BackendPort*> port{nullptr};
  std::weak_ptr<App> app;
  std::thread::id main_thread;
  bool opened = false;
  GSource* wake_source = nullptr;
  WebKitWebContext* context = nullptr;
  bool page_api = false;

  std::vector<GMainLoop*> loops; // run_loop's and nested ones, innermost last
  bool stop_requested = false;

  std::map<WindowId, std::unique_ptr<WindowRec>> windows;
  std::map<ItemId, std::unique_ptr<ItemRec>> items;
  std::map<std::string, std::unique_ptr<TrayRec>, std::less<>> trays;
  std::optional<std::filesystem::path> icon_folder;
  unsigned icon_serial = 0;

  // Any thread: the guard is released before the process ends or re-executes.
  std::mutex guard_mutex;
  std::unique_ptr<InstanceGuard> guard;

  GtkPresence presence;
  PolkitOwnerAuth owner_auth;
  XdgOpenBrowser browser;
  GtkAlert alert;
  PkexecPrivilegedInstall privileged_install;

  // Hands an exception of the backend's own code to the core (nothing unwinds into GLib).
  void failed(std::exception_ptr error) noexcept;
  template <class F> void guard_call(F&& fn) noexcept {
    try {
      std::forward<F>(fn)();
    } catch (...) {
      failed(std::current_exception());
    }
  }

  // The display, the wake source and the process (gtk_shell_core.cpp).
  Status open_display();
  void destroy_all();
  void release_process() noexcept;

  // Windows (gtk_shell_windows.cpp).
  WindowRec* window(WindowId id) const;
  // A hidden window's show: its view is mapped at the window's size off the screen, and the window
  // reaches the screen once the page has drawn a frame there (or after a time limit).
  void show_painted(WindowRec& rec);
  void finish_show(WindowRec& rec);
  void cancel_show(WindowRec& rec);
  void destroy_window(WindowId id);

  // The page bridge (gtk_shell_pages.cpp).
  void make_context();
  void send_to_page(WindowId id, const nlohmann::ordered_json& message);
  void page_message(WindowId id, const std::string& text);

  // Trays (gtk_tray.cpp).
  Status create_tray(const TraySpec& spec);
  Status popup_menu(TrayRec& tray, GdkEvent* trigger);
  void destroy_trays();
};

// The tray host check: an indicator needs a StatusNotifierWatcher on the session bus. Gives the
// session bus (a reference for the caller) when the watcher is there, else none.
GDBusConnection* tray_host_bus();

} // namespace pelmora::platform::gtk
