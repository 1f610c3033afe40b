#pragma once
// The gate thread: every 5 seconds, and at once when a quick unlock wakes it, it asks the wizard
// service for the gate step, keeps the gate value in the Shell record, locks the product windows
// on a new step, opens the window a quick unlock was waiting for, shows the wizard when the service
// offers an update, keeps the tray's "update-check", "open" and "dashboard" items in line with the
// account state, and carries the update steps: when a check is due, telling the service which
// version is staged, and starting the install of an approved version once the account is locked.

#include "access/gate_wakeup.h"
#include "access/update_road.h"
#include "base/clock.h"
#include "platform/window_shell.h"
#include "recovery/layout.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace pelmora {

inline constexpr std::chrono::seconds GATE_PERIOD{5};
// A stored Done survives missing answers for this long after the last good one.
inline constexpr std::chrono::seconds DONE_KEPT_WITHOUT_ANSWER{30};
// An automatic update check is due this long after the last one began.
inline constexpr std::chrono::seconds UPDATE_CHECK_EVERY{21'600};
// The staged version is announced to the service at most this often.
inline constexpr std::chrono::seconds ANNOUNCE_EVERY{60};

// Binds a TCP listener to 127.0.0.1:`port` and closes it at once: false when the bind failed (the
// port is held by another process, or cannot be bound at all).
bool loopback_port_free(std::uint16_t port);

struct GateThreadInputs {
  platform::AppHandle app;
  Layout layout;
  std::filesystem::path data;
  std::string wizard_secret;
  // The start's probe found the service port held by another process.
  bool port_held = false;
  platform::MenuItem update_check;
  platform::MenuItem open;
  platform::MenuItem dashboard;
  std::shared_ptr<UpdateRoad> updates; // never null
};

// The gate thread's body; it asks the wizard service on wizard_service_port(). Runs until the
// application has gone or is ending. A thread it cannot start (the account check, the install) is
// the fatal error "failed to spawn thread".
void run_gate_thread(GateThreadInputs inputs);

} // namespace pelmora
