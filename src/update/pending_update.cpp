#include "update/pending_update.h"

#include "access/account_status.h"
#include "base/file_io.h"
#include "recovery/events_log.h"
#include "sidecar/shell.h"
#include "update/updater_acceptance.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace pelmora {

namespace {

std::optional<std::string> version_field(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (!account_status::version_ok(text)) return std::nullopt;
  return text;
}

std::uint32_t tries_field(const nlohmann::json& record) {
  const auto it = record.find("tries");
  if (it == record.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value >= TRIES_EXHAUSTED ? TRIES_EXHAUSTED : static_cast<std::uint32_t>(value);
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    const auto value = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return value >= TRIES_EXHAUSTED ? TRIES_EXHAUSTED : static_cast<std::uint32_t>(value);
  }
  return TRIES_EXHAUSTED;
}

std::atomic<bool> ROLLED_BACK{false};

Result<OwnFolder> staging_folder(const std::filesystem::path& data) {
  return open_own_folder(data / "update-staging", 0, Tighten::No);
}

} // namespace

std::filesystem::path pending_path(const std::filesystem::path& data) {
  return data / "update-staging" / "pending.json";
}

std::optional<PendingUpdate> read_pending(const std::filesystem::path& data) {
  if (!staging_folder(data)) return std::nullopt;
  const auto text = read_file(pending_path(data), 1 << 20);
  if (!text) return std::nullopt;
  const auto record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  auto from = version_field(record, "from");
  auto to = version_field(record, "to");
  if (!from || !to) return std::nullopt;
  return PendingUpdate{std::move(*from), std::move(*to), tries_field(record)};
}

Status write_pending(const std::filesystem::path& data, std::string_view from, std::string_view to,
                     std::uint32_t tries) {
  auto folder = staging_folder(data);
  if (!folder) return fail(folder.error());
  nlohmann::json record = nlohmann::json::object();
  record["from"] = std::string(from);
  record["to"] = std::string(to);
  record["tries"] = tries;
  return replace_file_in(folder->fd.get(), "pending.json", record.dump(), Flush::No);
}

void remove_pending(const std::filesystem::path& data) {
  if (auto folder = staging_folder(data)) (void)::unlinkat(folder->fd.get(), "pending.json", 0);
}

std::optional<PendingUpdate> count_update_start(const std::filesystem::path& data,
                                                std::string_view running) {
  auto record = read_pending(data);
  if (!record || record->to != running) return record;
  if (record->tries < TRIES_EXHAUSTED) ++record->tries;
  if (!write_pending(data, record->from, record->to, record->tries))
    record->tries = TRIES_EXHAUSTED;
  return record;
}

bool roll_back(platform::App& /*app*/, const Layout& /*layout*/, std::string_view from,
               std::string_view running) {
  if (ROLLED_BACK.exchange(true)) return false;
  recovery::note_event("update: " + std::string(running) + " did not pass its first starts; no " +
                       std::string(from) + " to go back to, it keeps running");
  return false;
}

void check_and_download_update(platform::AppHandle app, Layout /*layout*/,
                               platform::MenuItem item) {
  if (!app) return;
  const auto shell = app->state<Shell>();
  if (!shell || !shell->check_passed.load()) return;
  const auto& plugins = app->context().plugins;
  const auto section = plugins.find("updater");
  if (section == plugins.end() || !updater_config(section->second)) {
    (void)item.set_text("Updates not available in this version");
    (void)item.set_enabled(false);
    return;
  }
  (void)item.set_text("Update check failed");
  (void)item.set_enabled(true);
}

} // namespace pelmora
