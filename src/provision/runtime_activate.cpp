/*
 * Installs the runtime pinned by the catalog from staged archives, records it in a small pointer
 * file and finds it again for launching. An install takes the lock, reuses or extracts the folder,
 * checks its metadata and health, and writes the pointer last, so a failure before that step
 * leaves the earlier choice standing. Readers take no lock: the pointer is replaced by a rename,
 * so they see the old text or the new one, whole. The pointer alone decides nothing, because the
 * name it holds must equal the one derived from the catalog's pin.
 */
#include "provision/runtime_activate.h"

#include "base/file_io.h"
#include "provision/runtime_manifest.h"
#include "recovery/layout.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora::runtime_activate {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t POINTER_LIMIT = 65'536;
// An off_t so that it compares directly with st_size; verified() casts it where it meets a
// string's length.
constexpr off_t BUNDLE_LIMIT = 65'536;
constexpr const char* POINTER_FILE = "runtime-active.json";
// In the same folder as the pointer, which keeps the rename within one file system and therefore
// atomic.
constexpr const char* POINTER_TMP = ".runtime-active.json.tmp";
constexpr const char* LOCK_FILE = ".runtime-active.lock";

std::unexpected<Error> invalid_data(const char* text) {
  return fail(ErrorKind::InvalidData, text);
}

#ifdef PELMORA_TEST_BUILD
std::mutex hook_lock;
std::function<Status(test_seam::PointerStep)> pointer_hook;

Status run_hook(test_seam::PointerStep step) {
  std::function<Status(test_seam::PointerStep)> hook;
  {
    // The hook is copied under the mutex and run after its release, so a hook that calls
    // set_pointer_hook itself does not deadlock.
    std::lock_guard guard(hook_lock);
    hook = pointer_hook;
  }
  return hook ? hook(step) : Status{};
}
#endif

Status fsync_fd(int fd) {
  if (::fsync(fd) != 0) return fail_errno();
  return {};
}

// The first `limit` bytes of an open file.
Result<std::string> read_prefix(int fd, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t have = 0;
  // One read may return less than asked, so the loop goes on until the limit or the end of the
  // file. A caller that must notice a longer file passes its limit plus one.
  while (have < limit) {
    ssize_t n = ::read(fd, out.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

// The name becomes one path component under the data folder. With no dot or slash allowed, "../x"
// cannot lead out of it, and an empty name, which would mean the data folder itself, is refused.
bool is_runtime_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The keys of "bundle.json" in the order they are judged.
bool complete_for(const nlohmann::json& bundle, std::string_view target) {
  if (!bundle.is_object()) return false;
  const auto is_text = [&](const char* key, std::string_view want) {
    auto it = bundle.find(key);
    return it != bundle.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!is_text("target", target) || !is_text("brain", "quintarosk") ||
      !is_text("runtimes", "download") || !is_text("ui", "build"))
    return false;
  // "standins" must be there as an empty array; a missing key is refused. "incomplete" is the
  // looser one: absent, null or false will do, while true or any other type, even the text
  // "false", refuses the bundle.
  auto standins = bundle.find("standins");
  if (standins == bundle.end() || !standins->is_array() || !standins->empty()) return false;
  auto incomplete = bundle.find("incomplete");
  return incomplete == bundle.end() || incomplete->is_null() ||
         (incomplete->is_boolean() && !incomplete->get<bool>());
}

// A missing pin becomes an error here, so callers can dereference a successful result twice
// without a null check.
Result<const prerequisites::RuntimePin*> pin_of(const prerequisites::Catalog& catalog,
                                                std::string_view target) {
  const auto* pin = catalog.pin_for(target);
  if (pin == nullptr) return invalid_data("no approved runtime for this platform");
  return pin;
}

} // namespace

Result<std::optional<Pointer>> read_pointer(const fs::path& data) {
  auto fd = open_regular(data / POINTER_FILE);
  if (!fd) {
    // No file means nothing was activated yet and is not an error; anything else that hinders the
    // reading is.
    if (fd.error().is(ErrorKind::NotFound)) return std::optional<Pointer>{};
    return fail(fd.error());
  }
  auto text = read_prefix(fd->get(), POINTER_LIMIT);
  if (!text) return fail(text.error());
  // With exceptions turned off, a parse failure comes back as a discarded value. Only the first
  // 65,536 bytes were read, so a longer document arrives cut.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return invalid_data("invalid runtime pointer");
  auto active = doc.find("active");
  if (active == doc.end() || !active->is_string()) return invalid_data("invalid runtime pointer");
  Pointer pointer{active->get<std::string>(), std::nullopt};
  // A "previous" that is null, absent or no text counts as none; only a bad "active" makes the
  // pointer invalid.
  if (auto previous = doc.find("previous"); previous != doc.end() && previous->is_string())
    pointer.previous = previous->get<std::string>();
  return std::optional<Pointer>(std::move(pointer));
}

Status write_pointer(const fs::path& data, std::string_view active,
                     const std::optional<std::string>& previous) {
  nlohmann::ordered_json doc;
  doc["active"] = std::string(active);
  doc["previous"] = previous ? nlohmann::ordered_json(*previous) : nlohmann::ordered_json(nullptr);
  // The replace handler puts a substitute character where a string is not valid UTF-8; the default
  // handler would throw.
  const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  const fs::path tmp = data / POINTER_TMP;
  {
    // One a failed write left behind goes first (a link or a FIFO goes as itself): the temporary
    // file is always made afresh, so nothing is written through what stood at its name.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail_errno();
    auto fd = open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return fail(fd.error());
    if (auto s = write_all(fd->get(), text); !s) return s;
    // Flushed before the rename, or a power loss could leave the pointer's name on a file whose
    // content never reached the disk.
    if (auto s = fsync_fd(fd->get()); !s) return s;
    // release() hands the descriptor over so that it is closed once, and closing it here lets a
    // failure be reported before the rename.
    if (::close(fd->release()) != 0) return fail_errno();
  }
#ifdef PELMORA_TEST_BUILD
  if (auto s = run_hook(test_seam::PointerStep::BeforeRename); !s) return s;
#endif
  if (::rename(tmp.c_str(), (data / POINTER_FILE).c_str()) != 0) return fail_errno();
#ifdef PELMORA_TEST_BUILD
  if (auto s = run_hook(test_seam::PointerStep::BeforeFolderFlush); !s) return s;
#endif
  // The rename is a change to the folder, so the folder is flushed too. If this last step fails
  // the caller gets an error although the new pointer is already in place.
  auto folder = open_fd(data, O_RDONLY | O_DIRECTORY);
  if (!folder) return fail(folder.error());
  return fsync_fd(folder->get());
}

Result<ActivationLock> lock(const fs::path& data) {
  // Created on first use; the file's content means nothing, only the flock on it. That lock
  // belongs to this opening of the file, so a second install in the same process is refused as
  // well.
  auto fd = open_regular(data / LOCK_FILE, O_RDWR | O_CREAT, 0666);
  if (!fd) return fail(fd.error());
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK when another install holds it: refused at once, never waited for.
    return fail_errno();
  }
  return ActivationLock(std::move(*fd));
}

Result<fs::path> verified(const fs::path& data, std::string_view name, std::string_view target) {
  if (!is_runtime_name(name)) return invalid_data("invalid runtime name");
  const fs::path folder = data / name;
  struct stat st {};
  // lstat, so a link to a folder fails the check below even when its target is a proper runtime.
  if (::lstat(folder.c_str(), &st) != 0) return fail_errno();
  if (!S_ISDIR(st.st_mode)) return invalid_data("runtime is not a private directory");

  const fs::path bundle = folder / "bundle.json";
  if (::lstat(bundle.c_str(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode) || st.st_size > BUNDLE_LIMIT)
    return invalid_data("invalid bundle metadata");
  // Read without following a link that replaced the file since the lookup; a file that grew past
  // the limit meanwhile is judged by the same rule.
  auto fd = open_regular(bundle);
  if (!fd) return fail(fd.error());
  // Asks for 65,537 bytes: getting them all proves the file is over the limit, while one of
  // exactly 65,536 is accepted.
  auto text = read_prefix(fd->get(), BUNDLE_LIMIT + 1);
  if (!text) return fail(text.error());
  if (text->size() > static_cast<std::size_t>(BUNDLE_LIMIT))
    return invalid_data("invalid bundle metadata");
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return invalid_data("invalid bundle metadata");
  if (!complete_for(doc, target)) return invalid_data("not a complete runtime for this platform");
  return folder;
}

std::vector<runtime_extract::ArchivePin> staged_archives(const prerequisites::Catalog& catalog,
                                                         std::string_view target,
                                                         const fs::path& staging) {
  // Nothing is looked up on disk. The paths follow the staging folder's naming, where a verified
  // file is called by its SHA-256, and hash and size go along as the pins for extraction.
  std::vector<runtime_extract::ArchivePin> out;
  for (const auto& artifact : catalog.artifacts) {
    if (artifact.target != target || !artifact.id.starts_with("runtime-")) continue;
    out.push_back({staging / artifact.sha256, artifact.sha256, artifact.size});
  }
  return out;
}

Result<fs::path> install_staged_runtime(const prerequisites::Catalog& catalog,
                                        std::string_view target, const fs::path& data,
                                        const HealthCheck& health) {
  auto pin = pin_of(catalog, target);
  if (!pin) return fail(pin.error());
  const std::string name = runtime_extract::runtime_name((*pin)->source_manifest_sha256);
  const fs::path folder = data / name;
  const fs::path manifest = data / (name + ".manifest");

  // Held from the first look at the folder to the pointer write: two installs never interleave
  // the removal and extraction of one folder with each other's verification.
  auto held = lock(data);
  if (!held) return fail(held.error());

  // An intact folder is used as it is, so repeating an install does not need the archives. Any
  // failure, a missing folder included, leads to removing what is there and extracting afresh.
  if (!runtime_extract::verify_tree(folder, manifest, (*pin)->source_manifest_sha256,
                                    runtime_extract::VerifyMode::Full,
                                    runtime_extract::Priority::Normal)) {
    if (auto s = runtime_extract::remove_stale(folder); !s) return fail(s.error());
    const auto archives = staged_archives(catalog, target, data / "component-downloads");
    auto extracted = runtime_extract::extract_with_limits(
        data, name, archives, (*pin)->bundle_sha256, (*pin)->source_manifest_sha256,
        runtime_extract::kRuntimeByteLimit, runtime_extract::kRuntimeMemberLimit);
    if (!extracted) return fail(extracted.error());
  }

  auto runtime = verified(data, name, target);
  if (!runtime) return fail(runtime.error());
  // Run before the pointer is written, so a runtime that fails its health check is not made
  // active; its folder stays.
  if (auto s = health(*runtime); !s) return fail(s.error());

  std::optional<std::string> previous;
  // Reinstalling the active runtime must not make it its own predecessor. From active A and
  // previous B, installing A keeps B, while installing C records A. An unreadable old pointer does
  // not stop the install; previous is then null.
  if (auto old = read_pointer(data); old && *old)
    previous = (*old)->active == name ? (*old)->previous : std::optional((*old)->active);
  if (auto s = write_pointer(data, name, previous); !s) return fail(s.error());
  return *runtime;
}

Result<std::optional<fs::path>> selected_runtime(const prerequisites::Catalog& catalog,
                                                 std::string_view target, const fs::path& data) {
  auto pointer = read_pointer(data);
  if (!pointer) return fail(pointer.error());
  if (!*pointer) return std::optional<fs::path>{};
  auto pin = pin_of(catalog, target);
  if (!pin) return fail(pin.error());
  const std::string name = runtime_extract::runtime_name((*pin)->source_manifest_sha256);
  // Compared before any path is built, and the path then uses the derived name, not the pointer's
  // text. A pointer written under a pin with another name is an error here, not "none".
  if ((*pointer)->active != name) return invalid_data("active runtime is not the approved runtime");
  auto folder = verified(data, name, target);
  if (!folder) return fail(folder.error());
  return std::optional<fs::path>(std::move(*folder));
}

Result<std::optional<fs::path>> launchable_runtime(const prerequisites::Catalog& catalog,
                                                   std::string_view target, const fs::path& data,
                                                   runtime_extract::Priority priority) {
  auto selected = selected_runtime(catalog, target, data);
  // An error and "nothing activated" both pass through unchanged, so the caller can still tell
  // them apart.
  if (!selected || !*selected) return selected;
  auto pin = pin_of(catalog, target);
  if (!pin) return fail(pin.error());
  const std::string name = runtime_extract::runtime_name((*pin)->source_manifest_sha256);
  // selected_runtime judged only the folder and its bundle.json; this adds the check of the tree
  // against its manifest, in Quick mode where an install uses Full.
  if (auto s = runtime_extract::verify_tree(**selected, data / (name + ".manifest"),
                                            (*pin)->source_manifest_sha256,
                                            runtime_extract::VerifyMode::Quick, priority);
      !s)
    return fail(s.error());
  return selected;
}

void release_installed_archives(const prerequisites::Catalog& catalog, std::string_view target,
                                const fs::path& data) {
  // As long as this holds the archives are kept. Once they are gone, an install that finds the
  // folder damaged needs them staged again.
  if (needs_wizard(data)) return;
  // unlink, never a folder removal: only the verified files themselves go.
  for (const auto& part : staged_archives(catalog, target, data / "component-downloads"))
    ::unlink(part.path.c_str());
}

#ifdef PELMORA_TEST_BUILD
namespace test_seam {
// An empty function switches the hook off, since run_hook then reports success.
void set_pointer_hook(std::function<Status(PointerStep)> hook) {
  std::lock_guard guard(hook_lock);
  pointer_hook = std::move(hook);
}
} // namespace test_seam
#endif

} // namespace pelmora::runtime_activate
