#include "access/port_guard.h"

#include "base/clock.h"
#include "base/file_io.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>

namespace pelmora {

std::filesystem::path ui_secret_path(const std::filesystem::path& data) {
  return data / "secrets" / "ui-secret";
}

Status write_ui_secret(const std::filesystem::path& data, std::string_view secret) {
  const auto folder = data / "secrets";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error::from_errno(errno, "mkdir " + folder.string()));
  if (::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(Error::from_errno(errno, "chmod " + folder.string()));
  return replace_file(ui_secret_path(data), secret, Flush::Yes, 0600);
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
