#pragma once
// The status loop: every 5 seconds, once the runtime check has passed, it keeps the supervisor
// running, reads its status, writes the tray's status and wake-word texts and the tooltip,
// publishes the loopback UIs' health, chooses the main window's page, reacts to edges of the gate
// and, once after setup, decides whether the wizard window may be hidden.

#include "platform/window_shell.h"
#include "recovery/layout.h"
#include "sidecar/sidecar_surface.h"
#include "sidecar/status_texts.h"
#include "sidecar/tray_status.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pelmora {

// The one-time decision whether to hide the wizard window after setup has been taken. The status
// loop sets it with an atomic swap; opening for a quick unlock and a lock-out clear it so that the
// decision is taken again.
extern std::atomic<bool> SETUP_HIDE_DECIDED;

// The person asked for the wizard window while it was neither visible nor minimised. Set by the
// window set's show_asked; cleared wherever the wizard-hiding decision is withdrawn.
extern std::atomic<bool> SETUP_ASKED_FOR;

// The status command's answer for one cycle: its output, or none when it gave nothing.
using StatusPoll = std::function<std::optional<std::string>()>;

// "status --json" through the supervisor command, with its 20-second deadline.
StatusPoll supervisor_status_poll(Layout layout);

struct StatusLoopInputs {
  std::weak_ptr<platform::App> app; // reached for the Shell record; the loop never holds it
  std::shared_ptr<SidecarSurface> surface;
  StatusPoll poll;
  platform::MenuItem status_item;
  platform::MenuItem wake_toggle;
  platform::MenuItem update_status; // the supervisor's update state
  TrayState tray_state;
  std::filesystem::path voice_enabled_path;
  std::filesystem::path voice_status_path;
};

class StatusLoop {
public:
  // The loop memory starts now, on the clock seam.
  explicit StatusLoop(StatusLoopInputs inputs);

  // One cycle, in order: the wizard-hiding decision, keeping the supervisor running, the status
  // reading, the tray texts and tooltip, the UI health, the gate edges and the main page.
  void cycle();

  // What the last cycle chose for the main window (for tests and notes).
  [[nodiscard]] MainPage wanted() const { return wanted_; }

private:
  void decide_wizard_hiding();

  StatusLoopInputs in_;
  std::chrono::steady_clock::time_point loop_start_;
  PollMemory polls_;
  SteadyMemory steadying_;
  std::optional<std::chrono::steady_clock::time_point> stranger_since_;
  MainPage shown_ = MainPage::Loading;
  MainPage wanted_ = MainPage::Loading;
  std::chrono::steady_clock::time_point last_navigation_;
  bool locked_out_ = false;
  bool recovery_last_cycle_ = false;
  bool drawn_last_cycle_ = false;
  std::optional<std::chrono::steady_clock::time_point> product_since_;
  bool product_noted_ = false;
};

} // namespace pelmora
