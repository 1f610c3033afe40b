#pragma once
// The update road as the gate thread reaches it in the shell app.

#include "access/update_road.h"

namespace pelmora {

// The updater configuration is judged for real. The check, the staging and the install of an
// approved version come with the update road itself: until then no check has begun, nothing is
// staged, and the two starts do nothing.
class ShellUpdateRoad final : public UpdateRoad {
public:
  std::optional<std::chrono::system_clock::time_point> last_check() override;
  bool check_running() override;
  std::optional<std::string> staged_version() override;
  bool updater_accepted(platform::App& app) override;
  void start_check(platform::AppHandle app, Layout layout, platform::MenuItem item) override;
  void install_approved(platform::AppHandle app, Layout layout) override;
};

} // namespace pelmora
