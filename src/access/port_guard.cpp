#include "access/port_guard.h"

#include "base/clock.h"
#include "base/file_io.h"

#include <chrono>

namespace pelmora {

std::filesystem::path ui_secret_path(const std::filesystem::path& data) {
  return data / "secrets" / "ui-secret";
}

Status write_ui_secret(const std::filesystem::path& data, std::string_view secret) {
  const auto folder = data / "secrets";
  auto own = open_own_folder(folder, 077, Tighten::No);
  if (!own) return fail(own.error().prefixed(folder.string() + ": "));
  return replace_file_in(own->fd.get(), "ui-secret", secret, Flush::Yes, 0600);
}

void run_port_guard(platform::AppHandle app, Layout layout, std::string ui_secret) {
  const std::weak_ptr<platform::App> weak = app;
  app.reset();
  (void)write_ui_secret(layout.data, ui_secret);
  while (true) {
    clock().sleep_for(std::chrono::milliseconds(500));
    const auto held = weak.lock();
    if (!held || held->ending()) return;
  }
}

} // namespace pelmora
