#pragma once
// The port guard: keeps the UI secret file the loopback UIs prove themselves with.

#include "base/error.h"
#include "platform/window_shell.h"
#include "recovery/layout.h"

#include <filesystem>
#include <string>

namespace pelmora {

std::filesystem::path ui_secret_path(const std::filesystem::path& data);

// Writes the UI secret to "secrets/ui-secret" in the data folder: the file owner-only (0600),
// replaced atomically and flushed. The folder is the setup hook's: it is neither made nor changed
// here, and one that is a link, another user's or open to other users receives nothing.
Status write_ui_secret(const std::filesystem::path& data, std::string_view secret);

// Writes the UI secret file, then wakes every 500 ms for the life of the application.
void run_port_guard(platform::AppHandle app, Layout layout, std::string ui_secret);

} // namespace pelmora
