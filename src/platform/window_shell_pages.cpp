/*
 * Carries commands from pages to their handlers and sends answers, events and channel messages
 * back. A command enters at BackendPort::page_command, which splits its name, checks the grants of
 * plugin commands and hands a CommandCall to the application's handler, a built-in plugin or a
 * registered one. The answer returns through Responder, whose copies share one state that lets a
 * single answer through and rejects if the last copy goes without one. Events go through posted
 * tasks to the handler ids that pages registered with "listen", which are kept in each
 * WindowRecord.
 */
#include "base/fatal.h"
#include "platform/app_origin.h"
#include "platform/page_commands.h"
#include "platform/window_shell_core.h"

namespace pelmora::platform {

using detail::app_gone;
using detail::WindowRecord;

// ---------------------------------------------------------------------------------------------
// Page events

void App::Core::deliver_event(const std::string& event, const nlohmann::json& payload,
                              const std::optional<std::string>& target) {
  std::vector<std::shared_ptr<WindowRecord>> all;
  {
    // Copies the list so that the mutex is free while the backend is called; the shared pointers
    // keep each record alive even if its window is removed meanwhile.
    std::lock_guard lock(mutex);
    all = windows;
  }
  for (const auto& record : all) {
    if (target && record->label != *target) continue;
    auto it = record->listeners.find(event);
    if (it == record->listeners.end() || it->second.empty()) continue;
    // The ids are copied out of the set in ascending order, so the event does not depend on later
    // changes to the listeners.
    PageEvent page_event{event, payload, {it->second.begin(), it->second.end()}};
    // The snapshot may be stale by now: a window removed during an earlier delivery is skipped.
    if (!find_window(record->id)) continue;
    backend->deliver_event(record->id, page_event);
  }
}

// Delivery is posted because the listener sets belong to the main thread. The status covers the
// posting alone, not whether a page was listening.
Status App::emit(std::string event, nlohmann::json payload) {
  return post([this, event = std::move(event), payload = std::move(payload)] {
    core_->deliver_event(event, payload, std::nullopt);
  });
}

// The label is compared when the task runs, so one that matches no window then is no error and the
// event reaches nobody.
Status App::emit_to(std::string label, std::string event, nlohmann::json payload) {
  return post([this, label = std::move(label), event = std::move(event),
               payload = std::move(payload)] { core_->deliver_event(event, payload, label); });
}

// ---------------------------------------------------------------------------------------------
// Page commands: grants and the built-in plugins "event" and "resources"

bool App::Core::granted(const WindowRecord& record, const std::string& command,
                        const std::string& page_url) const {
  // A command passes if a single grant for this window label lists it. The match is exact and on
  // the full name, so "plugin:event|listen" must be listed in that form. A grant limited to the
  // app origin is skipped for pages from elsewhere, but a later grant may still allow the command.
  for (const Grant& grant : app.context_.grants) {
    if (grant.window != record.label) continue;
    if (grant.app_origin_only && !is_app_origin_url(page_url)) continue;
    for (const std::string& allowed : grant.commands) {
      if (allowed == command) return true;
    }
  }
  return false;
}

void App::Core::event_command(CommandCall& call, WindowRecord& record) {
  if (call.name == "listen") {
    auto event = call.arg<std::string>("event");
    auto handler = call.arg<std::uint32_t>("handler");
    if (!event) return call.reject(event.error());
    if (!handler) return call.reject(handler.error());
    // The set absorbs a repeated registration. The handler number doubles as the listener's id:
    // the page gets it back and passes it as "eventId" to unlisten.
    record.listeners[*event].insert(*handler);
    call.reply.resolve(*handler);
  } else if (call.name == "unlisten") {
    auto event = call.arg<std::string>("event");
    auto handler = call.arg<std::uint32_t>("eventId");
    if (!event) return call.reject(event.error());
    if (!handler) return call.reject(handler.error());
    auto it = record.listeners.find(*event);
    // Removing an unknown listener still resolves. An emptied set stays in the map, and
    // deliver_event skips it.
    if (it != record.listeners.end()) it->second.erase(*handler);
    call.reply.resolve(nullptr);
  } else if (call.name == "emit" || call.name == "emit_to") {
    std::optional<std::string> target;
    if (call.name == "emit_to") {
      auto label = call.arg<std::string>("target");
      if (!label) return call.reject(label.error());
      target = *label;
    }
    auto event = call.arg<std::string>("event");
    if (!event) return call.reject(event.error());
    auto payload = call.optional_arg<nlohmann::json>("payload");
    if (!payload) return call.reject(payload.error());
    // A missing payload is sent as JSON null. The page's command resolves once the event is
    // posted, before any listener has seen it.
    Status sent = target ? app.emit_to(*target, *event, payload->value_or(nullptr))
                         : app.emit(*event, payload->value_or(nullptr));
    if (!sent) return call.reject(sent.error());
    call.reply.resolve(nullptr);
  } else {
    call.reply.reject("unknown command \"" + call.full_name() + "\"");
  }
}

void App::Core::resources_command(CommandCall& call, WindowRecord& record) {
  if (call.name != "close") {
    call.reply.reject("unknown command \"" + call.full_name() + "\"");
    return;
  }
  auto rid = call.arg<std::uint32_t>("rid");
  if (!rid) return call.reject(rid.error());
  // The id is looked up in the calling window's own table, so a page cannot close a resource
  // through another window's id.
  Status closed = record.resources->close(*rid);
  if (!closed) return call.reject(closed.error());
  call.reply.resolve(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Page commands: answers and channels

struct Responder::State {
  // Weak, so that a reply held by a slow handler does not keep the application alive; send() drops
  // the answer once the application is gone.
  std::weak_ptr<App> app;
  std::function<void(CommandOutcome)> deliver;
  std::string command;
  std::atomic<bool> answered{false};

  void send(bool ok, nlohmann::ordered_json value) {
    auto owner = app.lock();
    if (!owner || !deliver) return;
    // The closure takes its own copy of deliver because it can outlive this state, which may
    // already be in its destructor.
    owner->core_->port.schedule(
        [deliver = deliver, outcome = CommandOutcome{ok, std::move(value)}]() mutable {
          deliver(std::move(outcome));
        });
  }

  ~State() {
    // Runs when the last Responder copy goes. A handler that forgets to answer, or throws first,
    // thus still produces a rejection for the page.
    if (!answered.exchange(true)) {
      send(false, "command \"" + command + "\" ended without an answer");
    }
  }
};

bool Responder::answer(bool ok, nlohmann::ordered_json value) const {
  // The atomic exchange picks one winner when several threads answer at once; later answers return
  // false and are discarded.
  if (!state_ || state_->answered.exchange(true)) return false;
  state_->send(ok, std::move(value));
  return true;
}

bool Responder::resolve(nlohmann::ordered_json value) const {
  return answer(true, std::move(value));
}

bool Responder::reject(std::string message) const {
  return answer(false, std::move(message));
}

bool Responder::answered() const {
  return !state_ || state_->answered.load();
}

Status Channel::send(nlohmann::ordered_json message) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  // Success means queued, not delivered: if the window has gone by the time the task runs, the
  // message is dropped silently.
  return core->enqueue([core, window = window_, id = id_, message = std::move(message)] {
    if (core->find_window(window)) core->backend->deliver_channel(window, id, message);
  });
}

// ---------------------------------------------------------------------------------------------
// BackendPort: page commands and the app-origin scheme

void BackendPort::page_command(WindowId id, std::string page_url, std::string command,
                               nlohmann::json args,
                               std::function<void(CommandOutcome)> deliver) noexcept {
  App::Core& core = *app_.core_;
  auto state = std::make_shared<Responder::State>();
  state->app = app_.weak_from_this();
  state->deliver = std::move(deliver);
  state->command = command;
  Responder reply(state);
  // From here only Responder copies hold the state, so its destructor runs as soon as the last of
  // them goes.
  state.reset();

  auto record = core.find_window(id);
  if (!record) {
    reply.reject("the calling window is gone");
    return;
  }
  CommandCall call;
  call.window = core.handle_of(*record);
  call.page_url = std::move(page_url);
  call.reply = reply;
  if (command.starts_with("plugin:")) {
    auto bar = command.find('|');
    // Rejects a missing bar, an empty plugin name and an empty command name. For
    // "plugin:event|listen" the bar is at 12, which gives substr(7, 5) = "event" and "listen" for
    // the rest.
    if (bar == std::string::npos || bar == 7 || bar + 1 == command.size()) {
      reply.reject("unknown command \"" + command + "\"");
      return;
    }
    call.plugin = command.substr(7, bar - 7);
    call.name = command.substr(bar + 1);
  } else {
    call.name = command;
  }
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    reply.reject("the arguments of command \"" + command + "\" must be an object");
    return;
  }
  call.args = std::move(args);

  if (call.plugin.empty()) {
    bool handled = false;
    if (core.builder.commands_) core.guarded([&] { handled = core.builder.commands_(call); });
    // Also reached when the handler threw, since handled is then still false. If the handler had
    // already answered, this rejection has no effect.
    if (!handled) reply.reject("unknown command \"" + command + "\"");
    return;
  }
  // Checked before the plugin is looked up, so an unknown plugin without a grant is reported as
  // not allowed rather than unknown.
  if (!core.granted(*record, command, call.page_url)) {
    reply.reject("command \"" + command + "\" is not allowed in window \"" + record->label + "\"");
    return;
  }
  // The built-in names are matched before the registered plugins, so a registered plugin called
  // "event" or "resources" is not reached.
  if (call.plugin == "event") {
    core.guarded([&] { core.event_command(call, *record); });
    return;
  }
  if (call.plugin == "resources") {
    core.guarded([&] { core.resources_command(call, *record); });
    return;
  }
  bool handled = false;
  for (const Plugin& plugin : core.builder.plugins_) {
    // A plugin without a command handler is passed over; the first match that has one decides,
    // even if it returns false.
    if (plugin.name != call.plugin || !plugin.commands) continue;
    core.guarded([&] { handled = plugin.commands(call); });
    break;
  }
  if (!handled) reply.reject("unknown command \"" + command + "\"");
}

SchemeResponse BackendPort::serve(std::string_view path) noexcept {
  const PageResolver& resolver = app_.context_.serve;
  if (!resolver) return SchemeResponse{.status = 404};
  try {
    return resolver(path);
  } catch (...) {
    // on_fatal keeps the error in a member reserved for the main thread, so on other threads the
    // error is only reported. Both ways the request gets status 500.
    if (app_.core_->on_main()) {
      app_.core_->on_fatal(std::current_exception(), true);
    } else {
      report_fatal(std::current_exception());
    }
  }
  return SchemeResponse{.status = 500};
}

} // namespace pelmora::platform
