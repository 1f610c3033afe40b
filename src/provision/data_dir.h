#pragma once
// The per-user data folder: the user's application-data folder joined with the bundle identifier.

#include <filesystem>
#include <optional>

namespace pelmora::bootstrap {

// On Linux the application-data folder is $XDG_DATA_HOME when that is an absolute path, else
// $HOME/.local/share with an absolute $HOME. None when neither gives one. Nothing is created. A
// data folder the entry point settled on through a link is the folder the link led to at start
// (platform::settled_data_folder).
std::optional<std::filesystem::path> data_dir();

} // namespace pelmora::bootstrap
