// The program: the shell app on the GTK window shell when a runtime is selected, else the setup
// host. It reads no arguments.

#include "app/entry.h"
#include "config/configuration.h"
#include "config/page_table.h"
#include "config/shell_context.h"
#include "platform/gtk/gtk_alert.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/system_bus.h"
#include "provision/data_dir.h"
#include "provision/runtime_selection.h"
#include "provision/setup_host.h"
#include "update/updater_commands.h"

#include <cstdio>
#include <cstdlib>

int main() {
  using namespace pelmora;
  platform::gtk::keep_libraries_off_the_system_bus();
  // Either application is built from the same backend and the same compiled-in configuration.
  const ShellParts shell{.factory = platform::gtk::gtk_app_factory(), .configuration = [] {
                           // The global page scripts: the updater's page-side object.
                           return config::shell_context(
                               config::build_context(config::embedded_page_table()),
                               {updater::commands::page_script()});
                         }};
  platform::gtk::GtkAlert refusal_alert;
  const int code = entry_main({
      .data_dir = &bootstrap::data_dir,
      .selected_runtime = &bootstrap::selected_runtime,
      .check = &bootstrap::verify_selected,
      .record_failure = &bootstrap::record_failed_check,
      .setup_host = [&shell] { return bootstrap::run(setup_host_parts(shell)); },
      .shell = shell,
      .alert = &refusal_alert,
  });
  // The worker threads are detached and live as long as the process: ending without running
  // static destructors keeps them from meeting torn-down state in their last moments.
  std::fflush(nullptr);
  std::_Exit(code);
}
