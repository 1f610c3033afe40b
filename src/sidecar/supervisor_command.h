#pragma once
// The runtime supervisor's command line and environment, and the long-running supervisor launch.

#include "base/child_process.h"
#include "base/error.h"
#include "recovery/layout.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// Removes from `command`'s environment every variable of this process's environment whose name is
// valid UTF-8 and, upper-cased in ASCII, begins with "PYTHON", "NODE_", "DYLD_", "LD_", "OPENSSL_",
// "COR_" or "CORECLR_"; "PYTHONDONTWRITEBYTECODE" and "NODE_EXTRA_CA_CERTS" (in any case) stay.
// Names are removed by their exact inherited spelling.
void scrub_loader_env(Command& command);

// "-m", "apps.shell.supervisor", "--root", the runtime folder as text (invalid UTF-8 replaced by
// U+FFFD), then `words` in order.
std::vector<std::string> supervisor_args(const std::filesystem::path& root,
                                         const std::vector<std::string>& words);

// A prepared supervisor command: the runtime's own interpreter (or "python3" from the search path
// when the folder is neither an installed runtime nor carries one), run in the runtime folder with
// null streams and the scrubbed environment plus the supervisor's variables.
Command supervisor_cmd(const Layout& layout, const std::vector<std::string>& words);

// The line the supervisor reads on its standard input (without the line feed): the wizard secret,
// a full stop and the quick-unlock key, or the wizard secret alone when the key is empty.
std::string launch_secret(std::string_view wizard_secret, std::string_view quick_unlock_key);

// Starts the long-running supervisor ("run --wizard-secret-stdin --parent-pid <pid>") with the UI
// secret in its environment, writes `launch_secret` and a line feed to its standard input and
// closes it. Gives the started child (without its input handle) or the start error unchanged.
Result<Child> spawn_daemon(const Layout& layout, std::string_view launch_secret,
                           std::string_view ui_secret);

// The running version as the start-up road set it (none while unset). The supervisor launch reads
// it for "PELMORA_APP_VERSION"; the start-up code installs the function that answers it.
using AppVersionSource = std::optional<std::string> (*)();
void install_app_version_source(AppVersionSource source);

namespace recovery {
// Set (release store) after every successful supervisor start; the entry point's crash path
// relaunches the application only while it is clear.
extern std::atomic<bool> SUPERVISOR_STARTED;
} // namespace recovery

} // namespace pelmora
