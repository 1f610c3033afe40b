#include "platform/app_origin.h"
#include "platform/gtk/gtk_native.h"
#include "platform/page_commands.h"

namespace pelmora::platform::gtk {

namespace {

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

} // namespace

// ---------------------------------------------------------------------------------------------
// Native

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

// ---------------------------------------------------------------------------------------------
// GtkShell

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

Status GtkShell::evaluate(WindowId id, const std::string& script) {
  WindowRec* rec = native_->window(id);
  if (rec == nullptr) return std::unexpected(no_window(id));
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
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

} // namespace pelmora::platform::gtk
