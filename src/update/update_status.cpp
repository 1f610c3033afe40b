/*
 * Keeps the record of versions that must not be staged again and words the supervisor's state for
 * the tray. The record's JSON is read and extended by account_status; the code here decides what a
 * missing or unreadable file means and when a write is needed.
 */
#include "update/update_status.h"

#include "access/account_status.h"
#include "base/file_io.h"
#include "update/state_file.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pelmora {

std::filesystem::path update_status_path(const std::filesystem::path& data) {
  return data / "update-status.json";
}

std::optional<std::vector<std::string>> bad_versions(const std::filesystem::path& data) {
  const auto text = read_file(update_status_path(data), UPDATE_STATUS_LIMIT);
  if (!text) {
    // No file means nothing has failed yet. Other read errors give no list at all, and run_check
    // then stages nothing.
    if (text.error().kind == ErrorKind::NotFound) return std::vector<std::string>{};
    return std::nullopt;
  }
  return account_status::bad_versions_in(*text);
}

void mark_bad(const std::filesystem::path& data, std::string_view version) {
  if (const auto listed = bad_versions(data);
      listed && std::ranges::find(*listed, version) != listed->end())
    return;
  const auto target = update_status_path(data);
  // Read again as raw text, because with_bad extends the record itself and not the parsed list.
  const auto old = read_file(target, UPDATE_STATUS_LIMIT);
  const std::string record =
      account_status::with_bad(old ? std::optional<std::string_view>(*old) : std::nullopt, version);
  (void)write_through_temp(target, temp_beside(target), record, Flush::No);
}

std::string update_state_label(std::string_view status_text) {
  // With exceptions off, broken text parses to a discarded value, which is not an object and so
  // reaches the last line.
  const auto status = nlohmann::json::parse(status_text, nullptr, /*allow_exceptions=*/false);
  if (status.is_object()) {
    const auto update = status.find("update");
    if (update != status.end() && update->is_object()) {
      const auto state = update->find("state");
      if (state != update->end() && state->is_string()) {
        const auto& word = state->get_ref<const std::string&>();
        if (word == "applied") return "Update health check pending";
        if (word == "rolled-back") return "Update rolled back";
        if (word == "confirmed") return "Update confirmed";
      }
    }
  }
  return "Update status unavailable";
}

} // namespace pelmora
