#pragma once
// What the shell keeps of the wizard service's view: the account state, the update offer, approval
// and version, "status_ok" and the sign-in client ids, as process-wide values that the tray, the
// gate thread, the update road and the sign-in allow-lists read without asking the service again.
// Every proven answer rewrites all of them, so nothing survives from an earlier answer.
//
// Also here: the version rule for every version that names a folder or is stored, the tray's
// account label, and the text of the update-status record.

#include "base/guarded.h"

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::account_status {

// Account states: nothing known yet, locked, in the background, open. A stored value above OPEN
// is read as NONE_KNOWN.
inline constexpr std::uint8_t NONE_KNOWN = 0;
inline constexpr std::uint8_t LOCKED = 1;
inline constexpr std::uint8_t BACKGROUND = 2;
inline constexpr std::uint8_t OPEN = 3;

struct OauthIds {
  std::optional<std::string> google;    // "oauth_client_ids"."google_calendar"
  std::optional<std::string> microsoft; // "oauth_client_ids"."microsoft"
  bool operator==(const OauthIds&) const = default;
};

// The account state of the last proven answer (written by the signed client).
extern std::atomic<std::uint8_t> CURRENT;
// "status_ok" of the last view is the JSON value true.
extern std::atomic<bool> STATUS_OK;
// "update"."offer" of the last view is the JSON value true.
extern std::atomic<bool> OFFERED;
// "update"."approved" of the last view, when it passes the version rule.
extern Guarded<std::optional<std::string>> APPROVED;
// "update"."version" of the last view (the staged version the service knows of), by the same rule.
extern Guarded<std::optional<std::string>> SEEN;
// The sign-in client ids of the last view; read them through oauth_ids().
extern Guarded<OauthIds> OAUTH_IDS;

// The gate step of a view: "step" unchanged unless it is "done", in which case the lock state
// decides ("open" gives "done"; "locked", "locking", "unlocking", "background" give themselves;
// anything else "locked"). None when "step" is not a text.
std::optional<std::string> gate_step(const nlohmann::json& view);

// The account state of a view: by "lock"."state" when it is a text, else LOCKED when "step" is a
// text, else NONE_KNOWN.
std::uint8_t lock_from_view(const nlohmann::json& view);

// Stores STATUS_OK, OFFERED, APPROVED and SEEN from the view.
void remember_update(const nlohmann::json& view);
// Stores OAUTH_IDS from the view; an id that is not 1 to 256 characters of letters, digits, "-",
// ".", "_" or "~" is stored as none.
void remember_oauth_ids(const nlohmann::json& view);

// Copies of the stored client ids while the account is in the background or open; none for both
// otherwise, or when their lock is broken.
OauthIds oauth_ids();
// A copy of the approved version; none when nothing is approved or its lock is broken.
std::optional<std::string> approved();

// 1 to 64 bytes of ASCII letters, digits, "+", "-" and ".", not starting with ".".
bool version_ok(std::string_view version);

// The tray's status line: the account's own sentence while it is locked or in the background,
// the given status text otherwise.
std::string tray_label(std::string_view status_text, std::uint8_t state);

// The bad versions of an update-status record: empty for no record, none when the record is not a
// JSON object or its "bad_versions" is neither an array nor null; members that are not valid
// version texts are skipped.
std::optional<std::vector<std::string>> bad_versions_in(std::optional<std::string_view> record);

// The record text with `version` appended to "bad_versions" (moved to the end when already there,
// the oldest dropped beyond 20), written compact with its members in byte order of their names.
// Anything but a JSON object starts a new record. The version is taken as given.
std::string with_bad(std::optional<std::string_view> record, std::string_view version);

} // namespace pelmora::account_status
