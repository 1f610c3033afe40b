#pragma once
// The update road as the gate thread reaches it in the shell app.

#include "access/update_road.h"

namespace pelmora {

// The update road of the update code, with the running version of this run.
class ShellUpdateRoad final : public UpdateRoad {
public:
  std::optional<std::chrono::system_clock::time_point> last_check() override;
  bool check_running() override;
  std::optional<std::string> staged_version() override;
  bool updates_available(platform::App& app) override;
  void start_check(platform::AppHandle app, Layout layout, platform::MenuItem item) override;
  void install_approved(platform::AppHandle app, Layout layout) override;
  bool install_tried(const Layout& layout, const std::string& version) override;
  void offered_again(const Layout& layout) override;
};

} // namespace pelmora
