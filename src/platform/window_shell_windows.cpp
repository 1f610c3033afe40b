/*
 * Keeps the list of open windows and connects it with two sides: handles that ask for changes, and
 * a backend that reports what happened. A new window is put in the list first, then created by the
 * backend, then given out as a handle; a window is destroyed in the opposite order, out of the
 * list first and then in the backend. Handles and reports carry an id, not a record, so the window
 * is looked up again when needed and may be gone by then. One mutex guards the list, held just
 * while the list is searched, copied or changed.
 */
#include "platform/window_shell_core.h"

namespace pelmora::platform {

using detail::app_gone;
using detail::window_gone;
using detail::WindowRecord;

// ---------------------------------------------------------------------------------------------
// The window registry

std::shared_ptr<WindowRecord> App::Core::find_window(WindowId id) const {
  // The lock covers the search alone. The shared pointer given back keeps the record alive even if
  // another thread takes it out of the list right after.
  std::lock_guard lock(mutex);
  for (const auto& record : windows) {
    if (record->id == id) return record;
  }
  return nullptr;
}

std::shared_ptr<WindowRecord> App::Core::find_window(std::string_view label) const {
  std::lock_guard lock(mutex);
  for (const auto& record : windows) {
    if (record->label == label) return record;
  }
  return nullptr;
}

// The handle gets a weak link, so holding a Window does not keep the app alive.
Window App::Core::handle_of(const WindowRecord& record) {
  return Window(app.weak_from_this(), record.id, record.label);
}

// The answer tells a real removal from a repeated one: the first call for an id gets the record, a
// second gets null.
std::shared_ptr<WindowRecord> App::Core::remove_window(WindowId id) {
  std::lock_guard lock(mutex);
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if ((*it)->id == id) {
      // Copied before the erase, which drops the list's share of the record and makes the iterator
      // invalid.
      auto record = *it;
      windows.erase(it);
      return record;
    }
  }
  return nullptr;
}

Status App::Core::destroy_window(WindowId id, std::string_view label) {
  if (finished()) return std::unexpected(detail::loop_ended_error());
  // Removal decides who destroys: of two calls with the same id only the first gets past this
  // line. The record is gone before the backend acts, so a report that arrives during the
  // destruction finds no window and runs no window callback.
  if (!remove_window(id)) return std::unexpected(window_gone(label));
  backend->destroy_window(id);
  return {};
}

Result<Window> App::Core::build_window(WindowOptions options) {
  if (options.label.empty()) {
    return fail(ErrorKind::InvalidInput, "a window needs a label");
  }
  // Windows are looked up by label and the search stops at the first match, so a second one with
  // this label could not be reached by it.
  if (find_window(options.label)) {
    return fail(ErrorKind::AlreadyExists,
                "a window labelled \"" + options.label + "\" exists already");
  }
  auto record = std::make_shared<WindowRecord>();
  record->label = options.label;
  // The callbacks stay with the record, where the backend's reports find them; what the backend
  // needs to create the window goes into the spec.
  record->on_navigation = std::move(options.on_navigation);
  record->on_new_window = std::move(options.on_new_window);
  record->on_title_changed = std::move(options.on_title_changed);

  WindowSpec spec;
  spec.label = options.label;
  spec.url = std::move(options.url);
  spec.title = std::move(options.title);
  spec.inner_size = options.inner_size;
  spec.position = options.position;
  spec.visible = options.visible;
  spec.background = options.background;
  spec.web_view_background = options.web_view_background;
  spec.resizable = options.resizable;
  spec.decorations = options.decorations;
  spec.always_on_top = options.always_on_top;
  // The global scripts are assigned first and the window's own appended: with g as the global
  // script and a, b as the window's, the order is g, a, b.
  if (app.context_.global_page_api) spec.init_scripts = app.context_.global_scripts;
  for (auto& script : options.init_scripts)
    spec.init_scripts.push_back(std::move(script));
  // The spec takes an id, so the label is resolved here. A label that no window has is passed over
  // without an error. The new window is not listed yet, so its own label finds nothing either.
  if (options.share_process_with) {
    if (auto other = find_window(*options.share_process_with)) spec.share_process_with = other->id;
  }

  {
    std::lock_guard lock(mutex);
    // The id is set under the same lock that lists the record, so no search sees a listed record
    // without its id. A failed build does not give its id back: if 7 fails, the next window gets
    // 8.
    record->id = next_window++;
    // Registered before the backend builds it: the first navigation is decided during the build.
    windows.push_back(record);
  }
  // The lock is released by now: a navigation decided during the build calls find_window, which
  // takes the same mutex.
  Status built = backend->create_window(record->id, spec);
  if (!built) {
    // Takes the registration back, so that the label is free for another try.
    remove_window(record->id);
    return std::unexpected(built.error());
  }
  return handle_of(*record);
}

// ---------------------------------------------------------------------------------------------
// App

Result<Window> App::build_window(WindowOptions options) {
  // The closure is mutable so that the options can be moved on from it; in a const closure
  // std::move would ask for a copy.
  return query([this, options = std::move(options)]() mutable {
    return core_->build_window(std::move(options));
  });
}

std::optional<Window> App::window(std::string_view label) const {
  auto record = core_->find_window(label);
  if (!record) return std::nullopt;
  return core_->handle_of(*record);
}

std::vector<Window> App::windows() const {
  std::vector<std::shared_ptr<WindowRecord>> all;
  {
    // Only the pointers are copied under the lock. The result is a snapshot in order of
    // registration; windows added or removed later do not change it.
    std::lock_guard lock(core_->mutex);
    all = core_->windows;
  }
  std::vector<Window> out;
  out.reserve(all.size());
  for (const auto& record : all)
    out.push_back(core_->handle_of(*record));
  return out;
}

Result<std::optional<Monitor>> App::primary_monitor() {
  return query([this] { return core_->backend->primary_monitor(); });
}

// ---------------------------------------------------------------------------------------------
// The Window handle

bool Window::exists() const {
  // Goes by id, so the handle of a removed window stays false even when a new window has taken
  // over its label.
  auto app = app_.lock();
  return app && app->core_->find_window(id_) != nullptr;
}

Status Window::show() const {
  // The pattern of the calls below: lock() tests whether the app still exists and also keeps it
  // alive until the call returns.
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(
      id_, label_, [](ShellBackend& b, WindowId w) { return b.set_visible(w, true); });
}

Status Window::hide() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(
      id_, label_, [](ShellBackend& b, WindowId w) { return b.set_visible(w, false); });
}

Status Window::set_focus() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(id_, label_,
                                   [](ShellBackend& b, WindowId w) { return b.focus(w); });
}

Status Window::minimize() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(
      id_, label_, [](ShellBackend& b, WindowId w) { return b.set_minimized(w, true); });
}

Status Window::unminimize() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(
      id_, label_, [](ShellBackend& b, WindowId w) { return b.set_minimized(w, false); });
}

Status Window::destroy() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  // On the main thread the caller gets the outcome of the destruction itself. From any other
  // thread the status is that of the queueing, and the later outcome is dropped.
  if (core->on_main()) return core->destroy_window(id_, label_);
  // The task takes copies of id and label, since the handle may no longer exist when it runs.
  return core->enqueue([core, id = id_, label = label_] { (void)core->destroy_window(id, label); });
}

Result<bool> Window::is_visible() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->ask_window<bool>(id_, label_,
                                      [](ShellBackend& b, WindowId w) { return b.is_visible(w); });
}

Result<bool> Window::is_minimized() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->ask_window<bool>(
      id_, label_, [](ShellBackend& b, WindowId w) { return b.is_minimized(w); });
}

Status Window::navigate(std::string url) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  // The closure owns the url instead of referring to the argument, which ends with this call.
  return app->core_->change_window(
      id_, label_,
      [url = std::move(url)](ShellBackend& b, WindowId w) { return b.load_url(w, url); });
}

Status Window::reload() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(id_, label_,
                                   [](ShellBackend& b, WindowId w) { return b.reload(w); });
}

Status Window::eval(std::string script) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(
      id_, label_,
      [script = std::move(script)](ShellBackend& b, WindowId w) { return b.evaluate(w, script); });
}

std::optional<NativeWindow> Window::native_window() const {
  auto app = app_.lock();
  if (!app) return std::nullopt;
  // Two layers: the outer result says whether the window could be asked, the inner optional
  // whether it has a native window. Both failures end as nullopt, so a caller cannot tell them
  // apart.
  auto found = app->core_->ask_window<std::optional<NativeWindow>>(
      id_, label_, [](ShellBackend& b, WindowId w) -> Result<std::optional<NativeWindow>> {
        return b.native_window(w);
      });
  return found ? *found : std::nullopt;
}

std::shared_ptr<ResourceTable> Window::resources() const {
  auto app = app_.lock();
  if (!app) return nullptr;
  auto record = app->core_->find_window(id_);
  // The caller shares ownership, so a table it holds outlives the window's removal.
  return record ? record->resources : nullptr;
}

// ---------------------------------------------------------------------------------------------
// BackendPort: what the backend reports of windows and their web views

bool BackendPort::decide_navigation(WindowId id, const std::string& url) noexcept {
  // The window's own callback is asked first, then the plugins in their order, and the first
  // refusal settles it. If the second plugin refuses, the third is never asked.
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  if (!record || core.finished()) return false;
  bool allowed = true;
  if (record->on_navigation) {
    // The result of guarded is tested before allowed, which would still be true if the callback
    // never gave an answer. A failed callback thus refuses the navigation.
    if (!core.guarded([&] { allowed = record->on_navigation(url); })) return false;
  }
  if (!allowed) return false;
  Window window = core.handle_of(*record);
  for (const Plugin& plugin : core.builder.plugins_) {
    if (!plugin.on_navigation) continue;
    if (!core.guarded([&] { allowed = plugin.on_navigation(window, url); })) return false;
    if (!allowed) return false;
  }
  return true;
}

void BackendPort::new_window_requested(WindowId id, const std::string& url) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  // Nothing is opened here: the request is only handed on, and dropped when the window has no
  // callback for it.
  if (!record || !record->on_new_window) return;
  core.guarded([&] { record->on_new_window(url); });
}

void BackendPort::page_load(WindowId id, const std::string& url, PageLoad phase) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  if (!record || core.finished()) return;
  // A new page starts without the listeners of the one before. This comes before the test for a
  // page-load callback, so it happens without one too; other phases leave the listeners alone.
  if (phase == PageLoad::Started) record->listeners.clear();
  if (!core.builder.page_load_) return;
  Window window = core.handle_of(*record);
  core.guarded([&] { core.builder.page_load_(window, url, phase); });
}

void BackendPort::title_changed(WindowId id, const std::string& title) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  if (!record || !record->on_title_changed || core.finished()) return;
  Window window = core.handle_of(*record);
  core.guarded([&] { record->on_title_changed(window, title); });
}

void BackendPort::web_content_terminated(WindowId id) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  if (!record || !core.builder.web_content_terminated_ || core.finished()) return;
  Window window = core.handle_of(*record);
  core.guarded([&] { core.builder.web_content_terminated_(window); });
}

void BackendPort::close_requested(WindowId id) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  if (!record || core.finished()) return;
  // The event is also the answer: the receiver can set close_prevented, which is read after
  // delivery.
  RunEvent event{.kind = RunEvent::Kind::WindowCloseRequested, .label = record->label};
  core.deliver_run_event(event);
  // Asked a second time because the delivery may have ended the loop. If it destroyed the window
  // instead, the call below finds no record and its error is ignored.
  if (core.finished() || event.close_prevented) return;
  (void)core.destroy_window(id, record->label);
}

void BackendPort::window_destroyed(WindowId id) noexcept {
  // After destroy_window the record is gone already and this changes nothing; a window that went
  // away by another path leaves the list here.
  app_.core_->remove_window(id);
}

} // namespace pelmora::platform
