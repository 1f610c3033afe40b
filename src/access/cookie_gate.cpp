/*
 * Builds the script by text substitution on a fresh copy of the compiled-in template, putting the
 * UI ports as a comma-separated list of quoted strings, and the gateway port, in place of their
 * markers.
 */
#include "access/cookie_gate.h"

#include "access/cookie_gate_template.h"
#include "access/ui_activity.h"
#include "access/ui_health.h"

#include <array>

namespace pelmora::ui_secret {

namespace {

std::string quoted(std::uint16_t port) {
  return "'" + std::to_string(port) + "'";
}

// The search resumes behind the inserted value, so a value that contained the placeholder would
// not loop forever.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

} // namespace

std::string_view cookie_gate_template() {
  return COOKIE_GATE_TEMPLATE;
}

std::string ui_init_script() {
  std::string ports;
  for (const auto port : UI_PORTS) {
    if (!ports.empty()) ports += ",";
    ports += quoted(port);
  }
  std::string script(cookie_gate_template());
  replace_all(script, "/*PORTS*/", ports);
  replace_all(script, "/*GATEWAY*/", quoted(UI_GATEWAY_PORT));
  return script;
}

} // namespace pelmora::ui_secret
