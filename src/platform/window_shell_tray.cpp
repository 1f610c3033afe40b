/*
 * Keeps the registries of menu items and trays in step with the backend and connects tray events
 * to the application's callbacks. Items and trays are created in the backend first and recorded
 * only if that succeeds. The handles hold a weak reference to the application and a key or id,
 * which is looked up again on each use. Setters act at once on the main thread and are queued from
 * other threads. Backend events find their record by id and run its callback under guarded().
 */
#include "platform/window_shell_core.h"

namespace pelmora::platform {

using detail::app_gone;
using detail::ItemRecord;
using detail::TrayRecord;

namespace {

Error item_gone(std::string_view id) {
  return Error(ErrorKind::NotFound, "menu item \"" + std::string(id) + "\" is gone");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The registries of menu items and trays

std::shared_ptr<TrayRecord> App::Core::find_tray(std::string_view id) const {
  // The returned pointer keeps the record usable after the lock is released. The mutex is not
  // recursive, so callers must not hold it here.
  std::lock_guard lock(mutex);
  for (const auto& record : trays) {
    if (record->id == id) return record;
  }
  return nullptr;
}

Result<MenuItem> App::Core::create_item(std::string id, std::string text, bool enabled) {
  ItemId key = 0;
  {
    std::lock_guard lock(mutex);
    // The key is taken before the backend call, so a failed creation leaves a gap: if key 3 fails,
    // the next item gets 4.
    key = next_item++;
  }
  Status created = backend->create_menu_item(key, id, text, enabled);
  if (!created) return std::unexpected(created.error());
  {
    std::lock_guard lock(mutex);
    // Recorded only after the backend has accepted the item, so a registered key has a native item
    // behind it. The id is copied here because the handle below takes the original.
    items[key] = ItemRecord{id, std::move(text), enabled};
  }
  return MenuItem(app.weak_from_this(), key, std::move(id));
}

Result<TrayIcon> App::Core::build_tray(TrayOptions options) {
  if (options.id.empty()) return fail(ErrorKind::InvalidInput, "a tray icon needs an id");
  if (find_tray(options.id)) {
    return fail(ErrorKind::AlreadyExists, "a tray icon \"" + options.id + "\" exists already");
  }
  // The record stays local until the backend has built the tray, so each early return below leaves
  // the registry unchanged.
  auto record = std::make_shared<TrayRecord>();
  record->id = options.id;
  record->on_menu_event = std::move(options.on_menu_event);
  record->on_icon_event = std::move(options.on_icon_event);
  TraySpec spec{.id = options.id,
                .tooltip = std::move(options.tooltip),
                .icon = std::move(options.icon),
                .menu_on_left_click = options.menu_on_left_click};
  for (const MenuEntry& entry : options.menu) {
    if (std::holds_alternative<Separator>(entry)) {
      // An empty entry stands for a separator. A menu of item 1, a separator and item 2 becomes
      // {1, nullopt, 2} in the spec, while the record lists just 1 and 2.
      spec.menu.emplace_back(std::nullopt);
      continue;
    }
    const MenuItem& item = std::get<MenuItem>(entry);
    bool ours = false;
    {
      std::lock_guard lock(mutex);
      // The key alone is not enough: each application numbers its items from 1, so another
      // application's item could carry a key that exists here too.
      ours = item.app_.lock().get() == &app && items.contains(item.key_);
    }
    if (!ours) {
      return fail(ErrorKind::InvalidInput,
                  "menu item \"" + item.id() + "\" does not belong to this application");
    }
    spec.menu.emplace_back(item.key_);
    record->items.push_back(item.key_);
  }
  Status built = backend->create_tray(spec);
  if (!built) return std::unexpected(built.error());
  {
    std::lock_guard lock(mutex);
    // Until this point find_tray does not know the id, so events the backend reports while it
    // creates the tray are dropped.
    trays.push_back(record);
  }
  return TrayIcon(app.weak_from_this(), record->id);
}

// ---------------------------------------------------------------------------------------------
// App

Result<MenuItem> App::menu_item(std::string id, std::string text, bool enabled) {
  // The closure is mutable so that it can move its captured strings onward, which makes it good
  // for a single run.
  return query([this, id = std::move(id), text = std::move(text), enabled]() mutable {
    return core_->create_item(std::move(id), std::move(text), enabled);
  });
}

Result<TrayIcon> App::build_tray(TrayOptions options) {
  return query([this, options = std::move(options)]() mutable {
    return core_->build_tray(std::move(options));
  });
}

std::optional<TrayIcon> App::tray(std::string_view id) const {
  auto record = core_->find_tray(id);
  if (!record) return std::nullopt;
  // A const App yields only a weak pointer to const, while the handle needs one through which it
  // can change the tray.
  return TrayIcon(const_cast<App*>(this)->weak_from_this(), record->id);
}

// ---------------------------------------------------------------------------------------------
// The MenuItem and TrayIcon handles

Status MenuItem::set_text(std::string text) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  // Shared by both paths below. It repeats its checks when it runs, since the loop may have ended
  // or the item gone while the task was queued.
  auto apply = [core, key = key_, id = id_, text = std::move(text)]() -> Status {
    if (core->finished()) return std::unexpected(detail::loop_ended_error());
    {
      std::lock_guard lock(core->mutex);
      if (!core->items.contains(key)) return std::unexpected(item_gone(id));
    }
    Status done = core->backend->set_item_text(key, text);
    // The stored text changes only after the backend has accepted it, so text() does not report a
    // refused value. The mutex is not held during the backend call.
    if (done) {
      std::lock_guard lock(core->mutex);
      core->items[key].text = text;
    }
    return done;
  };
  // On the main thread the caller gets the real result. Elsewhere the status says only whether the
  // task was queued, and a later failure is discarded.
  if (core->on_main()) return apply();
  return core->enqueue([apply = std::move(apply)] { (void)apply(); });
}

Status MenuItem::set_enabled(bool enabled) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  // Follows the same steps as set_text: check, backend, then registry, inline or queued depending
  // on the thread.
  auto apply = [core, key = key_, id = id_, enabled]() -> Status {
    if (core->finished()) return std::unexpected(detail::loop_ended_error());
    {
      std::lock_guard lock(core->mutex);
      if (!core->items.contains(key)) return std::unexpected(item_gone(id));
    }
    Status done = core->backend->set_item_enabled(key, enabled);
    if (done) {
      std::lock_guard lock(core->mutex);
      core->items[key].enabled = enabled;
    }
    return done;
  };
  if (core->on_main()) return apply();
  return core->enqueue([apply = std::move(apply)] { (void)apply(); });
}

std::string MenuItem::text() const {
  auto app = app_.lock();
  if (!app) return {};
  // Reads the registry, not the backend, so it works from any thread. Right after a set_text from
  // another thread it can still return the old text, and an unknown item gives an empty string.
  std::lock_guard lock(app->core_->mutex);
  auto it = app->core_->items.find(key_);
  return it == app->core_->items.end() ? std::string() : it->second.text;
}

bool MenuItem::enabled() const {
  auto app = app_.lock();
  if (!app) return false;
  std::lock_guard lock(app->core_->mutex);
  auto it = app->core_->items.find(key_);
  // An unknown item counts as disabled, as does one whose application is gone.
  return it != app->core_->items.end() && it->second.enabled;
}

Status TrayIcon::set_tooltip(std::string text) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  // The tooltip is passed to the backend without a copy in TrayRecord, so there is nothing to
  // update afterwards.
  auto apply = [core, id = id_, text = std::move(text)]() -> Status {
    if (core->finished()) return std::unexpected(detail::loop_ended_error());
    if (!core->find_tray(id)) {
      return fail(ErrorKind::NotFound, "tray icon \"" + id + "\" is gone");
    }
    return core->backend->set_tray_tooltip(id, text);
  };
  if (core->on_main()) return apply();
  return core->enqueue([apply = std::move(apply)] { (void)apply(); });
}

Status TrayIcon::show_menu() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  // Uses query instead of the queue, so the caller learns the outcome on other threads too.
  return app->query([core, id = id_]() -> Status {
    if (!core->find_tray(id)) {
      return fail(ErrorKind::NotFound, "tray icon \"" + id + "\" is gone");
    }
    return core->backend->show_tray_menu(id);
  });
}

// ---------------------------------------------------------------------------------------------
// BackendPort: what the backend reports of the tray

void BackendPort::menu_event(const std::string& tray, ItemId item) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_tray(tray);
  // The shared record keeps the callback alive while it runs. Events for unknown trays, trays
  // without a handler or an ended loop are ignored.
  if (!record || !record->on_menu_event || core.finished()) return;
  std::string id;
  {
    std::lock_guard lock(core.mutex);
    auto it = core.items.find(item);
    if (it == core.items.end()) return;
    // Copied out so that the callback runs without the mutex; it may call set_text or text(),
    // which lock it themselves. The application sees the id it chose, not the numeric key.
    id = it->second.id;
  }
  core.guarded([&] { record->on_menu_event(app_, id); });
}

void BackendPort::tray_icon_event(const std::string& tray, const TrayIconEvent& event) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_tray(tray);
  if (!record || !record->on_icon_event || core.finished()) return;
  TrayIcon icon(app_.weak_from_this(), record->id);
  // The handler gets a fresh handle, valid to copy and keep, because it refers to the tray by id
  // and holds the application only weakly.
  core.guarded([&] { record->on_icon_event(icon, event); });
}

} // namespace pelmora::platform
