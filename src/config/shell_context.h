#pragma once
// The window shell's application context made from the compiled-in one: the shell's builder takes
// platform::AppContext, the configuration gives config::AppContext.

#include "config/configuration.h"
#include "platform/window_shell.h"

#include <string>
#include <string_view>
#include <vector>

namespace pelmora::config {

// Identity, default icon, plugin settings, the grants under the window shell's command names, the
// global page API switch with `global_scripts` (the scripts that run in every page after the window
// shell's own page API), and `serve`: the context's page table under its page security policy.
platform::AppContext shell_context(const AppContext& context,
                                   std::vector<std::string> global_scripts = {});

// A grant's command in the window shell's naming: "event.listen" gives "plugin:event|listen".
std::string shell_command_name(std::string_view grant_command);

} // namespace pelmora::config
