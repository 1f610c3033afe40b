/*
 * Setup builds the state before handing it to the app, so a section that fails to build returns
 * its error and leaves no UpdaterState managed.
 */
#include "update/updater_plugin.h"

#include "update/updater_commands.h"
#include "update/updater_state.h"

namespace pelmora::updater {

platform::Plugin plugin() {
  platform::Plugin plugin;
  plugin.name = "updater";
  plugin.setup = [](platform::App& app, const nlohmann::json& settings) -> Status {
    auto state = Builder{}.build(settings);
    if (!state) return std::unexpected(state.error());
    (void)app.manage(std::make_shared<UpdaterState>(std::move(*state)));
    return {};
  };
  plugin.commands = &commands::handle;
  return plugin;
}

} // namespace pelmora::updater
