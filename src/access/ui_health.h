#pragma once
// Health of the sidecar's loopback user interfaces, as the supervisor last reported it. The status
// loop writes the flags; the navigation rules read them before a window may load a loopback UI.

#include <array>
#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace pelmora::ui_secret {

// The loopback UIs' ports: 5173 assistant-ui, 5174 control-center, 5175 accounts-ui.
inline constexpr std::array<std::uint16_t, 3> UI_PORTS = {5173, 5174, 5175};

// Written with release and read with acquire ordering; all start false.
extern std::atomic<bool> UI_UP;       // assistant-ui, port 5173
extern std::atomic<bool> CONTROL_UP;  // control-center, port 5174
extern std::atomic<bool> ACCOUNTS_UP; // accounts-ui, port 5175

// Raised while a stranger has held a loopback port for more than 5 proof cycles in a row; the
// status loop turns a lasting one into the port-taken page and tray text.
extern std::atomic<bool> STRANGER;

// Raised while the port guard's last attempt to write a new UI secret failed: the gate stays shut
// until one is written, and the status loop tells the person so.
extern std::atomic<bool> SECRET_UNWRITTEN;

// Sets each flag to whether status["services"][<service>]["healthy"] is the JSON value true.
// Anything else (a missing member, another type, a status that is not an object) gives false.
void set_ui_health(const nlohmann::json& status);

// The health flag of the UI on `port`; false without a port and for every other port.
bool ui_port_ready(std::optional<std::uint16_t> port);

} // namespace pelmora::ui_secret
