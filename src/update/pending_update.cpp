/*
 * Keeps the install record as a small JSON file, and counts starts by reading it, raising the
 * number and writing it back. Reading, writing and removing each judge the staging folder first;
 * when it is refused, a read gives none, a write fails and a removal silently does nothing. The
 * first-launch check compares the count with ROLL_BACK_AT.
 */
#include "update/pending_update.h"

#include "access/account_status.h"
#include "base/file_io.h"
#include "update/state_file.h"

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

// Caps before narrowing to 32 bits: 5000000000 becomes TRIES_EXHAUSTED, where a bare cast would
// give 705032704.
std::uint32_t tries_field(const nlohmann::json& record) {
  const auto it = record.find("tries");
  if (it == record.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value >= TRIES_EXHAUSTED ? TRIES_EXHAUSTED : static_cast<std::uint32_t>(value);
  }
  // The parser stores non-negative numbers as unsigned, but "-0" arrives as a signed zero and
  // counts as 0 here.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    const auto value = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return value >= TRIES_EXHAUSTED ? TRIES_EXHAUSTED : static_cast<std::uint32_t>(value);
  }
  // Negative numbers, fractions and strings such as "2" count as used up, so a damaged count leads
  // to a roll-back and not to fresh tries.
  return TRIES_EXHAUSTED;
}

// The staging folder is judged as it is: a link there is never followed out of the data folder,
// and another user's folder is not ours to use.
bool staging_refused(const std::filesystem::path& data) {
  return is_foreign_folder(data / "update-staging");
}

} // namespace

std::filesystem::path pending_path(const std::filesystem::path& data) {
  return data / "update-staging" / "pending.json";
}

std::optional<PendingUpdate> read_pending(const std::filesystem::path& data) {
  if (staging_refused(data)) return std::nullopt;
  const auto text = read_file(pending_path(data), 1 << 20);
  if (!text) return std::nullopt;
  // With exceptions off, broken JSON yields a discarded value, which is not an object either, so
  // the next test covers both cases.
  const auto record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  auto from = version_field(record, "from");
  auto to = version_field(record, "to");
  if (!from || !to) return std::nullopt;
  return PendingUpdate{std::move(*from), std::move(*to), tries_field(record)};
}

Status write_pending(const std::filesystem::path& data, std::string_view from, std::string_view to,
                     std::uint32_t tries) {
  if (staging_refused(data))
    return fail(ErrorKind::InvalidData,
                "the update staging folder is not a real folder of this user");
  const auto target = pending_path(data);
  nlohmann::json record = nlohmann::json::object();
  record["from"] = std::string(from);
  record["to"] = std::string(to);
  record["tries"] = tries;
  return write_through_temp(target, temp_beside(target), record.dump(), Flush::Yes);
}

void remove_pending(const std::filesystem::path& data) {
  // unlink, not a folder removal: a folder at the record's name is not the record.
  if (!staging_refused(data)) (void)::unlink(pending_path(data).c_str());
}

std::optional<PendingUpdate> count_update_start(const std::filesystem::path& data,
                                                std::string_view running) {
  auto record = read_pending(data);
  // A record for another version goes back uncounted; first_launch_after_update removes it.
  if (!record || record->to != running) return record;
  // Raising the maximum would wrap to 0 and grant the version new starts. A stored 3 becomes 4
  // here, which reaches ROLL_BACK_AT.
  if (record->tries < TRIES_EXHAUSTED) ++record->tries;
  // After a failed write the file may still hold the old number, and later starts would count from
  // it again without ever reaching the limit.
  if (!write_pending(data, record->from, record->to, record->tries))
    record->tries = TRIES_EXHAUSTED;
  return record;
}

} // namespace pelmora
