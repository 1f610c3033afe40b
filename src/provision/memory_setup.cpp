/*
 * Reads, checks and writes an account's memory preferences and prepares the vault folders beside
 * them. Stored text goes through a strict JSON reading into a MemoryPreferences value, and
 * validate() has to accept that value before load answers it or save writes it. One table of
 * switches drives both readers and both writers, so a key cannot be known to one and not to
 * another. Folders and the file are looked at with lstat first, so a symbolic link in their place
 * is refused. The bootstrap functions turn the results into the page's JSON answer or a fixed
 * text.
 */
#include "provision/memory_setup.h"

#include "access/account_space.h"
#include "base/file_io.h"
#include "base/json_document.h"
#include "base/unique_fd.h"
#include "platform/window_shell.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> refuse(std::string_view text) {
  return fail(ErrorKind::InvalidInput, std::string(text));
}

// The eight keys in table order, with their members.
struct Switch {
  std::string_view key;
  bool MemoryPreferences::*member;
};
constexpr std::string_view SCHEMA_KEY = "schemaVersion";
// The order of the rows is part of the format: to_text writes the keys in it, and the array form
// is read by position, the schema at 0 and row i at i + 1. A new row also raises the count
// from_json demands, so files written before it would be refused.
constexpr Switch SWITCHES[] = {
    {"shortTerm", &MemoryPreferences::short_term},
    {"longTerm", &MemoryPreferences::long_term},
    {"autoRead", &MemoryPreferences::auto_read},
    {"autoWrite", &MemoryPreferences::auto_write},
    {"nightlyLearning", &MemoryPreferences::nightly_learning},
    {"obsidian", &MemoryPreferences::obsidian},
    {"graphify", &MemoryPreferences::graphify},
};

// Only a non-negative whole number counts, so 1.0, -1 and "1" give none. The range is checked
// before the cast because narrowing would wrap: 257 would become 1 and pass validate() as the
// known schema.
std::optional<std::uint8_t> schema_of(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  auto n = value.get<std::uint64_t>();
  if (n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

// Sets a folder that is already there (and is no link) to 0700, through the folder itself.
Status make_private(const fs::path& folder) {
  // O_NOFOLLOW makes a link fail here instead of being opened, and fchmod acts on the folder this
  // descriptor holds, so a swap of the name after the open cannot redirect the mode change.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail_errno();
  if (::fchmod(fd.get(), 0700) != 0) return fail_errno();
  return {};
}

Status create_private(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) return fail_errno();
  // The umask can take bits away from the mode given to mkdir, so the exact 0700 is set
  // afterwards. A folder that appeared since the caller looked makes mkdir fail with EEXIST, which
  // is passed on as an error.
  return make_private(folder);
}

enum class Found { Directory, Other, Missing };

// lstat judges the name itself, so a link to a folder is Other, not Directory. Only ENOENT means
// Missing; a failure such as a denied lookup stays an error and never leads to creating something.
Result<Found> look_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Found::Directory : Found::Other;
  if (errno == ENOENT) return Found::Missing;
  return fail_errno();
}

} // namespace

Status MemoryPreferences::validate() const {
  if (schema_version != 1) return refuse("unknown memory preferences schema");
  // With long-term memory on, nightly learning needs both automatic switches: reading on and
  // writing off is refused. With it off, the three features built on it must be off too, while
  // short_term, auto_read and auto_write may have either value.
  if (long_term) {
    if (nightly_learning && !(auto_read && auto_write))
      return refuse("nightly learning requires automatic read and write");
  } else if (nightly_learning || obsidian || graphify) {
    return refuse("long-term memory is required for requested integrations");
  }
  return {};
}

std::optional<MemoryPreferences> MemoryPreferences::from_json(const nlohmann::json& value) {
  MemoryPreferences out;
  if (value.is_array()) {
    if (value.size() != 1 + std::size(SWITCHES)) return std::nullopt;
    auto schema = schema_of(value[0]);
    if (!schema) return std::nullopt;
    out.schema_version = *schema;
    for (std::size_t i = 0; i < std::size(SWITCHES); ++i) {
      if (!value[i + 1].is_boolean()) return std::nullopt;
      out.*SWITCHES[i].member = value[i + 1].get<bool>();
    }
    return out;
  }
  // The size together with the lookups below makes the match exact: eight members, and eight
  // different names that must all be found, leave no room for an unknown key.
  if (!value.is_object() || value.size() != 1 + std::size(SWITCHES)) return std::nullopt;
  auto schema = value.find(SCHEMA_KEY);
  if (schema == value.end()) return std::nullopt;
  auto version = schema_of(*schema);
  if (!version) return std::nullopt;
  out.schema_version = *version;
  for (const Switch& s : SWITCHES) {
    auto it = value.find(s.key);
    if (it == value.end() || !it->is_boolean()) return std::nullopt;
    out.*s.member = it->get<bool>();
  }
  return out;
}

std::optional<MemoryPreferences> MemoryPreferences::from_text(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return std::nullopt;
  // An nlohmann object holds each name once, so from_json's count cannot reveal a repeated key;
  // the parser's own list has to be asked first.
  for (const auto& repeat : document->repeated_keys) {
    if (repeat.object.empty()) return std::nullopt;
  }
  return from_json(document->value);
}

std::string MemoryPreferences::to_text() const {
  // Built by hand because to_json would sort the keys. Nothing needs escaping: the names are fixed
  // plain text and the values are a number, true or false.
  std::string out = "{\"schemaVersion\":" + std::to_string(schema_version);
  for (const Switch& s : SWITCHES) {
    out += ",\"";
    out += s.key;
    out += "\":";
    out += this->*s.member ? "true" : "false";
  }
  out += "}";
  return out;
}

nlohmann::json MemoryPreferences::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out[std::string(SCHEMA_KEY)] = schema_version;
  for (const Switch& s : SWITCHES)
    out[std::string(s.key)] = this->*s.member;
  return out;
}

namespace memory_setup {

Result<fs::path> settings_folder(const fs::path& account_space, bool create) {
  if (!account_space.is_absolute()) return refuse("app data root must be absolute");
  const fs::path setup = account_space / "setup";
  // The account space is judged before "setup", since lstat on the inner path would follow a link
  // standing at the outer one. Without create, a missing folder is no error: the path is answered
  // and the caller finds no file there.
  auto space = look_at(account_space);
  if (!space) return fail(space.error());
  if (*space == Found::Other) return refuse("unsafe memory setup data directory");
  if (*space == Found::Missing) {
    if (!create) return setup;
    if (auto made = create_private(account_space); !made) return fail(made.error());
  }
  auto folder = look_at(setup);
  if (!folder) return fail(folder.error());
  if (*folder == Found::Other) return refuse("unsafe memory setup data directory");
  if (*folder == Found::Missing && create) {
    if (auto made = create_private(setup); !made) return fail(made.error());
  }
  return setup;
}

Result<std::optional<FileIdentity>> validate_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail_errno();
  }
  // A file of exactly 2,048 bytes still passes. The type is judged first, so the size is only
  // relied on for a regular file.
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > FILE_LIMIT)
    return refuse("unsafe or oversized memory setup preferences");
  if (st.st_nlink > 1) return refuse("memory preferences linked to another file");
  return FileIdentity::of(st);
}

Result<Loaded> load(const fs::path& data) {
  auto space = account_space::account_space(data);
  if (!space) return fail(space.error());
  auto folder = settings_folder(*space, false);
  if (!folder) return fail(folder.error());
  const fs::path file = *folder / "memory-setup.json";
  auto present = validate_file(file);
  if (!present) return fail(present.error());
  // No file is the normal state before the first save: the defaults are answered with configured
  // false.
  if (!*present) return Loaded{};

  // Opened as the file that was judged: still regular, one link, not swapped meanwhile.
  auto opened = open_trusted(file);
  if (!opened) return fail(opened.error());
  std::string text;
  char buffer[FILE_LIMIT + 1];
  // Reads up to 2,049 bytes, one past the limit, so a file that grew after the size check is
  // noticed and refused instead of being cut. A short read just goes round again.
  while (text.size() <= FILE_LIMIT) {
    ssize_t n = ::read(opened->fd.get(), buffer, FILE_LIMIT + 1 - text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > FILE_LIMIT) return refuse("oversized memory preferences");
  auto preferences = MemoryPreferences::from_text(text);
  if (!preferences) return refuse("invalid memory preferences");
  if (auto valid = preferences->validate(); !valid) return fail(valid.error());
  return Loaded{*preferences, true};
}

Status save(const fs::path& data, const MemoryPreferences& preferences) {
  auto space = account_space::account_space(data);
  if (!space) return fail(space.error());
  // Checked before settings_folder is called with create, so a refused record leaves no new
  // folders behind.
  if (auto valid = preferences.validate(); !valid) return valid;
  auto folder = settings_folder(*space, true);
  if (!folder) return fail(folder.error());
  const fs::path file = *folder / "memory-setup.json";
  // A link, an oversized file or one with a second hard link is never written over.
  if (auto present = validate_file(file); !present) return fail(present.error());
  const std::string text = preferences.to_text();
  if (text.size() > FILE_LIMIT) return refuse("memory preferences exceed size limit");
  return replace_file(file, text, Flush::Yes, 0600);
}

Result<fs::path> initialize_owned_vault(const fs::path& data) {
  auto space = account_space::account_space(data);
  if (!space) return fail(space.error());
  // Called for its effect, as it makes or checks the account space the vault is created in; the
  // path it answers is not needed here.
  if (auto folder = settings_folder(*space, true); !folder) return fail(folder.error());
  const fs::path vault = *space / "pelmora-vault";
  // The vault comes first because mkdir makes one level only. The call can be repeated: folders
  // already there are kept with their contents and just set to 0700 again. A failure midway leaves
  // the earlier folders in place.
  for (const fs::path& folder : {vault, vault / "notes", vault / "graphify-out"}) {
    auto found = look_at(folder);
    if (!found) return fail(found.error());
    Status ready;
    switch (*found) {
    case Found::Other:
      return refuse("unsafe local memory vault directory");
    case Found::Directory:
      ready = make_private(folder);
      break;
    case Found::Missing:
      ready = create_private(folder);
      break;
    }
    if (!ready) return fail(ready.error());
  }
  return vault;
}

} // namespace memory_setup

namespace bootstrap {

std::string memory_error(const fs::path& data, std::string_view fallback) {
  // The account space is asked for again here, so the sign-in text wins whatever the first failure
  // was; the error's own details do not reach the page.
  if (!account_space::account_space(data))
    return "Sign in to Pelmora first. Memory settings are saved in your account, so setup offers "
           "them on its last page once you have signed in.";
  return std::string(fallback);
}

std::expected<nlohmann::json, std::string> memory_setup_status(platform::App& app) {
  auto data = app.data_dir();
  if (!data) return std::unexpected("Local private data directory unavailable");
  auto loaded = memory_setup::load(*data);
  if (!loaded)
    return std::unexpected(memory_error(*data, "Memory preferences could not be verified"));
  const MemoryPreferences& p = loaded->preferences;
  bool vault = false;
  // Asking for the status can create folders. With no file the defaults have long_term, auto_read
  // and auto_write on, so even an unconfigured account gets its vault here. If that fails, the
  // whole status is an error.
  if (p.long_term && (p.auto_read || p.auto_write)) {
    if (!memory_setup::initialize_owned_vault(*data))
      return std::unexpected(memory_error(*data, "Private local memory vault unavailable"));
    vault = true;
  }
  // nlohmann's objects keep their members in ascending byte order of the names.
  return nlohmann::json{{"active", false},
                        {"configured", loaded->configured},
                        {"localVaultAvailable", vault},
                        {"preferences", p.to_json()},
                        {"status", "awaiting-runtime-and-explicit-folder-grants"}};
}

std::expected<nlohmann::json, std::string> memory_setup_save(platform::App& app,
                                                             const MemoryPreferences& preferences) {
  auto data = app.data_dir();
  if (!data) return std::unexpected("Local private data directory unavailable");
  if (!memory_setup::save(*data, preferences))
    return std::unexpected(memory_error(*data, "Memory preferences could not be saved"));
  // The answer comes from reading the file back, not from the argument. An error at this point,
  // such as a vault that cannot be made ready, does not undo the save.
  return memory_setup_status(app);
}

} // namespace bootstrap

} // namespace pelmora
