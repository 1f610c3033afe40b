/*
 * Turns the small JSON record in the data folder into the path of the account's folder. The checks
 * run in order: the record file's kind and size, its JSON shape, the id, state and age, then the
 * folder itself. A failed check gives the one shared refusal, while a failed read passes on its
 * own error.
 */
#include "access/account_space.h"

#include "base/clock.h"
#include "base/file_io.h"

#include <string>
#include <sys/stat.h>

namespace pelmora::account_space {

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> locked() {
  return fail(ErrorKind::InvalidInput, std::string(LOCKED));
}

// The id becomes a path component, so 16 lowercase hex digits leave no room for "/" or "..".
bool is_account_id(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& id = value.get_ref<const std::string&>();
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool unlocked(const nlohmann::json& value) {
  return value.is_string() && (value == "open" || value == "background");
}

} // namespace

bool fresh(const nlohmann::json& record) {
  const double now = unix_seconds_fraction(clock().system_now());
  if (!record.is_object()) return false;
  auto it = record.find("last_server_ok");
  if (it == record.end() || !it->is_number()) return false;
  const double age = now - it->get<double>();
  // At a clock of 1000, a record of 400 has age 600 and passes; one of 1061 has age -61 and fails.
  return age >= -60.0 && age <= 600.0;
}

bool mounted(const fs::path& path) {
  // "/a/b/" has no filename, so "/a/b" is compared with "/a" rather than with itself.
  fs::path self = path.has_filename() ? path : path.parent_path();
  fs::path parent = self.parent_path();
  if (parent.empty() || parent == self) return false;
  struct stat own {
  }, above{};
  if (::lstat(self.c_str(), &own) != 0 || ::lstat(parent.c_str(), &above) != 0) return false;
  return own.st_dev != above.st_dev;
}

Result<fs::path> account_space(const fs::path& data) {
  const fs::path record_path = data / "lock-state.json";
  struct stat st {};
  if (::lstat(record_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > RECORD_LIMIT)
    return locked();
  auto bytes = read_file(record_path, RECORD_LIMIT);
  if (!bytes) return fail(bytes.error());
  const auto record = nlohmann::json::parse(*bytes, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return locked();
  const auto id = record.find("account_id");
  const auto state = record.find("state");
  if (id == record.end() || !is_account_id(*id) || state == record.end() || !unlocked(*state) ||
      !fresh(record))
    return locked();

  fs::path space = data / "accounts" / id->get<std::string>() / "data";
  struct stat folder {};
  // After an unmount the plain directory can remain; it shares its parent's device and is refused.
  if (::lstat(space.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || !mounted(space))
    return locked();
  return space;
}

} // namespace pelmora::account_space
