// A small GTK application for the single-instance and restart tests, which start it as a child.
//
//   gtk_instance_probe serve <folder> <tag> [args…]
//     a single-instance application: once running it writes <folder>/<tag>.ready; when a second
//     launch hands over, it writes <folder>/handover.json ({"args", "cwd"}) and ends with 0.
//   gtk_instance_probe restart <folder>
//     first run: writes <folder>/restart.1 with its pid and restarts itself; the run after the
//     restart writes <folder>/restart.2 with its pid and exits with status 7.
//
// The guard's folder comes from XDG_RUNTIME_DIR, as the real program's does.

#include "base/file_io.h"
#include "platform/gtk/gtk_shell.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace pelmora;
using namespace pelmora::platform;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gtk_instance_probe serve|restart <folder> …\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path folder = argv[2];
  const std::string pid = std::to_string(::getpid());

  AppContext context;
  context.identifier = "com.pelmora.instance-probe";
  context.product_name = "Probe";
  context.version = "0.1.0";

  AppBuilder builder;
  builder.single_instance([folder](App& app, std::vector<std::string> args, std::string cwd) {
    nlohmann::json record{{"args", args}, {"cwd", cwd}, {"main", app.on_main_thread()}};
    (void)write_file(folder / "handover.json", record.dump());
    app.exit(0);
  });
  if (mode == "serve" && argc >= 4) {
    const std::string tag = argv[3];
    builder.setup([folder, tag, pid](App&) { return write_file(folder / (tag + ".ready"), pid); });
  } else if (mode == "restart") {
    builder.setup([folder, pid](App& app) -> Status {
      if (!std::filesystem::exists(folder / "restart.1")) {
        if (auto ok = write_file(folder / "restart.1", pid); !ok) return ok;
        app.restart_process();
      }
      if (auto ok = write_file(folder / "restart.2", pid); !ok) return ok;
      app.exit_process(7);
    });
  } else {
    std::fprintf(stderr, "gtk_instance_probe: unknown mode %s\n", mode.c_str());
    return 2;
  }

  auto app = gtk::make_gtk_app(std::move(builder), std::move(context),
                               {.data_root = folder, .home = folder});
  if (!app) {
    std::fprintf(stderr, "gtk_instance_probe: %s\n", app.error().message.c_str());
    return 3;
  }
  int code = (*app)->run([](App&, RunEvent&) {});
  // As the shell ends: through the framework's exit, while workers may still hold the app.
  (*app)->exit_process(code);
}
