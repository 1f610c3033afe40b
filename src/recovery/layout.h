#pragma once
// The two folders of a run of the shell app, and the small path rules of the start-up road.

#include <filesystem>
#include <optional>

namespace pelmora {

// Built once by the setup hook, both paths through plain_path; passed by value, never shared.
struct Layout {
  std::filesystem::path root; // the runtime folder the sidecar's supervisor runs from
  std::filesystem::path data; // the per-user data folder named after the bundle identifier
};

// The path without a verbatim prefix ("\\?\"), except before "UNC\", which stays as it is. Paths on
// this platform never carry one, so they come back unchanged.
std::filesystem::path plain_path(const std::filesystem::path& path);

// True when the file name's extension is exactly the bundle extension ("app", case-sensitive).
bool is_bundle_path(const std::filesystem::path& path);

// The parent of `path`, or none at the root (and for an empty path).
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// The application bundle holding the running executable: the folder three levels above it
// ("<B>/Contents/MacOS/<exe>" gives B) when that is a bundle path; none otherwise or when the
// executable cannot be found.
std::optional<std::filesystem::path> app_bundle();

// True while setup has not been marked done: "setup.done" in the data folder is not a regular file
// (links followed; a type that cannot be read counts as not regular).
bool needs_wizard(const std::filesystem::path& data);

} // namespace pelmora
