/*
 * Passes what the gate thread asks for to the update code's free functions and shared values. The
 * object holds no state itself, so separate instances answer alike.
 */
#include "app/shell_update_road.h"

#include "app/run_events.h"
#include "update/approved_install.h"
#include "update/update_check.h"

namespace pelmora {

std::optional<std::chrono::system_clock::time_point> ShellUpdateRoad::last_check() {
  // A failed read of the guarded value and an empty one both come out as nullopt.
  return LAST_CHECK.get().value_or(std::nullopt);
}

bool ShellUpdateRoad::check_running() {
  return UPDATE_RUNNING.load();
}

std::optional<std::string> ShellUpdateRoad::staged_version() {
  // The qualifier matters: inside the class the bare name finds this method, which would call
  // itself without end.
  return pelmora::staged_version();
}

bool ShellUpdateRoad::updates_available(platform::App& app) {
  return pelmora::updates_available(app);
}

void ShellUpdateRoad::start_check(platform::AppHandle app, Layout layout, platform::MenuItem item) {
  start_update_check(std::move(app), std::move(layout), std::move(item));
}

void ShellUpdateRoad::install_approved(platform::AppHandle app, Layout layout) {
  install_approved_update(std::move(app), std::move(layout), app_version());
}

bool ShellUpdateRoad::install_tried(const Layout& layout, const std::string& version) {
  return pelmora::install_tried(layout.data, version);
}

void ShellUpdateRoad::offered_again(const Layout& layout) {
  forget_tried_installs(layout.data);
}

} // namespace pelmora
