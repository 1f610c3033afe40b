#include "app/shell_update_road.h"

#include "update/updater_acceptance.h"

namespace pelmora {

std::optional<std::chrono::system_clock::time_point> ShellUpdateRoad::last_check() {
  return std::nullopt;
}

bool ShellUpdateRoad::check_running() {
  return false;
}

std::optional<std::string> ShellUpdateRoad::staged_version() {
  return std::nullopt;
}

bool ShellUpdateRoad::updater_accepted(platform::App& app) {
  const auto& plugins = app.context().plugins;
  const auto section = plugins.find("updater");
  return section != plugins.end() && updater_config(section->second).has_value();
}

void ShellUpdateRoad::start_check(platform::AppHandle, Layout, platform::MenuItem) {}

void ShellUpdateRoad::install_approved(platform::AppHandle, Layout) {}

} // namespace pelmora
