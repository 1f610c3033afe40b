/*
 * Reads the service's JSON view into process-wide values and answers questions from them. The
 * small member helpers turn a missing or wrongly typed member into null, false or none, so an odd
 * view leads to the cautious value instead of an exception. The remember functions overwrite the
 * stored values, and oauth_ids() and approved() hand out copies. The record functions at the end
 * work on text alone and touch none of that shared state.
 */
#include "access/account_status.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pelmora::account_status {

std::atomic<std::uint8_t> CURRENT{NONE_KNOWN};
std::atomic<bool> STATUS_OK{false};
std::atomic<bool> OFFERED{false};
Guarded<std::optional<std::string>> APPROVED;
Guarded<std::optional<std::string>> SEEN;
Guarded<OauthIds> OAUTH_IDS;

namespace {

using nlohmann::json;

// view[outer][inner] when both levels are objects and the member exists; nullptr otherwise.
const json* member(const json& view, std::string_view outer, std::string_view inner = {}) {
  if (!view.is_object()) return nullptr;
  auto it = view.find(outer);
  if (it == view.end()) return nullptr;
  // Without an inner name the outer member is returned whatever its type; the callers check the
  // type themselves.
  if (inner.empty()) return &*it;
  if (!it->is_object()) return nullptr;
  auto in = it->find(inner);
  return in == it->end() ? nullptr : &*in;
}

// The pointer leads into the view itself, so it is good only while the view lives unchanged.
const std::string* text_member(const json& view, std::string_view outer,
                               std::string_view inner = {}) {
  const json* m = member(view, outer, inner);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The text "true" or the number 1 counts as false.
bool true_member(const json& view, std::string_view outer, std::string_view inner = {}) {
  const json* m = member(view, outer, inner);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// A text that breaks the version rule is treated like a missing one, so storing the result clears
// an earlier version.
std::optional<std::string> version_member(const json& view, std::string_view inner) {
  const std::string* v = text_member(view, "update", inner);
  if (v == nullptr || !version_ok(*v)) return std::nullopt;
  return *v;
}

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<std::string> client_id_member(const json& view, std::string_view inner) {
  const std::string* id = text_member(view, "oauth_client_ids", inner);
  if (id == nullptr || id->empty() || id->size() > 256) return std::nullopt;
  for (unsigned char c : *id)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return std::nullopt;
  return *id;
}

constexpr std::size_t MAX_BAD_VERSIONS = 20;

// No white space; nlohmann's default object keeps its members in std::string's byte order. Bytes
// that are not UTF-8 (only possible in a version given unchecked) are replaced rather than thrown.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

// The lock matters only once the step is "done": a step "x" is returned without a look at it,
// while "done" with a missing or unknown lock state gives "locked".
std::optional<std::string> gate_step(const json& view) {
  const std::string* step = text_member(view, "step");
  if (step == nullptr) return std::nullopt;
  if (*step != "done") return *step;
  const std::string* lock = text_member(view, "lock", "state");
  if (lock == nullptr) return "locked";
  if (*lock == "open") return "done";
  if (*lock == "locked" || *lock == "locking" || *lock == "unlocking" || *lock == "background")
    return *lock;
  return "locked";
}

// Coarser than gate_step(): "locking", "unlocking" and unknown texts all count as LOCKED here.
std::uint8_t lock_from_view(const json& view) {
  if (const std::string* lock = text_member(view, "lock", "state")) {
    if (*lock == "open") return OPEN;
    if (*lock == "background") return BACKGROUND;
    return LOCKED;
  }
  return text_member(view, "step") != nullptr ? LOCKED : NONE_KNOWN;
}

// The four values are stored one by one, with no lock over them all, so a reader on another thread
// can briefly meet new and old ones together.
void remember_update(const json& view) {
  STATUS_OK.store(true_member(view, "status_ok"));
  OFFERED.store(true_member(view, "update", "offer"));
  APPROVED.set(version_member(view, "approved"));
  SEEN.set(version_member(view, "version"));
}

// Both ids go in as one value, so a reader gets a pair from the same view.
void remember_oauth_ids(const json& view) {
  OAUTH_IDS.set(
      OauthIds{client_id_member(view, "google_calendar"), client_id_member(view, "microsoft")});
}

OauthIds oauth_ids() {
  std::uint8_t state = CURRENT.load();
  // Naming the two permitted states also shuts out a stored value above OPEN.
  if (state != BACKGROUND && state != OPEN) return {};
  return OAUTH_IDS.get().value_or(OauthIds{});
}

std::optional<std::string> approved() {
  // The outer optional is empty when the lock is broken, the inner one when nothing is approved;
  // both become none.
  return APPROVED.get().value_or(std::nullopt);
}

bool version_ok(std::string_view version) {
  // The empty test must come before front(). Refusing a leading "." rules out "." and "..", and
  // "/" is not in the permitted set, so a version stays a single folder name.
  if (version.empty() || version.size() > 64 || version.front() == '.') return false;
  return std::ranges::all_of(
      version, [](unsigned char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::string tray_label(std::string_view status_text, std::uint8_t state) {
  if (state == LOCKED) return "Locked. Sign in to use Pelmora";
  if (state == BACKGROUND) return "Running in the background";
  return std::string(status_text);
}

// An empty list means nothing is recorded as bad; none means the record could not be understood,
// and the caller decides what that means.
std::optional<std::vector<std::string>> bad_versions_in(std::optional<std::string_view> record) {
  if (!record) return std::vector<std::string>{};
  json parsed = json::parse(*record, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("bad_versions");
  if (it == parsed.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> versions;
  for (const json& entry : *it)
    if (entry.is_string() && version_ok(entry.get_ref<const std::string&>()))
      versions.push_back(entry.get<std::string>());
  return versions;
}

std::string with_bad(std::optional<std::string_view> record, std::string_view version) {
  json parsed = record ? json::parse(*record, nullptr, false) : json(nullptr);
  // A missing record was turned into JSON null above, so it takes this path together with
  // unparsable text.
  if (parsed.is_discarded() || !parsed.is_object()) {
    parsed = json::object();
    parsed["state"] = "baseline";
    parsed["version"] = nullptr;
    parsed["running"] = "baseline";
    parsed["attempts"] = 0;
  }
  // A list that cannot be read starts empty, and invalid entries drop out when the list is written
  // back; the record's other members stay.
  std::vector<std::string> versions =
      bad_versions_in(compact(parsed)).value_or(std::vector<std::string>{});
  // Erasing first keeps the list free of duplicates: adding "b" to a, b, c gives a, c, b. With 20
  // other versions stored the new one makes 21, and the front one goes, so the new version is
  // kept.
  std::erase(versions, version);
  versions.emplace_back(version);
  if (versions.size() > MAX_BAD_VERSIONS)
    versions.erase(versions.begin(), versions.begin() + static_cast<std::ptrdiff_t>(
                                                            versions.size() - MAX_BAD_VERSIONS));
  parsed["bad_versions"] = versions;
  return compact(parsed);
}

} // namespace pelmora::account_status
