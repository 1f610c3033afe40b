#pragma once
// The port guard: twice a second it asks every holder of a loopback UI port to prove that it is
// the sidecar's own (access/holder_proof.h) and opens or shuts the cookie gate of every window that
// shows a loopback page. When proof is lost it draws a new UI secret and writes it to
// "secrets/ui-secret"; a stranger on a port for more than 5 cycles in a row raises
// ui_secret::STRANGER; every tenth fully proved cycle it starts the idle check. A new secret that
// cannot be written is noted with its cause and raises ui_secret::SECRET_UNWRITTEN until one is.

#include "access/holder_proof.h"
#include "access/ui_activity.h"
#include "access/ui_health.h"
#include "platform/window_shell.h"
#include "recovery/layout.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

inline constexpr std::chrono::milliseconds PORT_GUARD_PERIOD{500};
// Cycles in a row with a stranger on a port after which ui_secret::STRANGER is raised.
inline constexpr std::uint32_t STRANGER_CYCLES = 5;
inline constexpr std::uint64_t IDLE_CHECK_EVERY = 10;

std::filesystem::path ui_secret_path(const std::filesystem::path& data);

// Writes the UI secret to "secrets/ui-secret" in the data folder: the file owner-only (0600),
// replaced atomically and flushed. The folder is the setup hook's: it is neither made nor changed
// here, and one that is a link, another user's or open to other users receives nothing.
Status write_ui_secret(const std::filesystem::path& data, std::string_view secret);

// The gate call the port guard evaluates in a loopback window.
std::string gate_call(bool open, std::string_view secret);

// A window that shows a page on http://127.0.0.1 with an explicit port.
struct LoopbackWindow {
  platform::Window window;
  std::uint16_t port = 0;
};

// The port guard's state from one cycle to the next.
class PortGuard {
public:
  struct Options {
    std::uint16_t gateway_port = UI_GATEWAY_PORT;
    // The loopback UIs' ports: each that no window shows is asked after the shown ones, and only
    // a stranger there counts (nobody holding it is fine).
    std::vector<std::uint16_t> ui_ports{ui_secret::UI_PORTS.begin(), ui_secret::UI_PORTS.end()};
    std::chrono::milliseconds connect_limit = ui_secret::PROOF_CONNECT_LIMIT;
    std::chrono::milliseconds extension = ui_secret::PROOF_EXTENSION;
    // Starts the idle check; none: start_idle_check on the gateway port.
    std::function<void(platform::App& app, std::string ui_secret, std::uint64_t shown_seconds)>
        idle_check;
    // An old "ui-secret" stayed at start (it could not be removed): the runtime would take it for
    // the current secret, so a fresh one is written over it before any page gets one.
    bool rotate_first = false;
  };

  PortGuard(const platform::AppHandle& app, Layout layout, std::string ui_secret)
      : PortGuard(app, std::move(layout), std::move(ui_secret), Options{}) {}
  PortGuard(const platform::AppHandle& app, Layout layout, std::string ui_secret, Options options);

  // One cycle, without the pause before it. False once the application has gone or is ending.
  bool cycle();

  [[nodiscard]] const std::string& secret() const { return secret_; }
  [[nodiscard]] bool key_known() const { return key_.has_value(); }
  [[nodiscard]] std::uint32_t stranger_count() const { return strangers_; }
  [[nodiscard]] bool rotation_pending() const { return rotation_pending_; }

private:
  std::vector<LoopbackWindow> loopback_windows(platform::App& app) const;
  void evaluate(const std::vector<LoopbackWindow>& windows, bool open) const;
  void read_key();
  void rotate();
  void start_idle_check(platform::App& app);

  std::weak_ptr<platform::App> app_;
  Layout layout_;
  std::string secret_;
  Options options_;
  std::optional<std::string> key_;
  std::string refusal_noted_;   // why the key was last refused, once noted
  std::string unwritten_noted_; // why the last new UI secret could not be written, once noted
  std::uint64_t cycles_ = 0;
  bool previous_proved_ = false;
  std::uint32_t strangers_ = 0;
  bool rotation_pending_ = false;
};

// The port guard's loop: a cycle every 500 ms for the life of the application. The setup hook
// starts it on its own thread with a copy of the UI secret (and rotate_first as in Options).
void watch_ports(platform::AppHandle app, Layout layout, std::string ui_secret,
                 bool rotate_first = false);

} // namespace pelmora
