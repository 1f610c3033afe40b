/*
 * Turns run events and termination signals into hiding windows and stopping the sidecar. An
 * orderly quit hides everything and asks the loop to exit; the exit event then hides again,
 * withdraws the owner prompt and shuts the sidecar down. When the main loop does not answer, a
 * worker thread does the same work without touching windows. Both paths share one atomic flag, so
 * the counted start is given back at most once.
 */
#include "app/run_events.h"

#include "access/gate.h"
#include "access/lock.h"
#include "app/navigation_rules.h"
#include "app/page_record.h"
#include "app/window_lifecycle.h"
#include "app/window_set.h"
#include "base/guarded.h"
#include "platform/owner_auth.h"
#include "platform/presence.h"
#include "platform/termination_signals.h"
#include "recovery/events_log.h"
#include "sidecar/shell.h"
#include "update/pending_update.h"

namespace pelmora {

namespace {

Guarded<std::optional<std::string>> APP_VERSION;

void give_back_counted_start(const Shell& shell) {
  // Only a record for the running version with tries left to count is changed: 2 becomes 1, 0
  // stays 0, and the exhausted mark is kept.
  const auto record = read_pending(shell.layout.data);
  if (!record || record->to != app_version() || record->tries == TRIES_EXHAUSTED) return;
  (void)write_pending(shell.layout.data, record->from, record->to,
                      record->tries == 0 ? 0 : record->tries - 1);
}

} // namespace

std::atomic<bool> HIDE_EVERYTHING_ONCE{false};

bool set_app_version(std::string version) {
  bool set = false;
  (void)APP_VERSION.write([&](std::optional<std::string>& current) {
    if (current) return;
    current = std::move(version);
    set = true;
  });
  return set;
}

std::string app_version() {
  return APP_VERSION.get().value_or(std::nullopt).value_or("");
}

namespace {

// Once per run, and only with the gate settled.
void give_back_counted_start_once(platform::App& app) {
  if (const auto shell = app.state<Shell>()) {
    // The gate is tested first, so a quit with an unsettled gate leaves the flag clear for a later
    // call. The exchange lets just one thread through.
    if (gate_of(app).kind != Gate::Kind::Unsettled && !HIDE_EVERYTHING_ONCE.exchange(true))
      give_back_counted_start(*shell);
  }
}

} // namespace

void hide_everything(platform::App& app) {
  give_back_counted_start_once(app);
  for (const auto& window : app.windows())
    recovery::hide(window);
  auto& presence = app.presence();
  (void)presence.hide_app();
  (void)presence.set_activation_policy(platform::ActivationPolicy::Accessory);
  (void)presence.hide_app();
  presence.flush_display();
}

void quit(platform::App& app) {
  hide_everything(app);
  app.exit(0);
}

void on_termination_signal(platform::App& app, int signal) {
  recovery::note_event("quit: " + platform::termination::signal_name(signal) + " received");
  quit(app);
}

void on_unanswered_termination(platform::App& app, int signal) {
  recovery::note_event("quit: " + platform::termination::signal_name(signal) +
                       " received; the main loop did not take it in " +
                       std::to_string(UNANSWERED_QUIT_LIMIT.count() / 1000) +
                       " s, stopping without it");
  give_back_counted_start_once(app);
  app.owner_auth().withdraw();
  if (const auto shell = app.state<Shell>()) shell->shutdown();
}

void on_forced_end(platform::App& app, int signal) {
  recovery::note_event("quit: " + platform::termination::signal_name(signal) +
                       " received again, ending at once");
  if (const auto shell = app.state<Shell>()) shell->end_tree_at_once();
}

void on_run_event(platform::App& app, platform::RunEvent& event) {
  using Kind = platform::RunEvent::Kind;
  switch (event.kind) {
  case Kind::Exit:
    hide_everything(app);
    // A prompt still open goes with the program, at the authority too.
    app.owner_auth().withdraw();
    if (const auto shell = app.state<Shell>()) shell->shutdown();
    break;
  case Kind::WindowCloseRequested: {
    // The close is refused before hiding, so the window and its page live on and can be shown
    // again.
    event.prevent_close();
    if (const auto window = app.window(event.label)) recovery::hide(*window);
    // The wizard counts as a product window only while its latest page is a loopback UI; closing
    // it on an embedded page reports nothing.
    if (event.label == "main" || event.label == "dashboard" ||
        (event.label == "wizard" && is_product_page(recovery::page_url("wizard"))))
      product_hidden(app);
    break;
  }
  case Kind::Reopen: {
    auto& presence = app.presence();
    // Without presence support the window opens straight away, and the other two questions are not
    // asked.
    if (!presence.available() || presence.is_active() ||
        presence.activation_policy() == platform::ActivationPolicy::Regular)
      open_checked(app, "main");
    break;
  }
  // Nothing is prevented here, so the exit goes ahead and the cleanup waits for the Exit event.
  case Kind::ExitRequested:
    break;
  }
}

} // namespace pelmora
