#include "update/update_check.h"

#include "access/account_status.h"
#include "base/clock.h"
#include "base/file_io.h"
#include "base/task_pool.h"
#include "recovery/layout.h"
#include "sidecar/shell.h"
#include "update/signature.h"
#include "update/state_file.h"
#include "update/update_status.h"
#include "update/updater_acceptance.h"
#include "update/updater_builder.h"
#include "update/url_policy.h"

#include <mutex>
#include <system_error>

namespace pelmora {

std::atomic<bool> UPDATE_RUNNING{false};
std::atomic<bool> INSTALL_RUNNING{false};
Guarded<std::optional<std::chrono::system_clock::time_point>> LAST_CHECK;
Guarded<std::optional<Staged>> STAGED;

namespace {

enum class Outcome { Failed, None, Staged };

// Held while a check stages a release and while an install takes it: staging removes every other
// version's folder, so none may start once an install has taken its release.
std::mutex& staging_lock() {
  static std::mutex lock;
  return lock;
}

// The HTTPS policy of every request of the check: a 15-second read limit on top of the client's
// fixed rules (certificates and host names verified, HTTPS only, no redirection followed).
updater::ClientSettings updater_for(updater::ClientSettings settings) {
  settings.limits.stall = CHECK_REQUEST_LIMIT;
  return settings;
}

// The manifest must name its archive at the top level, and that address must pass the update URL
// policy as the very URL the engine is about to download.
bool manifest_url_allowed(const updater::Update& update) {
  const auto it = update.raw_json.is_object() ? update.raw_json.find("url") : update.raw_json.end();
  if (it == update.raw_json.end() || !it->is_string()) return false;
  return update_url_text_allowed(it->get_ref<const std::string&>(), update.download_url);
}

// A staged version the service already offers or approved is not replaced.
bool keeps_what_is_staged() {
  return staged_version() && (account_status::OFFERED.load() || account_status::approved());
}

Outcome run_check(platform::App& app, const Layout& layout) {
  if (!app.state<updater::UpdaterState>()) return Outcome::Failed;
  auto updater = updater::updater_builder(app)
                     .timeout(CHECK_REQUEST_LIMIT)
                     .configure_client(&updater_for)
                     .build();
  if (!updater) return Outcome::Failed;
  auto found = updater->check();
  if (!found) return Outcome::Failed;
  if (!found->has_value()) return Outcome::None;
  updater::Update& update = **found;

  if (!manifest_url_allowed(update)) return Outcome::Failed;
  if (!account_status::version_ok(update.version)) return Outcome::Failed;
  const auto current = staged_version();
  if (current && *current == update.version) return Outcome::None;
  const auto bad = bad_versions(layout.data);
  if (!bad || std::ranges::find(*bad, update.version) != bad->end()) return Outcome::None;
  if (keeps_what_is_staged()) return Outcome::None;

  auto bytes = update.download(nullptr, nullptr);
  if (!bytes) return Outcome::Failed;
  if (!updater::verify_signature(*bytes, update.signature, update.config.pubkey))
    return Outcome::Failed;
  const Sha256Digest digest = sha256(*bytes);
  const std::lock_guard hold(staging_lock());
  // An install that began meanwhile keeps its staged archive, and so does a version approved or
  // offered during the download: this release is not wanted now.
  if (INSTALL_RUNNING.load() || keeps_what_is_staged()) return Outcome::None;
  auto path = stage_update(layout.data, update.version, *bytes);
  if (!path) return Outcome::Failed;
  // The new record replaces the earlier one; a broken lock drops it.
  (void)STAGED.set(Staged{std::move(update), std::move(*path), digest});
  return Outcome::Staged;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

} // namespace

bool updates_available(const platform::App& app) {
  const auto& plugins = app.context().plugins;
  const auto section = plugins.find("updater");
  return section != plugins.end() && updater_config(section->second) && app_bundle();
}

std::optional<Staged> take_staged_for_install() {
  const std::lock_guard hold(staging_lock());
  INSTALL_RUNNING.store(true);
  // The gate thread started this install for the approved version it saw staged; should another
  // be staged by now, that one was never approved and stays where it is.
  const auto approved = account_status::approved();
  std::optional<Staged> staged;
  (void)STAGED.write([&](std::optional<Staged>& held) {
    if (held && approved && held->update.version != *approved) return;
    staged = std::move(held);
    held.reset();
  });
  if (!staged) INSTALL_RUNNING.store(false);
  return staged;
}

std::optional<std::string> staged_version() {
  auto version = STAGED.read([](const std::optional<Staged>& staged) -> std::optional<std::string> {
    if (!staged) return std::nullopt;
    return staged->update.version;
  });
  return version ? std::move(*version) : std::nullopt;
}

Result<std::filesystem::path> stage_update(const std::filesystem::path& data,
                                           std::string_view version, std::string_view bytes) {
  if (!account_status::version_ok(version)) return fail(ErrorKind::InvalidInput, "version");
  const auto staging = data / "update-staging";
  std::error_code ec;
  if (is_foreign_folder(staging))
    return fail(ErrorKind::InvalidData,
                "the update staging folder is not a real folder of this user");

  // Only the folder of this version stays. Entries are judged as they are, links not followed: a
  // link is not a folder and is left alone unless it stands where this version's folder goes.
  for (std::filesystem::directory_iterator it(staging, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& entry = *it;
    std::error_code type_ec;
    const bool folder =
        entry.symlink_status(type_ec).type() == std::filesystem::file_type::directory;
    if (folder && entry.path().filename() != version) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }

  const auto folder = staging / std::string(version);
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (std::filesystem::exists(status) && status.type() != std::filesystem::file_type::directory)
    remove_quietly(folder);
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value(), "create " + folder.string()));

  const auto target = folder / "update.bin";
  if (auto written = write_through_temp(target, temp_beside(target), bytes, Flush::Yes); !written)
    return std::unexpected(written.error());
  return target;
}

void check_and_download_update(platform::AppHandle app, Layout layout, platform::MenuItem item) {
  if (!app) return;
  const auto shell = app->state<Shell>();
  if (!shell || !shell->check_passed.load()) return;
  if (!updates_available(*app)) {
    (void)item.set_text("Updates not available in this version");
    (void)item.set_enabled(false);
    return;
  }
  if (INSTALL_RUNNING.load()) return;
  if (UPDATE_RUNNING.exchange(true)) return;
  // Whatever way this check ends, the next one may run.
  struct Running {
    ~Running() { UPDATE_RUNNING.store(false, std::memory_order_release); }
  } running;
  if (INSTALL_RUNNING.load()) return;
  // Stamped before anything is fetched, so a failed check also waits for the next due time.
  (void)LAST_CHECK.set(clock().system_now());
  (void)item.set_text("Checking for updates…");

  const Outcome outcome = run_check(*app, layout);
  std::string text;
  switch (outcome) {
  case Outcome::Failed:
    text = "Update check failed";
    break;
  case Outcome::None:
    text = staged_version() ? "Update ready" : "No update available";
    break;
  case Outcome::Staged:
    text = "Update ready";
    break;
  }
  (void)item.set_text(std::move(text));
  (void)item.set_enabled(true);
}

void start_update_check(platform::AppHandle app, Layout layout, platform::MenuItem item) {
  (void)task_pool().spawn(
      [app = std::move(app), layout = std::move(layout), item = std::move(item)]() mutable {
        check_and_download_update(std::move(app), std::move(layout), std::move(item));
      });
}

void reset_update_check_state() {
  (void)STAGED.set(std::nullopt);
  (void)LAST_CHECK.set(std::nullopt);
  UPDATE_RUNNING.store(false);
  INSTALL_RUNNING.store(false);
}

} // namespace pelmora
