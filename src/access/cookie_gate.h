#pragma once
// The cookie-gate script every window that can show a loopback UI carries ("main", "wizard",
// "dashboard"). It acts only on "http://127.0.0.1" pages of the loopback UI ports and keeps the UI
// secret in the "pelmora_ui" cookie only while the port guard's gate call says every port holder
// proved itself.

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora::ui_secret {

// The template as compiled in (cookie_gate.js), with its two placeholders.
std::string_view cookie_gate_template();

// The template with every "/*PORTS*/" replaced by the loopback UI ports ('5173','5174','5175') and
// every "/*GATEWAY*/" by the gateway port ('8787').
std::string ui_init_script();

} // namespace pelmora::ui_secret
