// A stand-in tray host for end-to-end runs: it owns the StatusNotifierWatcher name on the session
// bus given in DBUS_SESSION_BUS_ADDRESS, takes the items that register, and reads and clicks their
// menus over the menu protocol the indicator exports, as a desktop's tray would.
//
// Prints "ready" once the name is owned, then answers one line per command on standard input:
//   menu          the last registered item's menu, as a JSON array of
//                 {"id", "label", "enabled", "visible", "type"} (waits up to 20 s for an item)
//   click LABEL   sends "clicked" to the item with that label: "ok", or "error: ..."
//   tooltip       the last registered item's Title and IconAccessibleDesc (the two lines hosts
//                 show in place of a tooltip), as a JSON array of two strings
// Ends when standard input closes.

#include "support/tray_watcher.h"

#include <gio/gio.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

struct Item {
  std::string service, path;
};

struct Host {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  std::optional<Item> item;
};

void on_watcher_call(GDBusConnection*, const char* sender, const char*, const char*,
                     const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
  auto* host = static_cast<Host*>(data);
  // The newest registration wins: a shell that relaunched itself registers its tray again.
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* named = nullptr;
    g_variant_get(parameters, "(&s)", &named);
    // An item names either its object path (on the caller's connection) or its bus name.
    if (named[0] == '/')
      host->item = Item{sender, named};
    else
      host->item = Item{named, "/StatusNotifierItem"};
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*,
                              const char* property, GError**, gpointer) {
  const std::string_view name(property);
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Turns the loop until an item registered or `seconds` passed.
bool wait_for_item(Host& host, int seconds) {
  const gint64 end = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
  while (!host.item && g_get_monotonic_time() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(20000);
  }
  return host.item.has_value();
}

GVariant* call(Host& host, const char* dest, const char* path, const char* interface,
               const char* method, GVariant* args, const char* reply_type,
               std::string& error_text) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(host.bus, dest, path, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &error);
  if (reply == nullptr) error_text = take_error(error);
  return reply;
}

// A text property of the item ("Menu" is an object path, "Title" a string).
std::optional<std::string> item_property(Host& host, const char* name, const GVariantType* type,
                                         std::string& error_text) {
  GVariant* reply = call(
      host, host.item->service.c_str(), host.item->path.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)", error_text);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  if (g_variant_is_of_type(value, type))
    text = g_variant_get_string(value, nullptr);
  else
    error_text = std::string("the item's ") + name + " has another type";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::optional<std::string> menu_path(Host& host, std::string& error_text) {
  return item_property(host, "Menu", G_VARIANT_TYPE_OBJECT_PATH, error_text);
}

nlohmann::json entry_of(GVariant* node) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  nlohmann::json entry = {
      {"id", id}, {"label", ""}, {"enabled", true}, {"visible", true}, {"type", "standard"}};
  GVariantIter iter;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, properties);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string_view name(key);
    if ((name == "label" || name == "type") && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      entry[std::string(name)] = g_variant_get_string(value, nullptr);
    if ((name == "enabled" || name == "visible") &&
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      entry[std::string(name)] = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return entry;
}

// The top level of the item's menu; an error text in place of it.
std::optional<nlohmann::json> read_menu(Host& host, std::string& error_text) {
  if (!wait_for_item(host, 20)) {
    error_text = "no item registered";
    return std::nullopt;
  }
  const auto path = menu_path(host, error_text);
  if (!path) return std::nullopt;
  const char* const all_properties[] = {nullptr};
  GVariant* reply =
      call(host, host.item->service.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii^as)", 0, 1, all_properties), "(u(ia{sv}av))", error_text);
  if (reply == nullptr) return std::nullopt;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  nlohmann::json entries = nlohmann::json::array();
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* node = g_variant_get_variant(boxed);
    entries.push_back(entry_of(node));
    g_variant_unref(node);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

std::string click(Host& host, const std::string& label) {
  std::string error_text;
  const auto entries = read_menu(host, error_text);
  if (!entries) return "error: " + error_text;
  for (const auto& entry : *entries) {
    if (entry["label"] != label) continue;
    const auto path = menu_path(host, error_text);
    if (!path) return "error: " + error_text;
    GVariant* reply = call(
        host, host.item->service.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entry["id"].get<gint32>(), "clicked", g_variant_new_int32(0), 0u),
        "()", error_text);
    if (reply == nullptr) return "error: " + error_text;
    g_variant_unref(reply);
    return "ok";
  }
  return "error: no item labelled \"" + label + "\"";
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* host = static_cast<Host*>(data);
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(host->loop);
    return FALSE;
  }
  std::string command(line, length);
  g_free(line);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
    command.pop_back();
  if (command == "menu") {
    std::string error_text;
    const auto entries = read_menu(*host, error_text);
    std::cout << (entries ? entries->dump() : "error: " + error_text) << std::endl;
  } else if (command.starts_with("click ")) {
    std::cout << click(*host, command.substr(6)) << std::endl;
  } else if (command == "tooltip") {
    std::string error_text;
    nlohmann::json lines = nlohmann::json::array();
    if (!wait_for_item(*host, 20)) error_text = "no item registered";
    for (const char* name : {"Title", "IconAccessibleDesc"}) {
      if (!error_text.empty()) break;
      if (auto text = item_property(*host, name, G_VARIANT_TYPE_STRING, error_text))
        lines.push_back(*text);
    }
    std::cout << (error_text.empty() ? lines.dump() : "error: " + error_text) << std::endl;
  } else {
    std::cout << "error: unknown command" << std::endl;
  }
  return TRUE;
}

} // namespace

int main() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') {
    std::cerr << "tray_host: DBUS_SESSION_BUS_ADDRESS is not set\n";
    return 2;
  }
  Host host;
  GError* error = nullptr;
  host.bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (host.bus == nullptr) {
    std::cerr << "tray_host: " << take_error(error) << "\n";
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(pelmora::testing::TRAY_WATCHER_XML, nullptr);
  static const GDBusInterfaceVTable vtable = {on_watcher_call, on_watcher_property, nullptr, {}};
  g_dbus_connection_register_object(host.bus, "/StatusNotifierWatcher", info->interfaces[0],
                                    &vtable, &host, nullptr, nullptr);
  std::string error_text;
  GVariant* owned = call(
      host, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), "(u)", error_text);
  if (owned == nullptr) {
    std::cerr << "tray_host: " << error_text << "\n";
    return 1;
  }
  g_variant_unref(owned);
  std::cout << "ready" << std::endl;

  host.loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_command,
                 &host);
  g_main_loop_run(host.loop);
  g_io_channel_unref(input);
  g_main_loop_unref(host.loop);
  g_dbus_node_info_unref(info);
  g_object_unref(host.bus);
  return 0;
}
