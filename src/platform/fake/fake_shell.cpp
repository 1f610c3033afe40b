/*
 * Plays the window system in memory: windows, trays and menu items are map entries that the
 * backend calls change and the test reads back as copies. Most scripted actions look up a window's
 * id by label and schedule a task on the port; turn() then runs the pending tasks. A page load
 * crosses several turns, from begin_load() through the navigation decision to complete_load(). The
 * state is guarded by mutex_, which is not recursive, so it is released before calls into the
 * port, whose handlers may come back into this object.
 */
#include "platform/fake/fake_shell.h"

#include "platform/app_origin.h"
#include "platform/page_commands.h"

#include <algorithm>
#include <cctype>

namespace pelmora::platform::fake {

namespace {

Error injected(std::string_view what) {
  return Error(ErrorKind::Other, "injected failure: " + std::string(what));
}

// The <title> of an HTML text, found without parsing (test pages are simple).
std::optional<std::string> html_title(const std::string& body) {
  // Lowercasing keeps the length, so positions found in the copy also hold in the original text,
  // whose letter case the title keeps.
  std::string lower(body.size(), '\0');
  std::transform(body.begin(), body.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto open = lower.find("<title>");
  if (open == std::string::npos) return std::nullopt;
  auto close = lower.find("</title>", open);
  if (close == std::string::npos) return std::nullopt;
  // 7 is the length of "<title>". For "<title>Hi</title>", open is 0 and close is 9, so two
  // characters from position 7 give "Hi".
  return body.substr(open + 7, close - open - 7);
}

} // namespace

std::shared_ptr<FakeShell> FakeShell::make(FakeOptions options) {
  return std::make_shared<FakeShell>(std::move(options));
}

// options_ is declared before monitor_ and auto_finish_, so it is already filled when they copy
// from it. The copies can be changed later through the knobs.
FakeShell::FakeShell(FakeOptions options)
    : options_(std::move(options)), monitor_(options_.monitor),
      auto_finish_(options_.auto_finish_loads) {}

FakeShell::~FakeShell() = default;

Result<AppHandle> FakeShell::build(AppBuilder builder, AppContext context) {
  // shared_from_this() needs a shell that a shared_ptr already owns, which make() provides.
  auto app = App::create(shared_from_this(), std::move(builder), std::move(context));
  if (app) {
    std::lock_guard lock(mutex_);
    // Held weakly: the shell does not keep the application alive, and app() gives null once it is
    // gone.
    app_ = *app;
  }
  return app;
}

AppFactory FakeShell::factory() {
  // The factory holds a shared pointer, so the shell lives at least as long as the factory does.
  return [self = shared_from_this()](AppBuilder builder, AppContext context) {
    return self->build(std::move(builder), std::move(context));
  };
}

AppHandle FakeShell::app() const {
  std::lock_guard lock(mutex_);
  return app_.lock();
}

// ---- the main queue

void FakeShell::attach(BackendPort* port) {
  // Not owned. The pointer is atomic because other threads read it without the mutex; while it is
  // null, scripted actions have no effect.
  port_ = port;
}

void FakeShell::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  woken_cv_.notify_all();
}

bool FakeShell::turn() {
  BackendPort* port = port_;
  {
    std::lock_guard lock(mutex_);
    if (!woken_ || port == nullptr) return false;
    // Cleared before the tasks run, so a wake() that comes during run_pending() sets it again and
    // leads to another turn instead of being lost.
    woken_ = false;
  }
  port->run_pending();
  return true;
}

void FakeShell::rethrow_fatal() {
  BackendPort* port = port_;
  if (port == nullptr) return;
  if (auto error = port->take_fatal()) std::rethrow_exception(error);
}

void FakeShell::run_until_idle() {
  for (;;) {
    if (turn()) {
      rethrow_fatal();
      continue;
    }
    std::unique_lock lock(mutex_);
    // Both conditions are read under one lock. A second-launch callback may still post work from
    // another thread, so an empty queue alone does not mean idle.
    if (running_second_launches_ == 0 && !woken_) return;
    woken_cv_.wait(lock, [&] { return woken_ || running_second_launches_ == 0; });
  }
}

bool FakeShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The queue is drained before done() is asked, so the test sees the effects of the queued
    // tasks. The limit is checked last, so even a limit of zero gets one full attempt.
    while (turn())
      rethrow_fatal();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    // Short slices: `done` may turn true through a thread that posts nothing.
    woken_cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return woken_; });
  }
}

void FakeShell::run_loop() {
  {
    std::lock_guard lock(mutex_);
    // Lets the loop run again after an earlier stop; a stop counts from here on.
    stopped_ = false;
  }
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      woken_cv_.wait(lock, [&] { return woken_ || stopped_; });
      // Stop wins over a pending wake: woken_ stays set, and the queued work is left for a later
      // turn.
      if (stopped_) return;
    }
    turn();
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
}

void FakeShell::stop_loop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  woken_cv_.notify_all();
}

// ---- the person and the system

std::optional<WindowId> FakeShell::live_id(std::string_view label) const {
  // Labels are resolved when the action is called, and the tasks carry the id. A window built
  // later under the same label is therefore not hit by an older task.
  std::lock_guard lock(mutex_);
  for (const auto& [id, state] : windows_) {
    if (state.label == label) return id;
  }
  return std::nullopt;
}

void FakeShell::request_close(std::string_view label) {
  auto id = live_id(label);
  if (!id || port_ == nullptr) return;
  port_.load()->schedule([this, id = *id] { port_.load()->close_requested(id); });
}

void FakeShell::request_exit(int code) {
  if (port_ != nullptr) port_.load()->exit_requested(code);
}

void FakeShell::reopen(bool has_visible_windows) {
  if (port_ == nullptr) return;
  port_.load()->schedule(
      [this, has_visible_windows] { port_.load()->reopen(has_visible_windows); });
}

void FakeShell::second_launch(std::vector<std::string> args, std::string cwd) {
  if (port_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    // Counted before the port gets the launch, so run_until_idle() cannot see zero while the
    // callback is still to come.
    ++running_second_launches_;
  }
  port_.load()->second_launch(std::move(args), std::move(cwd), [this] {
    std::lock_guard lock(mutex_);
    --running_second_launches_;
    woken_cv_.notify_all();
  });
}

void FakeShell::click_menu_item(std::string_view tray, std::string_view item_id) {
  if (port_ == nullptr) return;
  // The menu holds item keys, while the caller gives the item's text id, so the key is searched
  // through items_. Separators are empty entries and are skipped; an unknown tray or item produces
  // no event.
  std::optional<ItemId> key;
  {
    std::lock_guard lock(mutex_);
    auto found = trays_.find(tray);
    if (found == trays_.end()) return;
    for (const auto& entry : found->second.spec.menu) {
      if (!entry) continue;
      auto item = items_.find(*entry);
      if (item != items_.end() && item->second.id == item_id) key = *entry;
    }
  }
  if (!key) return;
  port_.load()->schedule(
      [this, tray = std::string(tray), key = *key] { port_.load()->menu_event(tray, key); });
}

void FakeShell::tray_icon_event(std::string_view tray, TrayIconEvent event) {
  if (port_ == nullptr) return;
  port_.load()->schedule(
      [this, tray = std::string(tray), event] { port_.load()->tray_icon_event(tray, event); });
}

void FakeShell::on_menu_shown(std::function<void()> while_open) {
  std::lock_guard lock(mutex_);
  while_menu_open_ = std::move(while_open);
}

// ---- pages

std::optional<std::string> FakeShell::title_of(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    auto scripted = page_titles_.find(url);
    // A scripted title goes first and needs no served page, so it also works for addresses outside
    // the app origin.
    if (scripted != page_titles_.end()) return scripted->second;
  }
  if (!is_app_origin_url(url) || port_ == nullptr) return std::nullopt;
  std::string path = url.substr(app_origin().size());
  auto cut = path.find_first_of("?#");
  if (cut != std::string::npos) path.resize(cut);
  if (path.empty()) path = "/";
  SchemeResponse response = port_.load()->serve(path);
  if (response.status != 200) return std::nullopt;
  return html_title(response.body);
}

// Scheduled rather than run at once, so create_window(), load_url() and reload() return before the
// navigation rules are asked.
void FakeShell::begin_load(WindowId id, std::string url) {
  if (port_ == nullptr) return;
  port_.load()->schedule([this, id, url = std::move(url)] {
    {
      std::lock_guard lock(mutex_);
      if (!windows_.contains(id)) return;
    }
    if (!port_.load()->decide_navigation(id, url)) {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(id);
      // A refused navigation leaves the current document, its title and its loading state as they
      // were.
      if (it != windows_.end()) it->second.refused_navigations.push_back(url);
      return;
    }
    bool finish = false;
    {
      std::lock_guard lock(mutex_);
      // Looked up again because the mutex was free during the decision, and a handler may have
      // destroyed the window.
      auto it = windows_.find(id);
      if (it == windows_.end()) return;
      WindowState& state = it->second;
      // A new document begins here, so what belonged to the old one is reset. The ops, events and
      // evaluated scripts describe the window and carry on. Init scripts are copied as a record;
      // no script is executed.
      state.url = url;
      state.title.clear();
      state.loading = true;
      state.scripts_run = state.spec.init_scripts;
      state.page_saw.clear();
      ++state.loads_started;
      finish = auto_finish_;
    }
    // Started is reported before the completion is queued, so the hook sees it ahead of Finished.
    // With auto-finish off, the load stays open until finish_load().
    port_.load()->page_load(id, url, PageLoad::Started);
    if (finish) port_.load()->schedule([this, id, url] { complete_load(id, url); });
  });
}

void FakeShell::complete_load(WindowId id, const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(id);
    // Drops a completion that no longer fits. If a load of page B starts before page A's
    // completion runs, url is already B and A's completion does nothing; a crash has the same
    // effect by clearing loading.
    if (it == windows_.end() || !it->second.loading || it->second.url != url) return;
  }
  // Runs without the lock because title_of() takes it and calls the port. The window may vanish
  // meanwhile, hence the second lookup.
  auto title = title_of(url);
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    it->second.loading = false;
    if (title) it->second.title = *title;
  }
  // The title is reported before Finished, so a page-load hook can already rely on it. A page with
  // no title reports no change.
  if (title) port_.load()->title_changed(id, *title);
  port_.load()->page_load(id, url, PageLoad::Finished);
}

void FakeShell::page_navigates(std::string_view label, std::string url) {
  if (auto id = live_id(label)) begin_load(*id, std::move(url));
}

void FakeShell::finish_load(std::string_view label) {
  auto id = live_id(label);
  if (!id || port_ == nullptr) return;
  port_.load()->schedule([this, id = *id] {
    std::string url;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(id);
      if (it == windows_.end()) return;
      // The address is read on the task's own turn, so this finishes whichever load is current
      // then; with none open, complete_load() returns without effect.
      url = it->second.url;
    }
    complete_load(id, url);
  });
}

void FakeShell::set_title(std::string_view label, std::string title) {
  auto id = live_id(label);
  if (!id || port_ == nullptr) return;
  port_.load()->schedule([this, id = *id, title = std::move(title)] {
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(id);
      if (it == windows_.end()) return;
      // Stored before the port is told, so a handler that looks at the window finds the new title.
      it->second.title = title;
    }
    port_.load()->title_changed(id, title);
  });
}

void FakeShell::crash_web_content(std::string_view label) {
  auto id = live_id(label);
  if (!id || port_ == nullptr) return;
  port_.load()->schedule([this, id = *id] {
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(id);
      if (it == windows_.end()) return;
      // Ends an open load without a Finished report. The address is kept, so reload() brings back
      // the same page.
      it->second.loading = false;
      it->second.title.clear();
    }
    port_.load()->web_content_terminated(id);
  });
}

void FakeShell::page_opens_window(std::string_view label, std::string url) {
  auto id = live_id(label);
  if (!id || port_ == nullptr) return;
  port_.load()->schedule([this, id = *id, url = std::move(url)] {
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(id);
      if (it == windows_.end()) return;
      it->second.new_window_requests.push_back(url);
    }
    // Whatever the handler does, no window opens for the page.
    port_.load()->new_window_requested(id, url);
  });
}

// Returns at once with an empty outcome, which the port's callback fills in later. Caller and
// callback share the object, so either may let go first. With no such window, or one destroyed
// before the task runs, the outcome stays empty.
std::shared_ptr<PageCall> FakeShell::invoke(std::string_view label, std::string command,
                                            nlohmann::json args,
                                            std::optional<std::string> page_url) {
  auto call = std::make_shared<PageCall>();
  auto id = live_id(label);
  if (!id || port_ == nullptr) return call;
  port_.load()->schedule([this, id = *id, command = std::move(command), args = std::move(args),
                          page_url = std::move(page_url), call]() mutable {
    std::string from;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(id);
      if (it == windows_.end()) return;
      // Read on the task's turn: if a navigation gets there first, the call counts as coming from
      // the new document.
      from = page_url ? *page_url : it->second.url;
    }
    port_.load()->page_command(
        id, std::move(from), std::move(command), std::move(args),
        [call](CommandOutcome outcome) { call->outcome = std::move(outcome); });
  });
  return call;
}

std::shared_ptr<PageCall> FakeShell::post_message(std::string_view label, std::string text) {
  // Three ways out: a text that is no call gets an empty outcome, a refused one is answered here
  // without touching the queue, and a readable one goes through invoke().
  auto message = read_page_message(text);
  if (!message) return std::make_shared<PageCall>();
  if (message->refusal) {
    auto call = std::make_shared<PageCall>();
    call->outcome = CommandOutcome{false, *message->refusal};
    return call;
  }
  return invoke(label, std::move(message->command), std::move(message->args));
}

std::shared_ptr<PageCall> FakeShell::listen(std::string_view label, std::string event,
                                            std::uint32_t handler) {
  return invoke(label, "plugin:event|listen", {{"event", std::move(event)}, {"handler", handler}});
}

void FakeShell::set_page_title(std::string url, std::string title) {
  std::lock_guard lock(mutex_);
  // Matched against the whole address, query and fragment included, and looked up when a load
  // completes.
  page_titles_[std::move(url)] = std::move(title);
}

// ---- observation

std::optional<WindowState> FakeShell::window(std::string_view label) const {
  // Returns a copy, so a test has to ask again after turning the queue to see changes.
  std::lock_guard lock(mutex_);
  for (const auto& [id, state] : windows_) {
    if (state.label == label) return state;
  }
  return std::nullopt;
}

std::vector<std::string> FakeShell::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

std::optional<std::string> FakeShell::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

std::optional<TrayState> FakeShell::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = trays_.find(id);
  if (found == trays_.end()) return std::nullopt;
  const Tray& tray = found->second;
  TrayState out{.id = tray.spec.id,
                .tooltip = tray.spec.tooltip,
                .icon = tray.spec.icon,
                .menu_on_left_click = tray.spec.menu_on_left_click,
                .menus_shown = tray.menus_shown,
                .menu_open = tray.menu_open};
  // Entries are built from items_ at the time of the call, so changed texts and enabled states
  // show up. A key with no item gives an empty, disabled entry.
  for (const auto& entry : tray.spec.menu) {
    if (!entry) {
      out.menu.push_back(TrayEntry{.separator = true});
      continue;
    }
    auto item = items_.find(*entry);
    out.menu.push_back(TrayEntry{.id = item != items_.end() ? item->second.id : "",
                                 .text = item != items_.end() ? item->second.text : "",
                                 .enabled = item != items_.end() && item->second.enabled});
  }
  return out;
}

std::vector<int> FakeShell::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

int FakeShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

int FakeShell::clean_ups() const {
  std::lock_guard lock(mutex_);
  return clean_ups_;
}

// ---- knobs

void FakeShell::set_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  // No monitor is a successful query with an empty result; fail_monitor() makes the query itself
  // fail.
  monitor_ = monitor;
}

void FakeShell::fail_monitor(bool fail) {
  std::lock_guard lock(mutex_);
  fail_monitor_ = fail;
}

void FakeShell::fail_window_ops(std::string label, bool fail) {
  std::lock_guard lock(mutex_);
  // Kept by label, not id, so it can be set before the window exists and still applies to a later
  // window of that label.
  failing_windows_[std::move(label)] = fail;
}

void FakeShell::fail_window_builds(bool fail) {
  std::lock_guard lock(mutex_);
  fail_builds_ = fail;
}

void FakeShell::fail_menu_items(bool fail) {
  std::lock_guard lock(mutex_);
  fail_items_ = fail;
}

void FakeShell::fail_trays(bool fail) {
  std::lock_guard lock(mutex_);
  fail_trays_ = fail;
}

void FakeShell::set_auto_finish(bool on) {
  std::lock_guard lock(mutex_);
  // Read when a load starts; loads already under way finish the way they began.
  auto_finish_ = on;
}

// ---- ShellBackend: windows

Status FakeShell::check_ops(WindowId id) const {
  // The caller must hold mutex_, since this reads the maps without locking. An unknown window is
  // reported as NotFound before injected failures are considered.
  auto it = windows_.find(id);
  if (it == windows_.end()) return fail(ErrorKind::NotFound, "no such window");
  auto failing = failing_windows_.find(it->second.label);
  if (failing != failing_windows_.end() && failing->second) {
    return std::unexpected(injected("window " + it->second.label));
  }
  return {};
}

// Shared path of the window changes. fn runs with mutex_ held, so it must not call anything that
// locks it again. When the check fails fn does not run, so a failed request leaves no trace in
// ops.
template <class F> Status FakeShell::change(WindowId id, F&& fn) {
  std::lock_guard lock(mutex_);
  Status ok = check_ops(id);
  if (!ok) return ok;
  std::forward<F>(fn)(windows_.at(id));
  return {};
}

Status FakeShell::create_window(WindowId id, const WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    // A failed build leaves neither a window nor a load behind.
    if (fail_builds_) return std::unexpected(injected("window build"));
    WindowState state;
    state.id = id;
    state.label = spec.label;
    state.spec = spec;
    state.visible = spec.visible;
    // The window exists from here on, but its url stays empty until the first navigation is
    // allowed.
    windows_[id] = std::move(state);
  }
  begin_load(id, spec.url);
  return {};
}

void FakeShell::destroy_window(WindowId id) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(id);
  // An unknown id is ignored, so destroying a window twice records it once. Load tasks still
  // queued for the id find no entry and stop there.
  if (it == windows_.end()) return;
  if (focused_ == it->second.label) focused_.reset();
  destroyed_.push_back(it->second.label);
  windows_.erase(it);
}

Status FakeShell::set_visible(WindowId id, bool visible) {
  return change(id, [&](WindowState& state) {
    // The request is recorded even if nothing changes: showing a hidden window twice adds "show"
    // twice to ops but "visible" once to page_saw.
    state.ops.emplace_back(visible ? "show" : "hide");
    if (state.visible == visible) return;
    state.visible = visible;
    if (!visible && focused_ == state.label) {
      // The page loses the focus before it is told that it is hidden. A minimized window is
      // already off screen, so its page hears neither "visible" nor "hidden".
      state.page_saw.emplace_back("blur");
      focused_.reset();
    }
    if (!state.minimized) state.page_saw.emplace_back(visible ? "visible" : "hidden");
  });
}

Status FakeShell::set_minimized(WindowId id, bool minimized) {
  return change(id, [&](WindowState& state) {
    state.ops.emplace_back(minimized ? "minimize" : "unminimize");
    state.minimized = minimized;
  });
}

Status FakeShell::focus(WindowId id) {
  return change(id, [&](WindowState& state) {
    state.ops.emplace_back("focus");
    if (focused_ == state.label) return;
    // The old holder gets its "blur" before the new one gets "focus". Asking again for the window
    // that has the focus only adds to ops.
    if (focused_) {
      for (auto& entry : windows_) {
        if (entry.second.label == *focused_) entry.second.page_saw.emplace_back("blur");
      }
    }
    focused_ = state.label;
    // A window off screen still becomes the focused one, but its page is not told.
    if (state.visible && !state.minimized) state.page_saw.emplace_back("focus");
  });
}

Result<bool> FakeShell::is_visible(WindowId id) {
  std::lock_guard lock(mutex_);
  Status ok = check_ops(id);
  if (!ok) return std::unexpected(ok.error());
  const WindowState& state = windows_.at(id);
  // A minimized window counts as not visible, while its own visible flag is kept, so unminimizing
  // brings back the earlier answer.
  return state.visible && !state.minimized;
}

Result<bool> FakeShell::is_minimized(WindowId id) {
  std::lock_guard lock(mutex_);
  Status ok = check_ops(id);
  if (!ok) return std::unexpected(ok.error());
  return windows_.at(id).minimized;
}

Status FakeShell::load_url(WindowId id, const std::string& url) {
  Status ok = change(id, [&](WindowState& state) { state.ops.push_back("navigate " + url); });
  // Success means the request was taken, not that the page may load; a later refusal appears in
  // refused_navigations.
  if (ok) begin_load(id, url);
  return ok;
}

Status FakeShell::reload(WindowId id) {
  std::string url;
  Status ok = change(id, [&](WindowState& state) {
    state.ops.emplace_back("reload");
    // Before the first allowed load there is no current address, so the one the window was built
    // with is used. A reload passes the navigation rules again like any other load.
    url = state.url.empty() ? state.spec.url : state.url;
  });
  if (ok) begin_load(id, url);
  return ok;
}

Status FakeShell::evaluate(WindowId id, const std::string& script) {
  return change(id, [&](WindowState& state) {
    state.ops.emplace_back("eval");
    // The script is recorded and not run, so no result comes from it.
    state.evaluated.push_back(script);
  });
}

Result<std::optional<Monitor>> FakeShell::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (fail_monitor_) return std::unexpected(injected("monitor query"));
  return monitor_;
}

void FakeShell::deliver_event(WindowId id, const PageEvent& event) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(id);
  // Events for a window that is gone are dropped silently.
  if (it != windows_.end()) it->second.events.push_back(event);
}

void FakeShell::deliver_channel(WindowId id, std::uint32_t channel,
                                const nlohmann::ordered_json& message) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(id);
  if (it != windows_.end()) it->second.channel_messages.emplace_back(channel, message);
}

// ---- ShellBackend: tray

Status FakeShell::create_menu_item(ItemId item, const std::string& id, const std::string& text,
                                   bool enabled) {
  std::lock_guard lock(mutex_);
  if (fail_items_) return std::unexpected(injected("menu item"));
  items_[item] = Item{id, text, enabled};
  return {};
}

Status FakeShell::set_item_text(ItemId item, const std::string& text) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(item);
  if (it == items_.end()) return fail(ErrorKind::NotFound, "no such menu item");
  it->second.text = text;
  return {};
}

Status FakeShell::set_item_enabled(ItemId item, bool enabled) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(item);
  if (it == items_.end()) return fail(ErrorKind::NotFound, "no such menu item");
  it->second.enabled = enabled;
  return {};
}

Status FakeShell::create_tray(const TraySpec& spec) {
  std::lock_guard lock(mutex_);
  if (fail_trays_) return std::unexpected(injected("tray icon"));
  // A tray with the same id is replaced, and its shown count starts again at zero.
  trays_[spec.id] = Tray{spec};
  return {};
}

Status FakeShell::set_tray_tooltip(const std::string& tray, const std::string& text) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray);
  if (it == trays_.end()) return fail(ErrorKind::NotFound, "no such tray icon");
  it->second.spec.tooltip = text;
  return {};
}

Status FakeShell::show_tray_menu(const std::string& tray) {
  std::function<void()> while_open;
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(tray);
    if (it == trays_.end()) return fail(ErrorKind::NotFound, "no such tray icon");
    ++it->second.menus_shown;
    it->second.menu_open = true;
    // Copied so that it can run without the lock; the hook and the tasks below may call back into
    // the shell.
    while_open = while_menu_open_;
  }
  // A menu runs a loop of its own while it is open: queued tasks keep running.
  if (while_open) while_open();
  // Runs until no wake is pending, including work that the tasks themselves queue, and then the
  // menu counts as closed.
  while (turn()) {
  }
  std::lock_guard lock(mutex_);
  // Looked up afresh, since the tray map may have changed while the mutex was free.
  auto it = trays_.find(tray);
  if (it != trays_.end()) it->second.menu_open = false;
  return {};
}

// ---- ShellBackend: folders and process

std::optional<std::filesystem::path> FakeShell::data_root() {
  return options_.data_root;
}

std::optional<std::filesystem::path> FakeShell::home_dir() {
  return options_.home;
}

void FakeShell::clean_up_before_exit() {
  std::lock_guard lock(mutex_);
  ++clean_ups_;
}

void FakeShell::exit_process(int code) {
  {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  // Thrown instead of ending the test's process, so control never returns to the caller. The code
  // is recorded first, because nothing after the throw would run.
  throw ProcessEnding{code, false};
}

void FakeShell::restart_process() {
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  // The second member tells a restart from an exit: true here, false in exit_process().
  throw ProcessEnding{0, true};
}

} // namespace pelmora::platform::fake
