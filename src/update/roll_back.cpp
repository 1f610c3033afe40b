#include "update/roll_back.h"

#include "base/child_process.h"
#include "base/file_io.h"
#include "platform/alert.h"
#include "recovery/events_log.h"
#include "recovery/relaunch.h"
#include "sidecar/shell.h"
#include "sidecar/supervisor_command.h"
#include "update/bundle_copy.h"
#include "update/bundle_swap.h"
#include "update/pending_update.h"
#include "update/update_status.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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

enum class Restore { Done, NoWriteAccess, Failed };

bool lacks_rights(const Error& error) {
  return error.is(ErrorKind::PermissionDenied);
}

// Puts the kept bundle `backup` in place of `bundle`, and the failed bundle at `aside`, so that the
// bundle's path holds one of the two whole at every moment. On one file system the two folders
// exchange names; across two (the data folder and the bundle often lie on two) the kept bundle is
// first copied beside the failed one, the copy exchanged with it, and the failed bundle then
// copied aside and removed.
Restore restore(const std::filesystem::path& bundle, const std::filesystem::path& backup,
                const std::filesystem::path& aside) {
  using namespace updater;
  auto place = open_bundle_place(bundle, Trust::ThisUser);
  if (!place) return lacks_rights(place.error()) ? Restore::NoWriteAccess : Restore::Failed;
  if (::renameat2(AT_FDCWD, backup.c_str(), place->parent.get(), place->name.c_str(),
                  RENAME_EXCHANGE) == 0) {
    step_reached("exchanged");
    // The failed bundle now stands where the kept one was, on the same file system as the aside;
    // it never stays there to be taken for the kept one later.
    if (std::rename(backup.c_str(), aside.c_str()) != 0) remove_all_quietly(backup);
    return Restore::Done;
  }
  if (errno == EACCES || errno == EPERM) return Restore::NoWriteAccess;
  if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return Restore::Failed;

  auto work = make_work_folder(*place, "update");
  if (!work) return lacks_rights(work.error()) ? Restore::NoWriteAccess : Restore::Failed;
  UniqueFd kept(
      ::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!kept.valid() || !copy_tree(kept.get(), work->fd.get())) {
    // A partial copy goes; the failed bundle never left its place.
    remove_work_folder(*place, *work);
    return Restore::Failed;
  }
  step_reached("copied");
  auto old = swap_in(*place, *work);
  if (!old) {
    remove_work_folder(*place, *work);
    return lacks_rights(old.error()) ? Restore::NoWriteAccess : Restore::Failed;
  }
  // The failed bundle, now hidden beside the restored one, is kept aside when there is room.
  (void)copy_bundle(place->folder.get(), aside);
  step_reached("set-aside");
  remove_old(*place, *old);
  return Restore::Done;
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
    const Restore restored = restore(*bundle, backup, aside);
    if (restored == Restore::Done) {
      if (shell) shell->shutdown();
      recovery::restart(app);
    }
    if (restored == Restore::NoWriteAccess)
      recovery::note_event("update: " + std::string(failed) +
                           " could not be replaced (no write access to its folder); install " +
                           std::string(earlier) + " again from the website");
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
