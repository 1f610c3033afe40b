#include "app/setup_hook.h"

#include "access/cookie_gate.h"
#include "access/port_guard.h"
#include "access/secrets.h"
#include "app/run_events.h"
#include "app/shell_update_road.h"
#include "app/sidecar_surface.h"
#include "app/tray_menu.h"
#include "app/window_set.h"
#include "base/clock.h"
#include "base/file_io.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "platform/app_origin.h"
#include "recovery/events_log.h"
#include "recovery/layout.h"
#include "recovery/legacy_stores.h"
#include "sidecar/mic_indicator.h"
#include "sidecar/shell.h"
#include "sidecar/supervisor_command.h"
#include "sidecar/voice.h"
#include "update/bundle_swap.h"
#include "update/first_launch.h"
#include "update/pending_update.h"
#include "update/roll_back.h"
#include "update/update_check.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

namespace {

bool is_hex_secret(std::string_view secret) {
  if (secret.size() < 32) return false;
  for (const char c : secret)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void note_failed_restore(const std::filesystem::path& data) {
  // Only in a real folder of ours: a link in the folder's place leads out of the data folder.
  const auto folder = open_own_folder(data / "update-rollback", 0, Tighten::No);
  if (!folder) return;
  const auto text = read_file(data / "update-rollback" / "restore-failed.txt", 1 << 20);
  if (!text || !is_utf8(*text)) return;
  recovery::note_event("update: the restore of the earlier version did not finish (robocopy " +
                       std::string(trim_white_space(*text)) +
                       "); install Pelmora again from the website");
  (void)::unlinkat(folder->fd.get(), "restore-failed.txt", 0);
}

Result<std::string> secret_for(std::string_view what) {
  auto secret = new_secret();
  if (!secret)
    return fail(secret.error().kind, "no secure random source for the " + std::string(what) + ": " +
                                         secret.error().message);
  return secret;
}

// The "secrets" folder: made owner-only when missing, and its write bits for other users taken
// away when they could write there (its other bits are the runtime's). One that is a link, not a
// folder or another user's is left as it is and gets no secret (the port guard refuses it too, so
// the gate stays shut), with a note.
std::optional<UniqueFd> secrets_folder(const std::filesystem::path& data) {
  const auto path = data / "secrets";
  (void)::mkdir(path.c_str(), 0700);
  auto folder = open_own_folder(path, 022, Tighten::Yes);
  if (!folder) {
    if (!folder.error().is(ErrorKind::NotFound))
      recovery::note_event("start: the secrets folder " + folder.error().message +
                           "; no secret is kept there");
    return std::nullopt;
  }
  if (folder->tightened_from)
    recovery::note_event("start: the secrets folder was writable by other users (" +
                         mode_text(*folder->tightened_from) + "); now " + mode_text(folder->mode));
  return std::move(folder->fd);
}

// An old secret that cannot be removed is noted and ends no start: the port guard writes a fresh
// one over it before any page gets a secret (false: it stayed).
bool clear_old_ui_secret(const std::optional<UniqueFd>& secrets) {
  if (!secrets) return true;
  if (::unlinkat(secrets->get(), "ui-secret", 0) == 0 || errno == ENOENT) return true;
  const Error error = Error::from_errno(errno);
  recovery::note_event("start: cannot clear the old UI secret: " + error.message);
  return false;
}

// The sidecar's environment names the running version; none while it is unset.
std::optional<std::string> running_version() {
  auto version = app_version();
  if (version.empty()) return std::nullopt;
  return version;
}

struct TrayItems {
  platform::MenuItem status, wake_toggle, mic, update_status, update_check, open, dashboard, wizard,
      quit;
};

Result<TrayItems> make_items(platform::App& app, const std::filesystem::path& data) {
  const auto wake = wake_label(voice_enabled(data / "voice.enabled"), "", false);
  const bool updates = updates_available(app);
  const std::string check_text =
      updates ? "Check for updates…" : "Updates not available in this version";

  TrayItems items;
  struct Spec {
    platform::MenuItem* item;
    const char* id;
    std::string text;
    bool enabled;
  };
  const Spec specs[] = {
      {&items.status, "status", "Starting…", false},
      {&items.wake_toggle, "wake-toggle", wake, true},
      {&items.mic, "mic-indicator", "Microphone: Off", false},
      {&items.update_status, "update-status", "Update status unavailable", false},
      {&items.update_check, "update-check", check_text, updates},
      {&items.open, "open", "Open Pelmora", true},
      {&items.dashboard, "dashboard", "Dashboard", true},
      {&items.wizard, "wizard", "Setup wizard…", true},
      {&items.quit, "quit", "Quit Pelmora", true},
  };
  for (const auto& spec : specs) {
    auto item = app.menu_item(spec.id, spec.text, spec.enabled);
    if (!item) return std::unexpected(item.error());
    *spec.item = std::move(*item);
  }
  return items;
}

// The runtime check reads the data folder and nothing of the shell: it runs on a thread of its
// own from the setup hook's secrets on, beside the rest of the hook, and the status thread takes
// its answer (waiting for it when it is not in yet). An exception of the check reaches the status
// thread as its own.
RuntimeCheck check_started_now(const std::filesystem::path& runtime, const RuntimeCheck& check) {
  auto answer = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> result = answer->get_future().share();
  spawn_thread("runtime-check", [answer, runtime, check] {
    try {
      const auto began = clock().steady_now();
      const bool passed = check(runtime);
      recovery::note_event(std::string("start: runtime check ") + (passed ? "passed" : "failed") +
                           " in " + ms_since(began) + " ms");
      answer->set_value(passed);
    } catch (...) {
      answer->set_exception(std::current_exception());
    }
  });
  return [result, runtime, check](const std::filesystem::path& root) {
    return root == runtime ? result.get() : check(root);
  };
}

} // namespace

std::string wizard_secret_script(std::string_view secret) {
  std::string script = "(function(){var l=window.location;if(l.protocol==='";
  script += platform::APP_SCHEME;
  script += ":'";
  // Without an http form of the app origin there is no host to admit: an empty host would match
  // about:blank and data: documents.
  if (const auto host = platform::app_http_host(); host && !host->empty())
    script += "||l.hostname==='" + *host + "'";
  script += "){Object.defineProperty(window,'__PELMORA_WIZARD_SECRET__',{value:'";
  script += secret;
  script += "',writable:false,configurable:false,enumerable:false});}})();";
  return script;
}

Status run_setup_hook(platform::App& app, const SetupInputs& inputs) {
  // 1-3: the folders.
  auto data_dir = app.data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  const Layout layout{plain_path(inputs.runtime), plain_path(*data_dir)};
  const auto& data = layout.data;

  // 4: old web-view stores.
  const auto left = window_storage::delete_legacy_stores(data, app.home_dir());
  if (!left.empty())
    std::fprintf(stderr,
                 "pelmora: %zu old window store(s) could not be deleted yet; the next start tries "
                 "again\n",
                 left.size());

  // The hidden folders an interrupted replacement of the bundle left beside it.
  if (const auto bundle = app_bundle()) updater::clear_leftovers(*bundle);

  // 5-7: the running version, its start count and the roll-back gate.
  (void)set_app_version(app.context().version);
  install_app_version_source(&running_version);
  const auto running = app_version();
  const auto record = count_update_start(data, running);
  if (record && record->to == running && record->tries >= ROLL_BACK_AT)
    (void)roll_back(app, layout, record->from, running);

  // 8: a restore that did not finish.
  note_failed_restore(data);

  // The runtime check, once a roll-back or a restore can no longer change the runtime.
  const RuntimeCheck check = check_started_now(inputs.runtime, inputs.check);

  // 9-12: the per-launch secrets and the window scripts.
  auto wizard_secret = secret_for("wizard secret");
  if (!wizard_secret) return std::unexpected(wizard_secret.error());
  if (!is_hex_secret(*wizard_secret))
    return fail(ErrorKind::InvalidData, "wizard secret is not hex");
  const std::string secret_script = wizard_secret_script(*wizard_secret);
  auto ui_secret = secret_for("UI secret");
  if (!ui_secret) return std::unexpected(ui_secret.error());
  auto quick_unlock_key = secret_for("quick-unlock key");
  if (!quick_unlock_key) return std::unexpected(quick_unlock_key.error());
  const std::string cookie_gate_script = ui_secret::ui_init_script();

  // 13: the old UI secret goes, from the folder checked above; the port guard writes a new one only
  // after a lost proof.
  const bool old_secret_stayed = !clear_old_ui_secret(secrets_folder(data));

  // 14: the wizard-service port.
  use_wizard_service_port(inputs.wizard_port);
  const bool port_held = !loopback_port_free(inputs.wizard_port);
  if (port_held)
    std::fprintf(stderr,
                 "pelmora: the setup service port %u is held by another process; the gate stays "
                 "closed\n",
                 static_cast<unsigned>(inputs.wizard_port));

  // 15-16: the shared record, and whether setup still has to be done.
  (void)app.manage(std::make_shared<Shell>(layout, *wizard_secret, *quick_unlock_key, *ui_secret));
  const bool show_wizard = needs_wizard(data);

  // 17-19: the tray.
  auto items = make_items(app, data);
  if (!items) return std::unexpected(items.error());
  const auto tray_state = make_tray_state();
  platform::TrayOptions tray;
  tray.id = std::string(TRAY_ID);
  tray.tooltip = "Pelmora - Starting…";
  tray.menu = {items->status,        items->wake_toggle,    items->mic,  platform::Separator{},
               items->update_status, items->update_check,   items->open, items->dashboard,
               items->wizard,        platform::Separator{}, items->quit};
  tray.icon = app.context().default_icon;
  tray.menu_on_left_click = false;
  tray.on_menu_event =
      TrayMenuHandler{layout, data / "voice.enabled", items->update_check, items->wake_toggle};
  tray.on_icon_event = recovery::tray_menu_on_release();
  if (auto built = app.build_tray(std::move(tray)); !built) return std::unexpected(built.error());

  // 20: the worker threads, in this order; each is detached when its handle drops.
  // Each body holds the application weakly, so the threads never keep it alive.
  const std::weak_ptr<platform::App> weak = app.handle();
  const std::shared_ptr<SidecarSurface> surface = sidecar_surface(app.handle());
  spawn_thread("mic-indicator", [=, item = items->mic] {
    if (auto held = weak.lock())
      run_mic_indicator(std::move(held), data / "voice.status.json",
                        data / "voice.page-status.json", item, tray_state, surface);
  });
  spawn_thread("first-launch", [=] {
    if (auto held = weak.lock())
      first_launch_after_update(std::move(held), layout, running, record);
  });
  spawn_thread("gate", [=, open = items->open, dashboard = items->dashboard,
                        check = items->update_check, secret = *wizard_secret] {
    if (auto held = weak.lock())
      run_gate_thread({std::move(held), layout, data, secret, port_held, check, open, dashboard,
                       std::make_shared<ShellUpdateRoad>()});
  });
  spawn_thread("port-guard", [=, secret = *ui_secret] {
    if (auto held = weak.lock()) watch_ports(std::move(held), layout, secret, old_secret_stayed);
  });
  const StatusWindows windows{
      .open =
          [cookie_gate_script, secret_script, show_wizard](platform::App& held) {
            build_window_set(held, cookie_gate_script, secret_script, show_wizard);
          },
      .check_failed = &show_check_failed};
  spawn_thread("status", [=, status = items->status, wake = items->wake_toggle,
                          update_status = items->update_status] {
    if (auto held = weak.lock())
      run_status_thread({std::move(held), layout, inputs.runtime, check, inputs.record_failure,
                         status, wake, update_status, tray_state, data / "voice.enabled",
                         data / "voice.status.json", windows, surface});
  });
  return {};
}

} // namespace pelmora
