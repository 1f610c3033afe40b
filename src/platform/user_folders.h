#pragma once
// The user's standard folders. The application data folder is the data root joined with the
// application's identifier; bootstrap::data_dir and the window shell's App::data_dir both start
// from user_data_root(), so they name the same folder.

#include <filesystem>
#include <optional>

namespace pelmora::platform {

// The user's home folder: $HOME when it is an absolute path, else the password database's entry;
// none when neither gives one.
std::optional<std::filesystem::path> user_home();

// The folder per-user application data lives in (the counterpart of the application-support
// folder): $XDG_DATA_HOME when it is an absolute path, else an absolute $HOME joined with
// ".local/share"; none otherwise.
std::optional<std::filesystem::path> user_data_root();

} // namespace pelmora::platform
