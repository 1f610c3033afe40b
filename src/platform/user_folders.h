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

// The application data folder as the entry point settled it, once, at start: a data folder that
// is a link this user made is used through the folder it led to then, so a link swapped later is
// never followed. Set before any other thread runs; from then on settled_data_folder() gives that
// folder for the link's path (and any other path unchanged). App::data_dir and
// bootstrap::data_dir answer through it.
void settle_data_folder(const std::filesystem::path& named, const std::filesystem::path& resolved);
std::filesystem::path settled_data_folder(const std::filesystem::path& named);

} // namespace pelmora::platform
