/*
 * Turns one poll of the supervisor's status into tray texts, UI health flags, the page of the main
 * window and the wizard's visibility. Each cycle first settles the wizard question from the
 * previous cycle's results and lets the shell relaunch its supervisor, then polls, updates the
 * texts, chooses a page from the gate and the health flags, and navigates if due. What was shown,
 * drawn and locked out is kept for the next cycle, so that many actions happen on a change rather
 * than on each pass. The cycle takes no lock around that memory, so cycles must not overlap.
 */
#include "sidecar/status_loop.h"

#include "base/child_process.h"
#include "base/clock.h"
#include "recovery/events_log.h"
#include "sidecar/shell.h"
#include "sidecar/supervisor_command.h"
#include "sidecar/voice.h"

#include <nlohmann/json.hpp>

namespace pelmora {

// Claimed with an exchange before the wizard is touched, and reopened only when the gate turns out
// to have left Done in between.
std::atomic<bool> SETUP_HIDE_DECIDED{false};
// Only read here: once true, the finished setup leaves the wizard open.
std::atomic<bool> SETUP_ASKED_FOR{false};

namespace {

using namespace std::chrono_literals;

// Bounds the status command, and with it how long a cycle using this poll can block there.
constexpr auto STATUS_DEADLINE = 20s;
// How long the loop is young (the degraded text held back, the recovery page not yet due) and how
// long a stranger on a port must last before the port-taken page.
constexpr auto YOUNG = 120s;
constexpr auto STRANGER_LASTS = 120s;
constexpr auto PRODUCT_UNDRAWN_NOTE = 60s;

// A negative span gives 0 instead of wrapping to a huge unsigned number; 1.9 s gives 1.
std::uint64_t whole_seconds(std::chrono::steady_clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The gate value as stored, without the freshness rule of gate_of: unsettled without a record or
// when its lock is broken.
Gate stored_gate(const Shell* shell) {
  if (shell == nullptr) return Gate::unsettled();
  return shell->gate.read([](const Gate& gate) { return gate; }).value_or(Gate::unsettled());
}

const char* page_name(MainPage kind) {
  switch (kind) {
  case MainPage::Loading:
    return "the loading page";
  case MainPage::AssistantUi:
    return "the assistant UI";
  case MainPage::Recovery:
    return "the recovery page";
  case MainPage::PortTaken:
    return "the port-taken page";
  }
  return "another page";
}

// Every level is type-checked, so a null status or a missing or non-boolean "healthy" counts as
// unhealthy instead of throwing.
bool gateway_healthy(const nlohmann::json& status) {
  if (!status.is_object()) return false;
  const auto services = status.find("services");
  if (services == status.end() || !services->is_object()) return false;
  const auto gateway = services->find("ui-gateway");
  if (gateway == services->end() || !gateway->is_object()) return false;
  const auto healthy = gateway->find("healthy");
  return healthy != gateway->end() && healthy->is_boolean() && healthy->get<bool>();
}

} // namespace

StatusPoll supervisor_status_poll(Layout layout) {
  return [layout = std::move(layout)] {
    return run_capture(supervisor_cmd(layout, {"status", "--json"}), STATUS_DEADLINE);
  };
}

// `last_navigation_` copies `loop_start_`, so `loop_start_` must stay declared before it in the
// class.
StatusLoop::StatusLoop(StatusLoopInputs inputs)
    : in_(std::move(inputs)), loop_start_(clock().steady_now()), last_navigation_(loop_start_) {}

void StatusLoop::cycle() {
  SidecarSurface& surface = *in_.surface;
  const auto app = in_.app.lock();
  const auto shell = app ? app->state<Shell>() : nullptr;

  if (!SETUP_HIDE_DECIDED.load(std::memory_order_acquire)) decide_wizard_hiding();
  if (shell) shell->ensure_daemon();

  // The raw text feeds the update label and the JSON parse; the steadied text feeds only the tray
  // and wake labels.
  const std::string polled = status_after_poll(in_.poll(), polls_);
  const std::string steadied = steady_status(polled, steadying_);
  // Read after the poll, so time spent waiting for the supervisor counts towards the limits below.
  const auto now = clock().steady_now();

  const bool stranger = surface.stranger();
  bool port_flag = false;
  if (stranger) {
    if (!stranger_since_) stranger_since_ = now;
    // A stranger first seen at 300 s raises the flag from 420 s on; a single cycle without one
    // starts the count again.
    port_flag = now - *stranger_since_ >= STRANGER_LASTS;
  } else {
    stranger_since_.reset();
  }

  // No page can get a secret the shell cannot write: the product stays shut until it can, and
  // the person is told at once, in the tray and on the recovery page.
  const bool secret_unwritten = surface.secret_unwritten();

  (void)in_.update_status.set_text(surface.update_state_label(polled));

  const bool young = now - loop_start_ < YOUNG;
  const std::string label = secret_unwritten
                                ? "Pelmora can't write its UI secret file"
                                : surface.tray_label(tray_status(steadied, young, port_flag));
  (void)in_.status_item.set_text("Status: " + label);

  (void)in_.tray_state->write([&](TrayStatus& tray) {
    // Stored and shown under one lock, so the tooltip pairs this label with the current microphone
    // state.
    tray.status = label;
    surface.set_tooltip(tooltip(label, tray.microphone));
  });

  (void)in_.wake_toggle.set_text(wake_label(voice_enabled(in_.voice_enabled_path), steadied,
                                            mic_failed(in_.voice_status_path, epoch_seconds())));

  nlohmann::json status = nlohmann::json::parse(polled, nullptr, /*allow_exceptions=*/false);
  if (status.is_discarded()) status = nullptr;
  surface.set_ui_health(status);

  // The gateway must be healthy to enter the assistant UI, but not to stay there: a gateway lapse
  // alone doesn't pull the page away. `ui_up` reflects the status handed over just above.
  const bool ui_ready =
      !stranger && surface.ui_up() && (gateway_healthy(status) || shown_ == MainPage::AssistantUi);

  const Gate gate = stored_gate(shell.get());
  switch (gate.kind) {
  case Gate::Kind::Done:
    wanted_ = ui_ready    ? MainPage::AssistantUi
              : port_flag ? MainPage::PortTaken
                          : MainPage::Loading;
    break;
  case Gate::Kind::Unsettled:
    // At 119 s an unsettled gate still shows the loading page; from 120 s the recovery page.
    wanted_ = young ? MainPage::Loading : MainPage::Recovery;
    break;
  case Gate::Kind::Step:
    wanted_ = MainPage::Loading;
    break;
  }
  // A named step keeps the loading page even then, since the wizard has the person's attention.
  if (secret_unwritten && gate.kind != Gate::Kind::Step) wanted_ = MainPage::Recovery;

  const bool step = gate.kind == Gate::Kind::Step;
  // Lock-out and return run once per change of the gate; hiding the dashboard and sending the
  // wizard back repeat each cycle while they apply.
  if (step && !locked_out_) {
    surface.lock_out(gate.step);
    locked_out_ = true;
  } else if (!step && locked_out_) {
    surface.main_forward();
    locked_out_ = false;
  }
  if (gate.kind != Gate::Kind::Done) surface.hide_dashboard();
  if (step) surface.back_to_setup();

  // The wizard cannot mend a secret that cannot be written: it is not brought for that.
  const bool on_recovery = wanted_ == MainPage::Recovery && !secret_unwritten;
  if (on_recovery && !recovery_last_cycle_) surface.show_wizard();

  // A refused navigation leaves both the page and its time unchanged, so the next cycle can try
  // again.
  if (surface.main_exists() &&
      surface.main_navigation_due(wanted_, shown_, whole_seconds(now - last_navigation_)) &&
      surface.navigate_main(wanted_)) {
    if (wanted_ != shown_) recovery::note_event(std::string("main: sent to ") + page_name(wanted_));
    last_navigation_ = now;
    shown_ = wanted_;
  }

  const bool drawn = surface.main_drawn();
  if (drawn != drawn_last_cycle_)
    recovery::note_event(drawn ? "main: the main screen is drawn"
                               : "main: the main screen is not drawn any more");

  // Noted once per undrawn stretch; being drawn or leaving the page rearms it.
  if (shown_ == MainPage::AssistantUi && !drawn) {
    if (!product_since_) product_since_ = now;
    if (!product_noted_ && now - *product_since_ >= PRODUCT_UNDRAWN_NOTE) {
      recovery::note_event(
          "main: on the product page 60 s and the main screen not drawn yet; Setup stays open");
      product_noted_ = true;
    }
  } else {
    product_since_.reset();
    product_noted_ = false;
  }

  // Keeps the condition without the secret failure, so if that clears while recovery is still
  // wanted, the wizard is brought then.
  recovery_last_cycle_ = on_recovery;
  drawn_last_cycle_ = drawn;
}

void StatusLoop::decide_wizard_hiding() {
  SidecarSurface& surface = *in_.surface;
  const auto app = in_.app.lock();
  const auto shell = app ? app->state<Shell>() : nullptr;
  // `drawn_last_cycle_` is from the previous cycle, so hiding comes at the earliest one cycle
  // after the main screen was drawn.
  if (shown_ != MainPage::AssistantUi || stored_gate(shell.get()).kind != Gate::Kind::Done ||
      !drawn_last_cycle_ || !surface.main_on_screen())
    return;
  if (SETUP_HIDE_DECIDED.exchange(true)) return;
  // Without a wizard window the decision stays taken and nothing is noted.
  if (!surface.wizard_exists()) return;

  if (SETUP_ASKED_FOR.load()) {
    recovery::note_event("wizard: left open, the customer opened it");
  } else if (surface.wizard_on_product_page()) {
    recovery::note_event("wizard: left open, it shows a product page");
  } else if (stored_gate(shell.get()).kind != Gate::Kind::Done) {
    // The gate is read a second time because it can change after the first check; clearing the
    // flag lets a later cycle decide again.
    SETUP_HIDE_DECIDED.store(false);
    recovery::note_event(
        "wizard: not hidden, the account locked or couldn't be verified meanwhile");
  } else if (surface.wizard_visible() || surface.wizard_minimised()) {
    surface.hide_wizard();
    recovery::note_event("wizard: hidden, setup finished and the main screen drawn");
  } else {
    // Hidden here as well; only the note differs from the branch above.
    surface.hide_wizard();
    recovery::note_event("wizard: setup finished, its window was not on screen");
  }
}

} // namespace pelmora
