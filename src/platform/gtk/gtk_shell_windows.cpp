#include "platform/gtk/gtk_native.h"
#include "platform/gtk/page_api_script.h"

#include <cstdio>

namespace pelmora::platform::gtk {

namespace {

constexpr const char* MESSAGE_CHANNEL = "pelmora";

std::string css_colour(const Rgba& c) {
  char text[64];
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.4f)", c.r, c.g, c.b, c.a / 255.0);
  return text;
}

GdkRGBA gdk_colour(const Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// ---- web view and window signals. Each trampoline copies what it needs first: a port call may
// run application code that destroys the window (and its record) before it returns.

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkShell::Native* native = rec->native;
  const WindowId id = rec->id;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE; // responses: WebKit's own handling
  }
  bool allowed = false;
  native->guard_call([&] {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri != nullptr ? uri : "";
    BackendPort* port = native->port.load();
    if (port == nullptr) return;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      port->new_window_requested(id, url);
      return;
    }
    // WebKitGTK 2.50 (4.1 API) does not tell a navigation action of the top frame from one of a
    // subframe, so the window's rule is asked for both: stricter than asked for subframes, which
    // the embedded pages forbid anyway (frame-src 'none'). Ask only for the top frame once WebKit
    // exposes the target frame of a navigation action.
    ++rec->navigation_requests;
    allowed = port->decide_navigation(id, url);
  });
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkShell::Native* native = rec->native;
  const WindowId id = rec->id;
  native->guard_call([&] {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (BackendPort* port = native->port.load()) port->new_window_requested(id, uri ? uri : "");
  });
  return nullptr; // never a new window
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkShell::Native* native = rec->native;
  const WindowId id = rec->id;
  native->guard_call([&] {
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri != nullptr ? uri : "";
    BackendPort* port = native->port.load();
    if (port == nullptr) return;
    switch (event) {
    case WEBKIT_LOAD_STARTED:
      port->page_load(id, url, PageLoad::Started);
      break;
    case WEBKIT_LOAD_COMMITTED:
      rec->committed = url;
      break;
    case WEBKIT_LOAD_FINISHED:
      port->page_load(id, url, PageLoad::Finished);
      break;
    default:
      break;
    }
  });
}

void on_title(GObject* object, GParamSpec*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkShell::Native* native = rec->native;
  const WindowId id = rec->id;
  native->guard_call([&] {
    // An empty title is a title: a page that clears its own must not keep the one before. Only
    // "none received yet" (NULL) is not reported.
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
    if (title == nullptr) return;
    if (BackendPort* port = native->port.load()) port->title_changed(id, title);
  });
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkShell::Native* native = rec->native;
  const WindowId id = rec->id;
  native->guard_call([&] {
    rec->committed.clear();
    if (BackendPort* port = native->port.load()) port->web_content_terminated(id);
  });
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkShell::Native* native = rec->native;
  const WindowId id = rec->id;
  native->guard_call([&] {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    native->page_message(id, message);
  });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkShell::Native* native = rec->native;
  const WindowId id = rec->id;
  native->guard_call([&] {
    if (BackendPort* port = native->port.load()) port->close_requested(id);
  });
  return TRUE; // the core destroys the window itself unless the close was prevented
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  rec->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

// The window went away without destroy_window (our own handlers are gone before we destroy).
void on_destroyed(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkShell::Native* native = rec->native;
  const WindowId id = rec->id;
  native->guard_call([&] {
    native->destroy_window(id);
    if (BackendPort* port = native->port.load()) port->window_destroyed(id);
  });
}

// ---- a show that waits for the page's frame

// How long a window asked to be shown waits for its page's frame before it is shown all the same.
constexpr guint FRAME_WAIT_LIMIT_MS = 1500;

// Resolves once the page has run a rendering update and the task after it: its frame has been
// drawn and sent to us by then. In a world of its own, out of the page's scripts' reach.
constexpr const char* FRAME_WAIT_SCRIPT =
    "await new Promise(done => requestAnimationFrame(() => setTimeout(done, 0)));";
constexpr const char* FRAME_WAIT_WORLD = "pelmora-frame-wait";

struct FrameWait {
  WindowRec* rec;            // alive while `cancellable` is not cancelled
  GCancellable* cancellable; // our own reference
};

void on_frame_drawn(GObject* object, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FrameWait> wait(static_cast<FrameWait*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object),
                                                                          result, &error);
  if (value != nullptr) g_object_unref(value);
  // A failed wait (a page that went away, a process that ended) shows the window all the same.
  if (error != nullptr) g_error_free(error);
  const bool cancelled = g_cancellable_is_cancelled(wait->cancellable) != FALSE;
  g_object_unref(wait->cancellable);
  if (cancelled) return;
  WindowRec* rec = wait->rec;
  rec->native->guard_call([&] { rec->native->finish_show(*rec); });
}

gboolean on_frame_limit(gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  rec->frame_limit = 0;
  rec->native->guard_call([&] { rec->native->finish_show(*rec); });
  return G_SOURCE_REMOVE;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Native

WindowRec* GtkShell::Native::window(WindowId id) const {
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : it->second.get();
}

// WebKit draws a page only while its view is mapped, and a window mapped before the page's first
// frame at that size has reached us shows an empty frame. The view is mapped first, at the size
// the window will have, inside the still unmapped window: the page draws there, unseen.
void GtkShell::Native::show_painted(WindowRec& rec) {
  if (rec.frame_wait != nullptr) return;
  gtk_widget_realize(rec.window);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(rec.window), &width, &height);
  GtkAllocation allocation{.x = 0, .y = 0, .width = width, .height = height};
  gtk_widget_size_allocate(GTK_WIDGET(rec.view), &allocation);
  gtk_widget_map(GTK_WIDGET(rec.view));
  rec.frame_wait = g_cancellable_new();
  rec.frame_limit = g_timeout_add(FRAME_WAIT_LIMIT_MS, on_frame_limit, &rec);
  auto* wait =
      new FrameWait{.rec = &rec, .cancellable = G_CANCELLABLE(g_object_ref(rec.frame_wait))};
  webkit_web_view_call_async_javascript_function(rec.view, FRAME_WAIT_SCRIPT, -1, nullptr,
                                                 FRAME_WAIT_WORLD, nullptr, rec.frame_wait,
                                                 on_frame_drawn, wait);
}

void GtkShell::Native::finish_show(WindowRec& rec) {
  if (rec.frame_wait == nullptr) return;
  const bool present = rec.present_when_shown;
  cancel_show(rec);
  gtk_widget_show(rec.window);
  // Only on a window already shown does gtk_window_present ask for the focus itself; on a hidden
  // one it leaves the focus to a window manager, and there may be none.
  if (present) gtk_window_present(GTK_WINDOW(rec.window));
}

void GtkShell::Native::cancel_show(WindowRec& rec) {
  if (rec.frame_wait == nullptr) return;
  g_cancellable_cancel(rec.frame_wait);
  g_object_unref(rec.frame_wait);
  rec.frame_wait = nullptr;
  if (rec.frame_limit != 0) g_source_remove(rec.frame_limit);
  rec.frame_limit = 0;
  rec.present_when_shown = false;
  // A hidden window's page draws nothing.
  if (!gtk_widget_get_visible(rec.window) && gtk_widget_get_mapped(GTK_WIDGET(rec.view))) {
    gtk_widget_unmap(GTK_WIDGET(rec.view));
  }
}

void GtkShell::Native::destroy_window(WindowId id) {
  auto it = windows.find(id);
  if (it == windows.end()) return;
  std::unique_ptr<WindowRec> rec = std::move(it->second);
  windows.erase(it);
  cancel_show(*rec);
  g_signal_handlers_disconnect_by_data(rec->view, rec.get());
  g_signal_handlers_disconnect_by_data(rec->content, rec.get());
  g_signal_handlers_disconnect_by_data(rec->window, rec.get());
  webkit_user_content_manager_unregister_script_message_handler(rec->content, MESSAGE_CHANNEL);
  gtk_widget_destroy(rec->window);
  g_object_unref(rec->content);
  if (rec->css != nullptr) g_object_unref(rec->css);
}

// ---------------------------------------------------------------------------------------------
// GtkShell

// ---- the person and the system

void GtkShell::request_close(WindowId id) {
  if (WindowRec* rec = native_->window(id)) gtk_window_close(GTK_WINDOW(rec->window));
}

void GtkShell::terminate_web_content(WindowId id) {
  if (WindowRec* rec = native_->window(id)) webkit_web_view_terminate_web_process(rec->view);
}

std::size_t GtkShell::navigation_requests(WindowId id) const {
  WindowRec* rec = native_->window(id);
  return rec == nullptr ? 0 : rec->navigation_requests;
}

std::optional<std::string> GtkShell::committed_url(WindowId id) const {
  WindowRec* rec = native_->window(id);
  if (rec == nullptr || rec->committed.empty()) return std::nullopt;
  return rec->committed;
}

// ---- windows

Status GtkShell::create_window(WindowId id, const WindowSpec& spec) {
  if (!native_->opened) return fail(ErrorKind::NotConnected, "the display is not open");
  if (native_->window(id) != nullptr) {
    return fail(ErrorKind::AlreadyExists, "native window " + std::to_string(id) + " exists");
  }
  auto rec = std::make_unique<WindowRec>();
  rec->native = native_.get();
  rec->id = id;
  rec->label = spec.label;

  rec->content = webkit_user_content_manager_new();
  std::vector<std::string_view> scripts;
  if (native_->page_api) scripts.push_back(PAGE_API_SCRIPT);
  for (const std::string& script : spec.init_scripts)
    scripts.push_back(script);
  for (std::string_view source : scripts) {
    std::string text(source);
    WebKitUserScript* script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(rec->content, script);
    webkit_user_script_unref(script);
  }
  std::string signal = std::string("script-message-received::") + MESSAGE_CHANNEL;
  g_signal_connect(rec->content, signal.c_str(), G_CALLBACK(on_script_message), rec.get());
  webkit_user_content_manager_register_script_message_handler(rec->content, MESSAGE_CHANNEL);

  // A related view runs in the process of the view it is related to, and takes that view's
  // context (WebKit refuses to be given both); its own content manager keeps its scripts its own.
  WindowRec* related =
      spec.share_process_with ? native_->window(*spec.share_process_with) : nullptr;
  rec->view = WEBKIT_WEB_VIEW(
      related != nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view,
                                        "user-content-manager", rec->content, nullptr)
                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", native_->context,
                                        "user-content-manager", rec->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(rec->view);
  // window.open must reach the "create" signal to be reported (and refused there); with the
  // WebKit default a script's window.open is dropped without a word.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (spec.web_view_background) {
    GdkRGBA colour = gdk_colour(*spec.web_view_background);
    webkit_web_view_set_background_color(rec->view, &colour);
  }

  rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(rec->window);
  gtk_window_set_title(window, spec.title.c_str());
  if (spec.background) {
    rec->css = gtk_css_provider_new();
    std::string css = "window { background-color: " + css_colour(*spec.background) + "; }";
    gtk_css_provider_load_from_data(rec->css, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(rec->window),
                                   GTK_STYLE_PROVIDER(rec->css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  if (spec.inner_size) {
    int width = static_cast<int>(spec.inner_size->width);
    int height = static_cast<int>(spec.inner_size->height);
    gtk_window_set_default_size(window, width, height);
    // A window that cannot be resized takes the size its content asks for.
    if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(rec->view), width, height);
  }
  gtk_window_set_resizable(window, spec.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, spec.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(window, spec.always_on_top ? TRUE : FALSE);
  if (spec.position) {
    gtk_window_move(window, static_cast<int>(spec.position->x), static_cast<int>(spec.position->y));
  }
  gtk_container_add(GTK_CONTAINER(rec->window), GTK_WIDGET(rec->view));
  gtk_widget_show(GTK_WIDGET(rec->view));

  WindowRec* raw = rec.get();
  g_signal_connect(raw->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(raw->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(raw->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(raw->view, "notify::title", G_CALLBACK(on_title), raw);
  g_signal_connect(raw->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  g_signal_connect(raw->window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(raw->window, "window-state-event", G_CALLBACK(on_window_state), raw);
  g_signal_connect(raw->window, "destroy", G_CALLBACK(on_destroyed), raw);
  native_->windows.emplace(id, std::move(rec));

  if (spec.visible) gtk_widget_show(raw->window);
  webkit_web_view_load_uri(raw->view, spec.url.c_str());
  return {};
}

void GtkShell::destroy_window(WindowId id) {
  native_->destroy_window(id);
}

Status GtkShell::set_visible(WindowId id, bool visible) {
  WindowRec* rec = native_->window(id);
  if (rec == nullptr) return std::unexpected(no_window(id));
  if (visible) {
    if (gtk_widget_get_visible(rec->window)) return {};
    native_->show_painted(*rec);
  } else {
    native_->cancel_show(*rec);
    gtk_widget_hide(rec->window);
  }
  return {};
}

Status GtkShell::set_minimized(WindowId id, bool minimized) {
  WindowRec* rec = native_->window(id);
  if (rec == nullptr) return std::unexpected(no_window(id));
  if (minimized) {
    gtk_window_iconify(GTK_WINDOW(rec->window));
  } else {
    gtk_window_deiconify(GTK_WINDOW(rec->window));
  }
  return {};
}

Status GtkShell::focus(WindowId id) {
  WindowRec* rec = native_->window(id);
  if (rec == nullptr) return std::unexpected(no_window(id));
  // gtk_window_present also shows a hidden window; the focus alone never does. A window on its
  // way to the screen takes the focus when it gets there.
  if (gtk_widget_get_visible(rec->window)) {
    gtk_window_present(GTK_WINDOW(rec->window));
  } else if (rec->frame_wait != nullptr) {
    rec->present_when_shown = true;
  }
  return {};
}

Result<bool> GtkShell::is_visible(WindowId id) {
  WindowRec* rec = native_->window(id);
  if (rec == nullptr) return std::unexpected(no_window(id));
  // A window on its way to the screen counts as shown.
  return (gtk_widget_get_visible(rec->window) || rec->frame_wait != nullptr) && !rec->iconified;
}

Result<bool> GtkShell::is_minimized(WindowId id) {
  WindowRec* rec = native_->window(id);
  if (rec == nullptr) return std::unexpected(no_window(id));
  return rec->iconified;
}

Status GtkShell::load_url(WindowId id, const std::string& url) {
  WindowRec* rec = native_->window(id);
  if (rec == nullptr) return std::unexpected(no_window(id));
  webkit_web_view_load_uri(rec->view, url.c_str());
  return {};
}

Status GtkShell::reload(WindowId id) {
  WindowRec* rec = native_->window(id);
  if (rec == nullptr) return std::unexpected(no_window(id));
  webkit_web_view_reload(rec->view);
  return {};
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::optional<Monitor>();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display without a primary monitor (Xvfb, some X setups) names its first one.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return std::optional<Monitor>();
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (scale < 1) scale = 1;
  return std::optional<Monitor>(Monitor{.width = static_cast<std::uint32_t>(area.width * scale),
                                        .height = static_cast<std::uint32_t>(area.height * scale),
                                        .x = area.x * scale,
                                        .y = area.y * scale,
                                        .scale = static_cast<double>(scale)});
}

} // namespace pelmora::platform::gtk
