#include "platform/gtk/gtk_shell.h"

#include "base/fatal.h"
#include "base/own_environment.h"
#include "base/running_executable.h"
#include "platform/app_origin.h"
#include "platform/gtk/gtk_native.h"
#include "platform/gtk/page_api_script.h"
#include "platform/page_commands.h"
#include "platform/user_folders.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace pelmora::platform::gtk {

namespace {

constexpr const char* MESSAGE_CHANNEL = "pelmora";

Error no_window(WindowId id) {
  return Error(ErrorKind::NotFound, "no native window " + std::to_string(id));
}

std::string css_colour(const Rgba& c) {
  char text[64];
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.4f)", c.r, c.g, c.b, c.a / 255.0);
  return text;
}

GdkRGBA gdk_colour(const Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// ---- the wake source: wake() from any thread makes it ready; its dispatch turns the core's queue.

struct WakeSource {
  GSource source;
  GtkShell::Native* native;
};

gboolean wake_dispatch(GSource* source, GSourceFunc, gpointer) {
  g_source_set_ready_time(source, -1);
  auto* native = reinterpret_cast<WakeSource*>(source)->native;
  if (BackendPort* port = native->port.load()) port->run_pending();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs WAKE_FUNCS = {nullptr, nullptr, wake_dispatch, nullptr, nullptr, nullptr};

// ---- the app-origin scheme

std::string header_value(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
  }
  return {};
}

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response,
                           std::string_view path) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  std::string type = header_value(response, "Content-Type");
  if (type.empty()) type = std::string(media_type_for(path, response.body));
  webkit_uri_scheme_response_set_content_type(reply, type.c_str());
  // The pages see only the headers given here: in WebKitGTK 2.50 the content type set above does
  // not show in them (fetch() reads no Content-Type without this). Drop the copy once it does.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) continue;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* native = static_cast<GtkShell::Native*>(data);
  bool finished = false;
  native->guard_call([&] {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path != nullptr && raw_path[0] != '\0' ? raw_path : "/";
    SchemeResponse response{.status = 404, .headers = {}, .body = "not found"};
    BackendPort* port = native->port.load();
    // Only the app origin itself is served: another host, a port or a user part is not it.
    if (port != nullptr && uri != nullptr && is_app_origin_url(uri)) response = port->serve(path);
    finish_scheme_request(request, response, path);
    finished = true;
  });
  if (!finished) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page could not be served");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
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

// ---- scripts run for tests

struct ScriptRun {
  bool done = false;
  std::optional<std::string> json;
  std::string error;
};

void on_script_done(GObject* object, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<ScriptRun>*>(data);
  std::shared_ptr<ScriptRun> run = std::move(*holder);
  delete holder;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object),
                                                                          result, &error);
  char* text = value != nullptr ? jsc_value_to_string(value) : nullptr;
  try {
    if (value == nullptr) {
      run->error = error != nullptr ? error->message : "the script failed";
    } else {
      run->json = text != nullptr ? text : "null";
    }
  } catch (...) {
    run->json.reset();
    run->error = "the script's answer could not be kept";
  }
  g_free(text);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  run->done = true;
}

// The arguments this process was started with, for a restart.
std::vector<std::string> restart_arguments(const std::filesystem::path& exe) {
  std::vector<std::string> args = this_launch().args;
  if (args.empty()) args.push_back(exe.string());
  return args;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Native

GtkShell::Native::~Native() {
  release_process();
  if (!opened) return;
  g_source_destroy(wake_source);
  g_source_unref(wake_source);
  // GTK may only be touched on its own thread: when the last holder of the application was a
  // worker, the native objects are left to the ending process.
  if (std::this_thread::get_id() != main_thread) return;
  destroy_all();
  g_object_unref(context);
}

void GtkShell::Native::failed(std::exception_ptr error) noexcept {
  if (BackendPort* p = port.load()) {
    p->backend_failed(error);
  } else {
    report_fatal(error);
  }
}

WindowRec* GtkShell::Native::window(WindowId id) const {
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : it->second.get();
}

Status GtkShell::Native::open_display() {
  if (opened) return {};
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(ErrorKind::NotConnected, "cannot open the display (is DISPLAY set?)");
  }
  opened = true;
  main_thread = std::this_thread::get_id();
  wake_source = g_source_new(&WAKE_FUNCS, sizeof(WakeSource));
  reinterpret_cast<WakeSource*>(wake_source)->native = this;
  g_source_set_name(wake_source, "pelmora-wake");
  // Tasks keep running while a nested loop turns inside one of them (an open tray menu).
  g_source_set_can_recurse(wake_source, TRUE);
  g_source_set_ready_time(wake_source, -1);
  g_source_attach(wake_source, nullptr);
  make_context();
  return {};
}

void GtkShell::Native::make_context() {
  // Nothing a page stores outlives the process: the web views share one ephemeral context.
  context = webkit_web_context_new_ephemeral();
  // The embedded pages are served fresh on every load (new style nonces each time).
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Before the first web view: the app origin gets WebCrypto (secure) and may fetch loopback
  // services and be fetched itself (CORS-enabled).
  webkit_web_context_register_uri_scheme(context, std::string(APP_SCHEME).c_str(),
                                         on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(APP_SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(APP_SCHEME).c_str());
  // The web-process sandbox of WebKitGTK 4.1 is off unless switched on; it stays off, which also
  // lets the tests run as root without bubblewrap.
}

void GtkShell::Native::send_to_page(WindowId id, const nlohmann::ordered_json& message) {
  WindowRec* rec = window(id);
  if (rec == nullptr) return;
  // ASCII-only JSON is a valid script expression whatever the payload holds.
  std::string script =
      "window.__PELMORA__&&window.__PELMORA__.__receive(" +
      message.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::Native::page_message(WindowId id, const std::string& text) {
  BackendPort* p = port.load();
  WindowRec* rec = window(id);
  if (p == nullptr || rec == nullptr) return;
  auto message = read_page_message(text);
  if (!message) return;
  const std::uint64_t reply_to = message->id;
  // The calling document's address: the top document as committed (the API lives in the top
  // frame only).
  std::string page_url = rec->committed;
  if (page_url.empty()) {
    const char* uri = webkit_web_view_get_uri(rec->view);
    page_url = uri != nullptr ? uri : "";
  }
  auto deliver = [weak = shell.weak_from_this(), id, reply_to](CommandOutcome outcome) {
    auto owner = weak.lock();
    if (!owner) return;
    owner->native_->guard_call([&] {
      owner->native_->send_to_page(
          id, {{"kind", "answer"}, {"id", reply_to}, {"ok", outcome.ok}, {"value", outcome.value}});
    });
  };
  if (message->refusal) {
    deliver(CommandOutcome{false, *message->refusal});
    return;
  }
  p->page_command(id, std::move(page_url), std::move(message->command), std::move(message->args),
                  std::move(deliver));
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

void GtkShell::Native::destroy_all() {
  destroy_trays();
  while (!windows.empty())
    destroy_window(windows.begin()->first);
  for (auto& [key, item] : items) {
    g_signal_handlers_disconnect_by_data(item->widget, item.get());
    g_object_unref(item->widget);
  }
  items.clear();
}

void GtkShell::Native::release_process() noexcept {
  std::unique_ptr<InstanceGuard> held;
  {
    std::lock_guard lock(guard_mutex);
    held = std::move(guard);
  }
  if (held) held->release();
  if (icon_folder) {
    std::error_code ec;
    std::filesystem::remove_all(*icon_folder, ec);
    icon_folder.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// GtkShell

std::shared_ptr<GtkShell> GtkShell::make(GtkOptions options) {
  return std::make_shared<GtkShell>(std::move(options));
}

GtkShell::GtkShell(GtkOptions options)
    : options_(std::move(options)), native_(std::make_unique<Native>(*this)) {}

GtkShell::~GtkShell() = default;

Result<AppHandle> GtkShell::build(AppBuilder builder, AppContext context) {
  if (native_->app.lock())
    return fail(ErrorKind::AlreadyExists, "this backend runs an application");
  std::unique_ptr<InstanceGuard> guard;
  if (builder.has_single_instance()) {
    std::filesystem::path folder;
    if (options_.instance_folder) {
      folder = *options_.instance_folder;
    } else {
      auto found = runtime_folder();
      if (!found) return std::unexpected(found.error().prefixed("single instance: "));
      folder = *found;
    }
    Launch launch = this_launch();
    if (options_.args) launch.args = *options_.args;
    if (options_.cwd) launch.cwd = *options_.cwd;
    auto claim = claim_instance(folder, context.identifier, launch);
    if (!claim) return std::unexpected(claim.error().prefixed("single instance: "));
    if (claim->handed_over()) {
      // The running instance has this launch now; this process ends before it touches anything.
      std::fflush(nullptr);
      ::_exit(0);
    }
    guard = std::move(claim->guard);
  }
  if (auto opened = native_->open_display(); !opened) return std::unexpected(opened.error());
  native_->page_api = context.global_page_api;
  auto app = App::create(shared_from_this(), std::move(builder), std::move(context));
  if (!app) return app;
  native_->app = *app;
  if (guard) {
    guard->listen([weak = weak_from_this()](Launch launch) {
      auto owner = weak.lock();
      if (!owner) return;
      if (BackendPort* port = owner->native_->port.load()) {
        port->second_launch(std::move(launch.args), std::move(launch.cwd));
      }
    });
    std::lock_guard lock(native_->guard_mutex);
    native_->guard = std::move(guard);
  }
  return app;
}

AppHandle GtkShell::app() const {
  return native_->app.lock();
}

void GtkShell::attach(BackendPort* port) {
  if (port == nullptr) {
    // The application goes: its guard stops listening before the port it calls disappears.
    std::unique_ptr<InstanceGuard> held;
    {
      std::lock_guard lock(native_->guard_mutex);
      held = std::move(native_->guard);
    }
    if (held) held->release();
    native_->port = nullptr;
    if (native_->opened && std::this_thread::get_id() == native_->main_thread) {
      native_->destroy_all();
    }
    return;
  }
  native_->port = port;
}

// ---- loop

void GtkShell::wake() {
  if (native_->wake_source != nullptr) g_source_set_ready_time(native_->wake_source, 0);
}

void GtkShell::run_loop() {
  native_->stop_requested = false;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  native_->loops.push_back(loop);
  g_main_loop_run(loop);
  native_->loops.pop_back();
  g_main_loop_unref(loop);
}

void GtkShell::stop_loop() {
  native_->stop_requested = true;
  for (GMainLoop* loop : native_->loops)
    g_main_loop_quit(loop);
}

bool GtkShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A tick wakes the blocking iteration, so `done` is looked at even when nothing happens.
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool reached = false;
  for (;;) {
    if (BackendPort* port = native_->port.load()) {
      if (auto error = port->take_fatal()) {
        g_source_remove(tick);
        std::rethrow_exception(error);
      }
    }
    if (done()) {
      reached = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Everything that is due, for a short slice, before `done` is asked again.
    const auto slice_end = std::min(deadline, now + std::chrono::milliseconds(20));
    g_main_context_iteration(nullptr, TRUE);
    while (g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < slice_end) {
      g_main_context_iteration(nullptr, FALSE);
    }
  }
  g_source_remove(tick);
  return reached;
}

// ---- the person, the system, the page

void GtkShell::request_close(WindowId id) {
  if (WindowRec* rec = native_->window(id)) gtk_window_close(GTK_WINDOW(rec->window));
}

void GtkShell::terminate_web_content(WindowId id) {
  if (WindowRec* rec = native_->window(id)) webkit_web_view_terminate_web_process(rec->view);
}

Result<nlohmann::json> GtkShell::run_script(WindowId id, const std::string& body,
                                            std::chrono::milliseconds limit) {
  WindowRec* rec = native_->window(id);
  if (rec == nullptr) return std::unexpected(no_window(id));
  auto run = std::make_shared<ScriptRun>();
  std::string function =
      "const __result = await (async () => {\n" + body +
      "\n})();\nreturn JSON.stringify(__result === undefined ? null : __result);";
  webkit_web_view_call_async_javascript_function(
      rec->view, function.c_str(), static_cast<gssize>(function.size()), nullptr, nullptr, nullptr,
      nullptr, on_script_done, new std::shared_ptr<ScriptRun>(run));
  if (!pump_until([&] { return run->done; }, limit)) {
    return fail(ErrorKind::TimedOut, "the page script did not finish");
  }
  if (!run->json) return fail(ErrorKind::Other, run->error);
  auto value = nlohmann::json::parse(*run->json, nullptr, false);
  if (value.is_discarded()) return fail(ErrorKind::InvalidData, "the page script gave no JSON");
  // JSON.stringify gives a JSON text; the script result is that text as a string.
  if (value.is_string()) {
    auto inner = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
    if (!inner.is_discarded()) return inner;
  }
  return value;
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

Status GtkShell::evaluate(WindowId id, const std::string& script) {
  WindowRec* rec = native_->window(id);
  if (rec == nullptr) return std::unexpected(no_window(id));
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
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

void GtkShell::deliver_event(WindowId id, const PageEvent& event) {
  native_->send_to_page(id, {{"kind", "event"},
                             {"event", event.event},
                             {"payload", event.payload},
                             {"handlers", event.handlers}});
}

void GtkShell::deliver_channel(WindowId id, std::uint32_t channel,
                               const nlohmann::ordered_json& message) {
  native_->send_to_page(id, {{"kind", "channel"}, {"id", channel}, {"message", message}});
}

// ---- folders and layers

std::optional<std::filesystem::path> GtkShell::data_root() {
  return options_.data_root ? options_.data_root : user_data_root();
}

std::optional<std::filesystem::path> GtkShell::home_dir() {
  return options_.home ? options_.home : user_home();
}

void GtkPresence::flush_display() {
  RecordedPresence::flush_display();
  // GDK belongs to the thread that runs the loop; other threads' changes reach the screen with the
  // loop's next turn anyway.
  if (!g_main_context_is_owner(g_main_context_default())) return;
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
}

Presence& GtkShell::presence() {
  return native_->presence;
}
OwnerAuth& GtkShell::owner_auth() {
  return native_->owner_auth;
}
SystemBrowser& GtkShell::system_browser() {
  return native_->browser;
}
Alert& GtkShell::alert() {
  return native_->alert;
}
PrivilegedInstall& GtkShell::privileged_install() {
  return native_->privileged_install;
}

// ---- the process

void GtkShell::clean_up_before_exit() {
  native_->release_process();
}

void GtkShell::exit_process(int code) {
  native_->release_process();
  std::fflush(nullptr);
  ::_exit(code);
}

void GtkShell::restart_process() {
  native_->release_process();
  std::fflush(nullptr);
  auto exe = running_executable();
  if (exe) {
    std::vector<std::string> args = restart_arguments(*exe);
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The new image starts with the desktop's environment, as a fresh start would.
    std::vector<std::string> env = environment_for_children();
    std::vector<char*> envp;
    for (std::string& entry : env)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The new image starts as a fresh process would: no blocked signals, default dispositions
    // (this thread may be a worker with a mask of its own).
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    ::execve(exe->c_str(), argv.data(), envp.data());
    std::fprintf(stderr, "pelmora: cannot restart %s: %s\n", exe->c_str(), std::strerror(errno));
  } else {
    std::fprintf(stderr, "pelmora: cannot restart: %s\n", exe.error().message.c_str());
  }
  std::fflush(stderr);
  ::_exit(1);
}

// ---------------------------------------------------------------------------------------------

Result<AppHandle> make_gtk_app(AppBuilder builder, AppContext context, GtkOptions options) {
  return GtkShell::make(std::move(options))->build(std::move(builder), std::move(context));
}

AppFactory gtk_app_factory(GtkOptions options) {
  return [options = std::move(options)](AppBuilder builder, AppContext context) {
    return make_gtk_app(std::move(builder), std::move(context), options);
  };
}

} // namespace pelmora::platform::gtk
