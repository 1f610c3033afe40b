#pragma once
// The shell's update check: ask the updater engine for a newer release, hold it against the shell's
// own rules, download and verify it, stage it under the data folder and keep it in STAGED until the
// approved install takes it. Every step is shown in the tray item "update-check".

#include "base/digest.h"
#include "base/error.h"
#include "base/guarded.h"
#include "platform/window_shell.h"
#include "recovery/layout.h"
#include "update/update.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// A downloaded, verified and staged release.
struct Staged {
  updater::Update update;
  std::filesystem::path path; // "update-staging/<version>/update.bin"
  Sha256Digest sha256{};      // of the archive's bytes as downloaded and written
};

// Set while a check runs; at most one runs at a time.
extern std::atomic<bool> UPDATE_RUNNING;
// Set while an approved install runs; no check starts then.
extern std::atomic<bool> INSTALL_RUNNING;
// The wall-clock time at which the last check began.
extern Guarded<std::optional<std::chrono::system_clock::time_point>> LAST_CHECK;
// The staged release; only a check stores into it, only the install takes it.
extern Guarded<std::optional<Staged>> STAGED;

// Each request of the check may take this long.
inline constexpr std::chrono::seconds CHECK_REQUEST_LIMIT{15};

// Whether this program can update itself: its "updater" section is accepted and it runs from an
// application bundle folder, the one thing an install replaces. A program run from anywhere else
// is never offered an update it could not install.
bool updates_available(const platform::App& app);

// The approved install's start: sets INSTALL_RUNNING and takes the release out of STAGED, under
// the lock a check stages under, so that from then on no check stages anything (staging would
// remove the taken release's folder). Nothing staged, a staged version other than the one the
// service approved, or the record's lock broken: none, and the flag is cleared again.
std::optional<Staged> take_staged_for_install();

// The staged version; none when nothing is staged or the record's lock is broken.
std::optional<std::string> staged_version();

// Writes `bytes` as "update-staging/<version>/update.bin" in `data` (through a flushed temporary
// file and a rename) after removing every other version's folder there; files such as
// "pending.json" stay. A version that breaks the version rule is InvalidInput "version". Folders
// are judged without following links, so a link planted there is removed, never followed.
Result<std::filesystem::path> stage_update(const std::filesystem::path& data,
                                           std::string_view version, std::string_view bytes);

// The check itself, on the calling thread. Nothing happens without the Shell record or before the
// runtime check passed in this run; where updates_available says no, the item reads "Updates not
// available in this version" and is disabled, and nothing is asked of the update host. A check
// that is already running, or an install in progress, makes this one end at once without a
// change; an install that begins while the check runs makes it stage nothing.
void check_and_download_update(platform::AppHandle app, Layout layout, platform::MenuItem item);

// Starts check_and_download_update as a task of the task pool and returns at once.
void start_update_check(platform::AppHandle app, Layout layout, platform::MenuItem item);

// Empties STAGED and LAST_CHECK and clears both flags, for tests.
void reset_update_check_state();

} // namespace pelmora
