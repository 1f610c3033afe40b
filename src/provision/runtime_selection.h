#pragma once
// Which application a start runs, and the runtime check of the shell app. The start-up decision is
// cheap (the pointer and "bundle.json", no hashing); the runtime check hashes the tree in quick
// mode at low priority on the status thread. A failed check leaves the marker
// "runtime-check-failed" in the data folder, so the next start opens the setup host; both moments
// are noted in "runtime-check.log". All of it is for the catalog compiled into the program and the
// platform's runtime target, in the data folder of bootstrap::data_dir.

#include "base/error.h"
#include "provision/tree_verify.h"

#include <filesystem>
#include <optional>

namespace pelmora::bootstrap {

// The runtime folder to run the shell app with, or none for the setup host. Never fails: every
// error counts as none. A marker found here is taken (removed, noted) and the answer is none.
std::optional<std::filesystem::path> selected_runtime();

// The launchable runtime (selection plus a quick tree verification at `priority`), or none on any
// error. When one is found, the archive parts are released first if setup is done.
std::optional<std::filesystem::path> installed_runtime(runtime_extract::Priority priority);

// The runtime check: true exactly when the installed runtime at low priority is `selected`,
// compared component by component (repeated and trailing separators make no difference).
bool verify_selected(const std::filesystem::path& selected);

// Writes the empty marker in the data folder and notes it. Without a data folder: Other "no app
// data directory". A write error is returned and nothing is noted.
Status record_failed_check();

// Removes "runtime-check-failed" from `folder`; a marker that is not there is success.
Status clear_failed_check_in(const std::filesystem::path& folder);

// Path equality by components: "a//b/" equals "a/b"; "." inside a path is no component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace pelmora::bootstrap
