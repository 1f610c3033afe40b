#pragma once
// The gate thread, which keeps the gate value from the wizard service's answers, and the report
// that the product windows went off screen.

#include "platform/window_shell.h"
#include "recovery/layout.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pelmora {

inline constexpr std::uint16_t WIZARD_SERVICE_PORT = 18090;
inline constexpr std::chrono::seconds GATE_PERIOD{5};

// Binds a TCP listener to 127.0.0.1:`port` and closes it at once: false when the bind failed (the
// port is held by another process, or cannot be bound at all).
bool loopback_port_free(std::uint16_t port);

struct GateThreadInputs {
  platform::AppHandle app;
  Layout layout;
  std::filesystem::path data;
  std::string wizard_secret;
  bool port_held = false;
  platform::MenuItem update_check;
  platform::MenuItem open;
  platform::MenuItem dashboard;
  std::uint16_t port = WIZARD_SERVICE_PORT;
};

// Every 5 seconds: probes the service port again while it is held, asks the wizard service for the
// gate and keeps the answer in the Shell record (its step, or Done, and the answer time); a step
// that follows Done locks the product windows. Ends when the application has gone.
void run_gate_thread(GateThreadInputs inputs);

// When no product window is on screen any more: forgets since when one was, turns a Done gate into
// the step "background", locks the product windows and tells the wizard service.
void product_hidden(platform::App& app);

} // namespace pelmora
