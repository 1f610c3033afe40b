#pragma once
// Web-view stores that earlier runs left behind, removed at every start of either application.

#include <filesystem>
#include <optional>
#include <vector>

namespace pelmora::window_storage {

// "EBWebView" in the data folder, then, with a home folder, the WebKit, Caches and HTTPStorages
// folders of the bundle identifier under "<home>/Library".
std::vector<std::filesystem::path> legacy_stores(const std::filesystem::path& data,
                                                 const std::optional<std::filesystem::path>& home);

// Removes each store (a folder with everything in it; anything else, a symbolic link included, as
// itself, never what it points to) and returns those left, in the same order. A missing store
// counts as removed.
std::vector<std::filesystem::path>
delete_legacy_stores(const std::filesystem::path& data,
                     const std::optional<std::filesystem::path>& home);

} // namespace pelmora::window_storage
