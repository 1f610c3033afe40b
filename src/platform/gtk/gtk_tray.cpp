// The tray icon and its menu. With a tray host on the session bus (a StatusNotifierWatcher) the
// icon is an indicator of libayatana-appindicator3, which takes its picture as a file: the raw
// pixels are written as PNG files into a private folder of ours. Without one it is a GtkStatusIcon,
// which takes the pixels directly and reports clicks.

#include "platform/gtk/gtk_native.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <libayatana-appindicator/app-indicator.h>
#include <mutex>
#include <string_view>

namespace pelmora::platform::gtk {

// GtkStatusIcon is deprecated in GTK 3 but is the only tray icon GTK has without a tray host.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

constexpr const char* STATUS_NOTIFIER_WATCHER = "org.kde.StatusNotifierWatcher";
// Shown by an indicator built without a picture of its own.
constexpr const char* GENERIC_ICON = "application-x-executable";

GdkPixbuf* pixbuf_from(const Icon& icon) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                     static_cast<int>(icon.height));
  if (pixbuf == nullptr) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const std::size_t row = std::size_t{icon.width} * 4;
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    std::memcpy(pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                icon.rgba.data() + y * row, row);
  }
  return pixbuf;
}

Status check_icon(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.width > 1024 || icon.height > 1024 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return fail(ErrorKind::InvalidInput, "a tray icon needs width × height × 4 bytes of pixels");
  }
  return {};
}

Result<std::filesystem::path> write_icon(GtkShell::Native& native, const Icon& icon) {
  if (!native.icon_folder) {
    auto base = runtime_folder();
    if (!base) return std::unexpected(base.error().prefixed("tray icon: "));
    std::string pattern = (*base / "pelmora-tray-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail_errno("cannot make the tray icon folder");
    native.icon_folder = std::filesystem::path(pattern);
  }
  GdkPixbuf* pixbuf = pixbuf_from(icon);
  if (pixbuf == nullptr) return fail(ErrorKind::Other, "cannot hold the tray icon's pixels");
  // A new name for every picture: tray hosts keep pictures by name.
  std::filesystem::path file =
      *native.icon_folder / ("tray-" + std::to_string(++native.icon_serial) + ".png");
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return fail(ErrorKind::Other, "cannot write the tray icon: " + message);
  }
  return file;
}

MouseButton button_of(guint button) {
  if (button == 2) return MouseButton::Middle;
  if (button == 3) return MouseButton::Right;
  return MouseButton::Left;
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemRec*>(data);
  GtkShell::Native* native = item->native;
  const ItemId key = item->key;
  native->guard_call([&] {
    std::string tray = item->tray;
    if (BackendPort* port = native->port.load()) port->menu_event(tray, key);
  });
}

void on_menu_deactivate(GtkMenuShell*, gpointer data) {
  auto* tray = static_cast<TrayRec*>(data);
  if (tray->menu_loop != nullptr) g_main_loop_quit(tray->menu_loop);
}

// The status icon's tooltip would stay up over the menu that opens under the pointer, on its
// first items: it is off while the menu is shown, however the menu was opened.
void on_menu_shown(GtkWidget*, gpointer data) {
  auto* tray = static_cast<TrayRec*>(data);
  if (tray->status_icon != nullptr) gtk_status_icon_set_has_tooltip(tray->status_icon, FALSE);
}

void on_menu_hidden(GtkWidget*, gpointer data) {
  auto* tray = static_cast<TrayRec*>(data);
  if (tray->status_icon != nullptr) gtk_status_icon_set_has_tooltip(tray->status_icon, TRUE);
}

void report_click(TrayRec& tray, const TrayIconEvent& event) {
  GtkShell::Native* native = tray.native;
  std::string id = tray.id;
  if (BackendPort* port = native->port.load()) port->tray_icon_event(id, event);
}

gboolean on_status_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<TrayRec*>(data);
  GtkShell::Native* native = tray->native;
  std::string id = tray->id;
  native->guard_call([&] {
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_2BUTTON_PRESS) return;
    TrayIconEvent click{.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                                                 : TrayIconEvent::Kind::Click,
                        .button = button_of(event->button),
                        .state = ButtonState::Pressed};
    bool menu = event->type == GDK_BUTTON_PRESS && event->button == 3;
    report_click(*tray, click);
    // The handler may have gone with its tray; look again before touching it.
    auto it = native->trays.find(id);
    if (menu && it != native->trays.end()) {
      (void)native->popup_menu(*it->second, reinterpret_cast<GdkEvent*>(event));
    }
  });
  return FALSE;
}

gboolean on_status_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<TrayRec*>(data);
  GtkShell::Native* native = tray->native;
  std::string id = tray->id;
  native->guard_call([&] {
    bool menu = event->button == 1 && tray->menu_on_left_click;
    report_click(*tray, TrayIconEvent{.kind = TrayIconEvent::Kind::Click,
                                      .button = button_of(event->button),
                                      .state = ButtonState::Released});
    auto it = native->trays.find(id);
    if (menu && it != native->trays.end()) {
      (void)native->popup_menu(*it->second, reinterpret_cast<GdkEvent*>(event));
    }
  });
  return FALSE;
}

// The tray's own status icon, connected to its handlers and shown: from the pixels when given,
// else from the indicator's picture file, else the generic picture.
void show_status_icon(TrayRec& tray, const Icon* icon) {
  if (tray.status_icon != nullptr) return;
  if (icon != nullptr) {
    GdkPixbuf* pixbuf = pixbuf_from(*icon);
    tray.status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  } else if (tray.icon_file) {
    tray.status_icon = gtk_status_icon_new_from_file(tray.icon_file->c_str());
  } else {
    tray.status_icon = gtk_status_icon_new_from_icon_name(GENERIC_ICON);
  }
  gtk_status_icon_set_tooltip_text(tray.status_icon, tray.tooltip.c_str());
  g_signal_connect(tray.status_icon, "button-press-event", G_CALLBACK(on_status_press), &tray);
  g_signal_connect(tray.status_icon, "button-release-event", G_CALLBACK(on_status_release), &tray);
  gtk_status_icon_set_visible(tray.status_icon, TRUE);
  tray.kind = TrayKind::StatusIcon;
}

void drop_status_icon(TrayRec& tray) {
  if (tray.status_icon == nullptr) return;
  g_signal_handlers_disconnect_by_data(tray.status_icon, &tray);
  gtk_status_icon_set_visible(tray.status_icon, FALSE);
  g_object_unref(tray.status_icon);
  tray.status_icon = nullptr;
}

// The key of the tray record on its indicator.
constexpr const char* TRAY_KEY = "pelmora-tray";

TrayRec* tray_of(AppIndicator* indicator) {
  return static_cast<TrayRec*>(g_object_get_data(G_OBJECT(indicator), TRAY_KEY));
}

// An indicator whose stand-in, when the host goes away or refuses it (which may happen well after
// the start), is our own status icon with its menu and click handlers rather than the library's.
struct PelmoraIndicator {
  AppIndicator parent_instance;
  gboolean disposed;
};
struct PelmoraIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(PelmoraIndicator, pelmora_indicator, APP_INDICATOR_TYPE)

void pelmora_indicator_init(PelmoraIndicator*) {}

// The library's dispose releases its menu server and bus objects without forgetting them, and the
// last reference runs dispose again: an indicator disposed early (drop_indicator) would release
// them twice, freeing the menu server under its own pending bus call. Disposed once, it stays so.
void pelmora_indicator_dispose(GObject* object) {
  auto* self = reinterpret_cast<PelmoraIndicator*>(object);
  if (self->disposed != FALSE) return;
  self->disposed = TRUE;
  G_OBJECT_CLASS(pelmora_indicator_parent_class)->dispose(object);
}

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
  if (TrayRec* tray = tray_of(indicator)) {
    tray->native->guard_call([&] { show_status_icon(*tray, nullptr); });
  }
  return nullptr; // the library keeps no icon of its own
}

void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon*) {
  if (TrayRec* tray = tray_of(indicator)) {
    drop_status_icon(*tray);
    tray->kind = TrayKind::Indicator;
  }
}

void pelmora_indicator_class_init(PelmoraIndicatorClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = pelmora_indicator_dispose;
  AppIndicatorClass* indicator = APP_INDICATOR_CLASS(klass);
  indicator->fallback = indicator_fallback;
  indicator->unfallback = indicator_unfallback;
}

// The host took the indicator after all (a host that came late, or came back).
void on_indicator_connection(AppIndicator* indicator, gboolean connected, gpointer) {
  if (connected != FALSE) indicator_unfallback(indicator, nullptr);
}

void drop_indicator(TrayRec& tray) {
  if (tray.indicator == nullptr) return;
  g_signal_handlers_disconnect_by_func(
      tray.indicator, reinterpret_cast<gpointer>(on_indicator_connection), nullptr);
  g_object_set_data(G_OBJECT(tray.indicator), TRAY_KEY, nullptr);
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
  // The library's pending bus calls may still hold the indicator: disposed now, it takes its
  // objects off the bus, so that an indicator made again under the same id can put its own there.
  g_object_run_dispose(G_OBJECT(tray.indicator));
  g_object_unref(tray.indicator);
  tray.indicator = nullptr;
}

// Indicators have no tooltip. Hosts show the title in its place, and some the icon's description
// as a second line under it (xfce4-panel 4.18): both carry the tooltip, so neither goes stale.
void describe_indicator(TrayRec& tray) {
  app_indicator_set_title(tray.indicator, tray.tooltip.c_str());
  // Copied first: the indicator may free its own name text while it takes the new one.
  const char* named = app_indicator_get_icon(tray.indicator);
  const std::string picture = named != nullptr ? named : GENERIC_ICON;
  app_indicator_set_icon_full(tray.indicator, picture.c_str(), tray.tooltip.c_str());
}

// The indicator library's own race (see check_registration) shows as this assertion, raised
// inside the library as it asks the tray host on a bus connection it does not have yet. The
// indicator is made again then; the assertion tells nothing more and is not passed on. Every other
// message goes on as GLib would send it.
constexpr std::string_view LIBRARY_RACE =
    "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";

void pass_on_all_but_the_library_race(const gchar* domain, GLogLevelFlags level,
                                      const gchar* message, gpointer data) {
  if (message != nullptr && LIBRARY_RACE == message) return;
  g_log_default_handler(domain, level, message, data);
}

// The indicator for the tray's picture file (or the generic picture), title and menu, shown.
void build_indicator(TrayRec& tray) {
  static std::once_flag quieted;
  std::call_once(quieted, [] {
    g_log_set_handler("GLib-GIO",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL |
                                                  G_LOG_FLAG_RECURSION),
                      pass_on_all_but_the_library_race, nullptr);
  });
  // The indicator names its picture; the host finds it in the indicator's theme path.
  const std::string picture = tray.icon_file ? tray.icon_file->stem().string() : GENERIC_ICON;
  tray.indicator =
      APP_INDICATOR(g_object_new(pelmora_indicator_get_type(), "id", tray.id.c_str(), "category",
                                 "ApplicationStatus", "icon-name", picture.c_str(), nullptr));
  g_object_set_data(G_OBJECT(tray.indicator), TRAY_KEY, &tray);
  g_signal_connect(tray.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(on_indicator_connection), nullptr);
  if (tray.icon_file)
    app_indicator_set_icon_theme_path(tray.indicator, tray.icon_file->parent_path().c_str());
  describe_indicator(tray);
  app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// The indicator library looks for the host and connects to the bus at the same time; when the host
// is found first (a busy machine), the library asks it on no connection and never registers. An
// indicator neither registered nor replaced by our status icon this long after it was made is
// made again, a few times at most.
constexpr guint REGISTRATION_CHECK_SECONDS = 3;
constexpr int MOST_REBUILDS = 3;

gboolean check_registration(gpointer data) {
  auto* tray = static_cast<TrayRec*>(data);
  gboolean connected = FALSE;
  if (tray->indicator != nullptr) g_object_get(tray->indicator, "connected", &connected, nullptr);
  if (connected != FALSE || tray->status_icon != nullptr || tray->rebuilds >= MOST_REBUILDS) {
    tray->registration_check = 0;
    return G_SOURCE_REMOVE;
  }
  ++tray->rebuilds;
  tray->native->guard_call([&] {
    drop_indicator(*tray);
    build_indicator(*tray);
  });
  return G_SOURCE_CONTINUE;
}

ItemRec* item_of_widget(const GtkShell::Native& native, GtkWidget* widget) {
  for (const auto& [key, item] : native.items) {
    if (item->widget == widget) return item.get();
  }
  return nullptr;
}

} // namespace

GDBusConnection* tray_host_bus() {
  // Without a bus address GLib would start a session bus of its own for the display; no bus here
  // means no tray host.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", STATUS_NOTIFIER_WATCHER), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      1000, nullptr, &error);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  } else if (error != nullptr) {
    g_error_free(error);
  }
  if (owned == FALSE) {
    g_object_unref(bus);
    return nullptr;
  }
  return bus;
}

Status GtkShell::Native::create_tray(const TraySpec& spec) {
  if (!opened) return fail(ErrorKind::NotConnected, "the display is not open");
  if (trays.contains(spec.id)) {
    return fail(ErrorKind::AlreadyExists, "a tray icon \"" + spec.id + "\" exists already");
  }
  if (spec.icon) {
    if (auto ok = check_icon(*spec.icon); !ok) return ok;
  }
  std::vector<ItemRec*> entries;
  for (const auto& entry : spec.menu) {
    if (!entry) {
      entries.push_back(nullptr);
      continue;
    }
    auto it = items.find(*entry);
    if (it == items.end()) return fail(ErrorKind::NotFound, "no such menu item");
    if (gtk_widget_get_parent(it->second->widget) != nullptr ||
        std::find(entries.begin(), entries.end(), it->second.get()) != entries.end()) {
      return fail(ErrorKind::InvalidInput,
                  "menu item \"" + it->second->id + "\" is in another menu already");
    }
    entries.push_back(it->second.get());
  }

  auto tray = std::make_unique<TrayRec>();
  tray->native = this;
  tray->id = spec.id;
  tray->tooltip = spec.tooltip;
  tray->menu_on_left_click = spec.menu_on_left_click;
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (ItemRec* item : entries) {
    GtkWidget* widget = item != nullptr ? item->widget : gtk_separator_menu_item_new();
    if (item != nullptr) item->tray = spec.id;
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
  }
  g_signal_connect(tray->menu, "deactivate", G_CALLBACK(on_menu_deactivate), tray.get());
  g_signal_connect(tray->menu, "show", G_CALLBACK(on_menu_shown), tray.get());
  g_signal_connect(tray->menu, "hide", G_CALLBACK(on_menu_hidden), tray.get());

  if (GDBusConnection* bus = tray_host_bus()) {
    tray->kind = TrayKind::Indicator;
    tray->bus = bus;
    if (spec.icon) {
      auto file = write_icon(*this, *spec.icon);
      if (!file) {
        g_object_unref(tray->menu);
        g_object_unref(tray->bus);
        return std::unexpected(file.error());
      }
      tray->icon_file = *file;
    }
    build_indicator(*tray);
    tray->registration_check =
        g_timeout_add_seconds(REGISTRATION_CHECK_SECONDS, check_registration, tray.get());
  } else {
    show_status_icon(*tray, spec.icon ? &*spec.icon : nullptr);
  }
  trays.emplace(spec.id, std::move(tray));
  return {};
}

Status GtkShell::Native::popup_menu(TrayRec& tray, GdkEvent* trigger) {
  if (trigger != nullptr) {
    gtk_menu_popup_at_pointer(GTK_MENU(tray.menu), trigger);
  } else {
    // Asked for without a click (show_tray_menu): gtk_menu_popup_at_pointer of GTK 3.24 fails
    // without a triggering event, while the deprecated call places the menu at the pointer. Use
    // the newer call alone once the menu is only ever opened from a click.
    gtk_menu_popup(GTK_MENU(tray.menu), nullptr, nullptr, nullptr, nullptr, 0,
                   gtk_get_current_event_time());
  }
  if (!gtk_widget_get_visible(tray.menu)) {
    return fail(ErrorKind::Other, "the tray menu could not be shown");
  }
  return {};
}

void GtkShell::Native::destroy_trays() {
  for (auto& [id, tray] : trays) {
    if (tray->menu_loop != nullptr) g_main_loop_quit(tray->menu_loop);
    g_signal_handlers_disconnect_by_data(tray->menu, tray.get());
    if (tray->registration_check != 0) g_source_remove(tray->registration_check);
    drop_indicator(*tray);
    if (tray->bus != nullptr) g_object_unref(tray->bus);
    drop_status_icon(*tray);
    // The items leave the menu first: they are ours and outlive it.
    GList* children = gtk_container_get_children(GTK_CONTAINER(tray->menu));
    for (GList* child = children; child != nullptr; child = child->next) {
      gtk_container_remove(GTK_CONTAINER(tray->menu), GTK_WIDGET(child->data));
    }
    g_list_free(children);
    gtk_widget_destroy(tray->menu);
    g_object_unref(tray->menu);
  }
  trays.clear();
}

// ---------------------------------------------------------------------------------------------
// GtkShell: items and trays

Status GtkShell::create_menu_item(ItemId key, const std::string& id, const std::string& text,
                                  bool enabled) {
  if (!native_->opened) return fail(ErrorKind::NotConnected, "the display is not open");
  auto item = std::make_unique<ItemRec>();
  item->native = native_.get();
  item->key = key;
  item->id = id;
  // A plain label: no mnemonic, no accelerator.
  item->widget = gtk_menu_item_new_with_label(text.c_str());
  g_object_ref_sink(item->widget);
  gtk_widget_set_sensitive(item->widget, enabled ? TRUE : FALSE);
  g_signal_connect(item->widget, "activate", G_CALLBACK(on_item_activate), item.get());
  native_->items[key] = std::move(item);
  return {};
}

Status GtkShell::set_item_text(ItemId key, const std::string& text) {
  auto it = native_->items.find(key);
  if (it == native_->items.end()) return fail(ErrorKind::NotFound, "no such menu item");
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second->widget), text.c_str());
  return {};
}

Status GtkShell::set_item_enabled(ItemId key, bool enabled) {
  auto it = native_->items.find(key);
  if (it == native_->items.end()) return fail(ErrorKind::NotFound, "no such menu item");
  gtk_widget_set_sensitive(it->second->widget, enabled ? TRUE : FALSE);
  return {};
}

Status GtkShell::create_tray(const TraySpec& spec) {
  return native_->create_tray(spec);
}

Status GtkShell::set_tray_tooltip(const std::string& id, const std::string& text) {
  auto it = native_->trays.find(id);
  if (it == native_->trays.end()) return fail(ErrorKind::NotFound, "no such tray icon");
  TrayRec& tray = *it->second;
  tray.tooltip = text;
  if (tray.status_icon != nullptr) {
    gtk_status_icon_set_tooltip_text(tray.status_icon, text.c_str());
    // Setting the text turns the tooltip on again; it stays off while the menu is up.
    if (gtk_widget_get_visible(tray.menu)) gtk_status_icon_set_has_tooltip(tray.status_icon, FALSE);
  }
  if (tray.indicator != nullptr) describe_indicator(tray);
  return {};
}

Status GtkShell::show_tray_menu(const std::string& id) {
  auto it = native_->trays.find(id);
  if (it == native_->trays.end()) return fail(ErrorKind::NotFound, "no such tray icon");
  TrayRec& tray = *it->second;
  if (tray.menu_loop != nullptr) return fail(ErrorKind::AlreadyExists, "the tray menu is open");
  if (auto shown = native_->popup_menu(tray, nullptr); !shown) return shown;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  tray.menu_loop = loop;
  native_->loops.push_back(loop);
  g_main_loop_run(loop); // ends when the menu closes, or with the application's loop
  native_->loops.pop_back();
  // The tray may have gone while its menu was open.
  auto again = native_->trays.find(id);
  if (again != native_->trays.end()) {
    again->second->menu_loop = nullptr;
    if (gtk_widget_get_visible(again->second->menu)) {
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(again->second->menu));
    }
  }
  g_main_loop_unref(loop);
  return {};
}

std::vector<TrayLine> GtkShell::tray_menu(const std::string& id) const {
  std::vector<TrayLine> lines;
  auto it = native_->trays.find(id);
  if (it == native_->trays.end()) return lines;
  GList* children = gtk_container_get_children(GTK_CONTAINER(it->second->menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    auto* widget = GTK_WIDGET(child->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      lines.push_back(TrayLine{.separator = true});
      continue;
    }
    ItemRec* item = item_of_widget(*native_, widget);
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    lines.push_back(TrayLine{.separator = false,
                             .id = item != nullptr ? item->id : "",
                             .text = label != nullptr ? label : "",
                             .enabled = gtk_widget_get_sensitive(widget) != FALSE});
  }
  g_list_free(children);
  return lines;
}

std::optional<TrayKind> GtkShell::tray_kind(const std::string& id) const {
  auto it = native_->trays.find(id);
  if (it == native_->trays.end()) return std::nullopt;
  return it->second->kind;
}

std::optional<std::filesystem::path> GtkShell::tray_icon_file(const std::string& id) const {
  auto it = native_->trays.find(id);
  if (it == native_->trays.end()) return std::nullopt;
  return it->second->icon_file;
}

std::optional<std::string> GtkShell::tray_tooltip(const std::string& id) const {
  auto it = native_->trays.find(id);
  if (it == native_->trays.end()) return std::nullopt;
  return it->second->tooltip;
}

std::optional<bool> GtkShell::tray_tooltip_shown(const std::string& id) const {
  auto it = native_->trays.find(id);
  if (it == native_->trays.end() || it->second->status_icon == nullptr) return std::nullopt;
  return gtk_status_icon_get_has_tooltip(it->second->status_icon) != FALSE;
}

bool GtkShell::tray_menu_open(const std::string& id) const {
  auto it = native_->trays.find(id);
  return it != native_->trays.end() && it->second->menu_loop != nullptr;
}

bool GtkShell::activate_menu_item(const std::string& tray, const std::string& item_id) {
  for (const auto& [key, item] : native_->items) {
    if (item->id != item_id || item->tray != tray) continue;
    GtkWidget* menu = gtk_widget_get_parent(item->widget);
    if (menu != nullptr && gtk_widget_get_visible(menu)) {
      // As a click in the open menu: the menu closes, then the item fires.
      gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), item->widget, TRUE);
    } else {
      gtk_menu_item_activate(GTK_MENU_ITEM(item->widget));
    }
    return true;
  }
  return false;
}

bool GtkShell::click_tray_icon(const std::string& id, unsigned button, bool double_click) {
  auto it = native_->trays.find(id);
  if (it == native_->trays.end() || it->second->status_icon == nullptr) return false;
  GtkStatusIcon* icon = it->second->status_icon;
  auto emit = [&](GdkEventType type, const char* signal) {
    GdkEvent* event = gdk_event_new(type);
    event->button.button = button;
    event->button.time = GDK_CURRENT_TIME;
    gboolean handled = FALSE;
    g_signal_emit_by_name(icon, signal, event, &handled);
    gdk_event_free(event);
  };
  emit(GDK_BUTTON_PRESS, "button-press-event");
  emit(GDK_BUTTON_RELEASE, "button-release-event");
  if (double_click) {
    emit(GDK_BUTTON_PRESS, "button-press-event");
    emit(GDK_2BUTTON_PRESS, "button-press-event");
    emit(GDK_BUTTON_RELEASE, "button-release-event");
  }
  return true;
}

G_GNUC_END_IGNORE_DEPRECATIONS

} // namespace pelmora::platform::gtk
