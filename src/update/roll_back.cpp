#include "update/roll_back.h"

#include "base/child_process.h"
#include "base/file_io.h"
#include "platform/alert.h"
#include "recovery/events_log.h"
#include "recovery/relaunch.h"
#include "sidecar/shell.h"
#include "sidecar/supervisor_command.h"
#include "update/bundle_copy.h"
#include "update/pending_update.h"
#include "update/update_status.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace pelmora {

namespace {

std::atomic<bool> TRIED{false};

void remove_all_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

bool is_real_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory;
}

// A rename; across file systems (the data folder and the bundle often lie on two) a whole copy,
// after which the original is renamed out of the way beside itself and only then removed. Whatever
// fails, the folder is whole at one of the two places: at `from` unless the answer is true.
bool move_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  if (!copy_bundle(from, to)) {
    remove_all_quietly(to);
    return false;
  }
  std::string gone =
      (from.parent_path() / ("." + from.filename().string() + ".moved-XXXXXX")).string();
  if (::mkdtemp(gone.data()) == nullptr) {
    remove_all_quietly(to);
    return false;
  }
  // A folder may be renamed over an empty one.
  if (std::rename(from.c_str(), gone.c_str()) != 0) {
    (void)::rmdir(gone.c_str());
    remove_all_quietly(to);
    return false;
  }
  remove_all_quietly(gone);
  return true;
}

} // namespace

std::filesystem::path backup_bundle(const std::filesystem::path& data, std::string_view version) {
  return data / "update-rollback" / std::string(version) / "Pelmora.app";
}

std::filesystem::path aside_bundle(const std::filesystem::path& data, std::string_view version) {
  return data / "update-rollback" / (std::string(version) + ".bad.app");
}

std::string roll_back_alert(std::string_view failed, std::string_view earlier) {
  return "Pelmora " + std::string(failed) + " did not start properly and " + std::string(earlier) +
         " could not be put back. Install Pelmora again from the website.";
}

bool roll_back(platform::App& app, const Layout& layout, std::string_view earlier,
               std::string_view failed) {
  if (TRIED.exchange(true)) return false;
  const auto& data = layout.data;
  remove_pending(data);

  const auto shell = app.state<Shell>();
  if (shell && shell->check_passed.load())
    (void)run_passes(
        supervisor_cmd(layout, {"update-health", "--version", std::string(failed), "--mark-bad"}),
        MARK_BAD_DEADLINE);
  mark_bad(data, failed);
  recovery::note_event("update: " + std::string(failed) +
                       " failed its first-launch check; restoring " + std::string(earlier));

  // Kept bundles are taken from, and the failed one put aside in, real folders of this user only:
  // through a link the move would reach out of the data folder.
  const auto backup = backup_bundle(data, earlier);
  const bool kept_here = !is_foreign_folder(data / "update-rollback") &&
                         !is_foreign_folder(backup.parent_path()) && is_real_folder(backup);
  const auto bundle = app_bundle();
  if (kept_here && bundle) {
    const auto aside = aside_bundle(data, failed);
    remove_all_quietly(aside);
    if (!move_folder(*bundle, aside)) {
      recovery::note_event("update: " + std::string(failed) +
                           " could not be replaced (no write access to its folder); install " +
                           std::string(earlier) + " again from the website");
    } else {
      bool restored = std::rename(backup.c_str(), bundle->c_str()) == 0;
      if (!restored) {
        restored = copy_bundle(backup, *bundle, Stdio::Inherit).has_value();
        // A partial copy goes before the failed bundle comes back to its place.
        if (!restored) remove_all_quietly(*bundle);
      }
      if (restored) {
        if (shell) shell->shutdown();
        recovery::restart(app);
      }
      (void)move_folder(aside, *bundle);
    }
  } else {
    recovery::note_event("update: nothing kept to restore");
  }

  const std::string alert = roll_back_alert(failed, earlier);
  recovery::note_event("update: told the person: " + alert);
  (void)app.alert().show("Pelmora", alert);
  return false;
}

void reset_roll_back() {
  TRIED.store(false);
}

} // namespace pelmora
