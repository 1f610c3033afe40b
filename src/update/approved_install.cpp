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

#include <system_error>

namespace pelmora {

namespace {

namespace fs = std::filesystem;

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Everything up to and including the swap; false when the install did not happen.
bool install_steps(platform::App& app, const Layout& layout, const Staged& staged,
                   const std::string& current) {
  const auto& data = layout.data;
  const std::string& next = staged.update.version;

  // 1: the staged bytes are still the ones that were verified.
  const auto bytes = read_file(staged.path, updater::MAX_ARCHIVE_BYTES);
  if (!bytes || sha256(*bytes) != staged.sha256) return false;
  // 2
  if (!account_status::version_ok(current)) return false;

  // 3-4: the backups folder keeps only the running and the new version's entries. It is never a
  // link (nor another user's folder), so nothing below is written outside the data folder.
  const auto backups = rollback_folder(data);
  std::error_code ec;
  if (is_foreign_folder(backups)) return false;
  fs::create_directories(backups, ec);
  if (ec) return false;
  for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name == current || name == next) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }

  // 5-7: a whole copy of the running bundle.
  const auto bundle = app_bundle();
  if (!bundle) return false;
  const auto kept = backup_bundle(data, current);
  std::error_code ignored;
  if (is_link(kept.parent_path())) fs::remove(kept.parent_path(), ignored);
  fs::remove_all(kept, ignored);
  fs::create_directories(kept.parent_path(), ec);
  if (ec) return false;
  if (!copy_bundle(*bundle, kept)) return false;

  // 8-9
  if (!write_pending(data, current, next, 0)) return false;
  recovery::note_event("update: installing " + next + " over " + current);

  // 10-11
  if (const auto shell = app.state<Shell>()) shell->shutdown();
  return staged.update.install_inner(*bytes).has_value();
}

} // namespace

fs::path rollback_folder(const fs::path& data) {
  return data / "update-rollback";
}

void install_approved_update(platform::AppHandle app, Layout layout, std::string current) {
  if (!app) return;
  const std::optional<Staged> staged = take_staged_for_install();
  if (!staged) return;
  if (!install_steps(*app, layout, *staged, current)) {
    std::error_code ignored;
    fs::remove(pending_path(layout.data), ignored);
    recovery::note_event("update: the install did not happen; restarting the installed version");
  }
  recovery::restart(*app);
}

} // namespace pelmora
