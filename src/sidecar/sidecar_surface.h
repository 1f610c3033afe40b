#pragma once
// What the status loop and the microphone indicator reach outside the sidecar: the access gate's
// flags and lock-out, the shell app's windows and its tray. The shell app implements it and hands
// it to both threads at start. Every call may come from a worker thread; window requests are
// carried out on the main thread, a query waits for its answer, and failures of the window layer
// are dropped (a failed query answers false).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace pelmora {

// The pages the status loop names for the main window, by their numbers.
enum class MainPage : std::uint8_t {
  Loading = 0,     // the embedded loading page
  AssistantUi = 1, // http://127.0.0.1:5173/
  Recovery = 2,    // the embedded recovery page
  PortTaken = 3,   // the embedded port-taken page
};

class SidecarSurface {
public:
  virtual ~SidecarSurface() = default;

  // ---- the access gate
  // A stranger has held a loopback port for more than 5 proof cycles in a row.
  virtual bool stranger() = 0;
  // The port guard could not write a new UI secret the last time it tried.
  virtual bool secret_unwritten() = 0;
  // The assistant UI was healthy in the last status handed to set_ui_health.
  virtual bool ui_up() = 0;
  // Sets the loopback UIs' health flags from a supervisor status (null when it was unreadable).
  virtual void set_ui_health(const nlohmann::json& status) = 0;
  // The tray's status line for the account's state: its own sentence while it is locked or in
  // the background, `status_text` otherwise.
  virtual std::string tray_label(std::string_view status_text) = 0;
  // The product windows go and the wizard comes for a new step of the gate.
  virtual void lock_out(std::string_view step) = 0;

  // ---- the self-update
  // The tray text of the update state in a supervisor status as polled (any text).
  virtual std::string update_state_label(std::string_view status_text) = 0;

  // The tray "tray": keeps the text as its pending tooltip and applies it from the main thread.
  virtual void set_tooltip(std::string text) = 0;

  // ---- "main"
  virtual bool main_exists() = 0;
  // It exists and answers visible.
  virtual bool main_on_screen() = 0;
  // The assistant UI is drawn in it: its finished page on http://127.0.0.1:5173, no load started
  // since, and the document titled exactly "Pelmora".
  virtual bool main_drawn() = 0;
  // Whether it is due to be sent to `wanted` (`last`: the kind it was last sent to).
  virtual bool main_navigation_due(MainPage wanted, MainPage last,
                                   std::uint64_t seconds_since_navigation) = 0;
  // Sends it to the page of `kind`; false when that could not be asked.
  virtual bool navigate_main(MainPage kind) = 0;
  // The way back from a lock-out: the application comes forward, "main" is shown, and a visible
  // wizard gets the keyboard focus.
  virtual void main_forward() = 0;

  // ---- "wizard"
  virtual bool wizard_exists() = 0;
  virtual bool wizard_visible() = 0;
  virtual bool wizard_minimised() = 0;
  // Its latest recorded page is a product page (http on 127.0.0.1, port 5173, 5174 or 5175).
  virtual bool wizard_on_product_page() = 0;
  // Shows it as a request to open it under the gate would.
  virtual void show_wizard() = 0;
  virtual void hide_wizard() = 0;
  // Sends it back to its own page unless it is there.
  virtual void back_to_setup() = 0;

  // ---- the others
  virtual void hide_dashboard() = 0;
  // "mic-indicator": shown without focus after the application was unhidden without being
  // activated, or hidden; nothing when the window does not exist.
  virtual void show_mic_indicator() = 0;
  virtual void hide_mic_indicator() = 0;
};

} // namespace pelmora
