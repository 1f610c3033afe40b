/*
 * Carries an approved release from staging to a relaunch. install_approved_update takes the staged
 * release, leaves a marker in its staging folder and runs install_steps, which checks the archive,
 * keeps a copy of the running bundle, writes the pending record, stops the shell and swaps the
 * bundle. A failing step comes back as a Status; it is logged and the pending record removed
 * before the same restart that follows a success. The marker functions share one file name, so
 * what one records the others find or delete.
 */
#include "update/approved_install.h"

#include "access/account_status.h"
#include "base/digest.h"
#include "base/file_io.h"
#include "recovery/events_log.h"
#include "recovery/relaunch.h"
#include "sidecar/shell.h"
#include "update/bundle_copy.h"
#include "update/engine_client.h"
#include "update/pending_update.h"
#include "update/roll_back.h"
#include "update/update_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pelmora {

namespace {

namespace fs = std::filesystem;

// Looks at the path itself, not at what a link leads to. A missing path or a failed look reads as
// "not a link".
bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Only the presence of this file counts; nothing is written into it.
constexpr std::string_view TRIED = "install-tried";

std::unexpected<Error> because(ErrorKind kind, std::string text) {
  return fail(kind, std::move(text));
}

// Everything up to and including the swap; why the install did not happen otherwise.
Status install_steps(platform::App& app, const Layout& layout, const Staged& staged,
                     const std::string& current) {
  const auto& data = layout.data;
  const std::string& next = staged.update.version;

  // 1: the staged bytes are still the ones that were verified.
  const auto bytes = read_file(staged.path, updater::MAX_ARCHIVE_BYTES);
  if (!bytes) return fail(bytes.error().prefixed("the staged archive cannot be read: "));
  // The file is read once: the buffer hashed here is the one install_inner gets below, so a later
  // change of the file cannot reach the install.
  if (sha256(*bytes) != staged.sha256)
    return because(ErrorKind::InvalidData, "the staged archive changed since it was verified");
  // 2
  if (!account_status::version_ok(current))
    return because(ErrorKind::InvalidData,
                   "the running version \"" + current + "\" is not a version");

  // 3-4: the backups folder keeps only the running and the new version's entries. It is never a
  // link (nor another user's folder), so nothing below is written outside the data folder.
  const auto backups = rollback_folder(data);
  std::error_code ec;
  // This look has to come first, because create_directories takes a link to an existing folder as
  // a folder that is already there.
  if (is_foreign_folder(backups))
    return because(ErrorKind::InvalidData, backups.string() + " is not a folder of this user");
  fs::create_directories(backups, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + backups.string()));
  // With 1.4.0 running and 1.5.0 staged, an entry "1.3.0" goes and those two stay. An error while
  // listing or removing only cuts the cleaning short; the install goes on.
  for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name == current || name == next) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }

  // 5-7: a whole copy of the running bundle. One that cannot be completed (a full disk) leaves
  // nothing behind: the space goes back before the road goes on.
  const auto bundle = app_bundle();
  if (!bundle)
    return because(ErrorKind::NotFound, "the running program is not inside an application bundle");
  const auto kept = backup_bundle(data, current);
  std::error_code ignored;
  // A link in this place is taken away itself, before remove_all and the copy could work through
  // it in the folder it points to.
  if (is_link(kept.parent_path())) fs::remove(kept.parent_path(), ignored);
  // copy_bundle refuses a target that exists, so a copy from an earlier attempt has to go first.
  fs::remove_all(kept, ignored);
  fs::create_directories(kept.parent_path(), ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + kept.parent_path().string()));
  if (auto copied = copy_bundle(*bundle, kept); !copied) {
    // copy_bundle has already dropped its partial copy; this also takes the folder made around it.
    fs::remove_all(kept.parent_path(), ignored);
    return fail(copied.error().prefixed("the running bundle could not be kept for a roll-back: "));
  }

  // 8-9
  if (auto written = write_pending(data, current, next, 0); !written)
    return fail(written.error().prefixed("pending.json cannot be written: "));
  recovery::note_event("update: installing " + next + " over " + current);

  // 10-11
  if (const auto shell = app.state<Shell>()) shell->shutdown();
  if (auto installed = staged.update.install_inner(*bytes); !installed) {
    const auto& error = installed.error();
    // The text and the reason become one message, "text (reason)"; without a reason the brackets
    // are left out.
    return because(error.cause_kind(),
                   error.text() + (error.reason().empty() ? "" : " (" + error.reason() + ")"));
  }
  return {};
}

} // namespace

fs::path rollback_folder(const fs::path& data) {
  return data / "update-rollback";
}

void install_approved_update(platform::AppHandle app, Layout layout, std::string current) {
  if (!app) return;
  const std::optional<Staged> staged = take_staged_for_install();
  if (!staged) return;
  const std::string& next = staged->update.version;
  // Before anything can fail: a failed install is not tried again for the same approval.
  mark_install_tried(layout.data, next);
  if (auto done = install_steps(*app, layout, *staged, current); !done) {
    std::error_code ignored;
    // A record written before the failing step would announce an install that did not happen. If
    // none was written yet, the removal does nothing.
    fs::remove(pending_path(layout.data), ignored);
    recovery::note_event("update: the install of " + next + " failed: " + done.error().message);
    recovery::note_event("update: the install did not happen; restarting the installed version");
  }
  recovery::restart(*app);
}

// The version becomes part of a path, so it is checked before the path is built.
void mark_install_tried(const fs::path& data, std::string_view version) {
  if (!account_status::version_ok(version)) return;
  auto folder = open_own_folder(data / "update-staging" / std::string(version), 0, Tighten::No);
  if (!folder) return;
  // O_EXCL creates a new file or nothing: a marker already there, or a link of that name, makes
  // the open fail and stays as it is.
  const int fd = ::openat(folder->fd.get(), std::string(TRIED).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

bool install_tried(const fs::path& data, std::string_view version) {
  if (!account_status::version_ok(version)) return false;
  auto folder = open_own_folder(data / "update-staging" / std::string(version), 0, Tighten::No);
  struct stat st {};
  return folder &&
         ::fstatat(folder->fd.get(), std::string(TRIED).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void forget_tried_installs(const fs::path& data) {
  auto staging = open_own_folder(data / "update-staging", 0, Tighten::No);
  if (!staging) return;
  std::error_code ec;
  // The listing gives only names. Each is opened again below the staging descriptor, where
  // O_DIRECTORY and O_NOFOLLOW make plain files and links fail, and those are skipped.
  for (fs::directory_iterator it(data / "update-staging", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const int version = ::openat(staging->fd.get(), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (version < 0) continue;
    (void)::unlinkat(version, std::string(TRIED).c_str(), 0);
    ::close(version);
  }
}

} // namespace pelmora
