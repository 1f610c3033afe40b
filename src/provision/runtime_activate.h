#pragma once
// The one road by which a runtime becomes the one that starts: the runtime folder is confirmed
// whole or extracted afresh, its "bundle.json" judged, its health checked, and only then is its
// name recorded in the active-runtime pointer "runtime-active.json" of the data folder. The
// start-up selection reads the same pointer and runs the same bundle check, hashing nothing; the
// launchable runtime adds a quick tree verification.

#include "base/error.h"
#include "base/unique_fd.h"
#include "provision/catalog.h"
#include "provision/runtime_extract.h"
#include "provision/tree_verify.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::runtime_activate {

// The active-runtime pointer. Written only by the install, read by the selection. "previous" is
// recorded and never selected.
struct Pointer {
  std::string active;
  std::optional<std::string> previous;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};

// None when "runtime-active.json" does not exist. Judged by its first 65,536 bytes; not JSON, or an
// "active" that is not a string: InvalidData "invalid runtime pointer". A "previous" that is not a
// string counts as none. Names are not validated here.
Result<std::optional<Pointer>> read_pointer(const std::filesystem::path& data);

// Writes {"active":"…","previous":"…"|null} to ".runtime-active.json.tmp" (removed first when
// left over, then created exclusively with 0600), flushes it, renames it onto "runtime-active.json"
// and flushes the data folder. The first failing step's error is returned; nothing is retried and
// the temporary file is left where it is, so a reader always sees a whole pointer, old or new.
Status write_pointer(const std::filesystem::path& data, std::string_view active,
                     const std::optional<std::string>& previous);

// The activation lock: an exclusive flock on ".runtime-active.lock" (created 0666 less the umask,
// never truncated or deleted; a regular file, not a link). Dropping it releases the lock.
class ActivationLock {
public:
  ActivationLock(ActivationLock&&) = default;
  ActivationLock& operator=(ActivationLock&&) = default;

private:
  friend Result<ActivationLock> lock(const std::filesystem::path& data);
  explicit ActivationLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Taken without waiting: held elsewhere is an error of kind WouldBlock.
Result<ActivationLock> lock(const std::filesystem::path& data);

// The bundle check: "<data>/<name>" must be a real folder (a link to one is refused as "runtime is
// not a private directory") whose regular "bundle.json" of at most 65,536 bytes says it is a
// complete runtime for `target`. Answers the folder. Lookup and read errors keep their kind (a
// missing folder or file is NotFound); the refusals are InvalidData: "invalid runtime name",
// "runtime is not a private directory", "invalid bundle metadata", "not a complete runtime for this
// platform".
Result<std::filesystem::path> verified(const std::filesystem::path& data, std::string_view name,
                                       std::string_view target);

// The target's archive parts: the catalog's artifacts of that target whose id begins "runtime-", in
// catalog order, each the file "<staging>/<sha256>" with its pins.
std::vector<runtime_extract::ArchivePin> staged_archives(const prerequisites::Catalog& catalog,
                                                         std::string_view target,
                                                         const std::filesystem::path& staging);

// Run on the verified runtime folder before the pointer names it.
using HealthCheck = std::function<Status(const std::filesystem::path& runtime)>;

// Under the activation lock throughout: verifies an existing runtime folder in full and, when that
// fails, removes it and extracts the staged archive parts ("<data>/component-downloads") under the
// runtime limits; then the bundle check, `health`, and the pointer write (the old active name
// becomes "previous" when it differs from the new one; reinstalling keeps the old "previous").
// Answers the runtime folder. Any failure leaves the pointer as it was.
Result<std::filesystem::path> install_staged_runtime(const prerequisites::Catalog& catalog,
                                                     std::string_view target,
                                                     const std::filesystem::path& data,
                                                     const HealthCheck& health);

// The pointer's active runtime when it is the catalog's runtime for `target` and passes the bundle
// check; none without a pointer file. InvalidData "no approved runtime for this platform" without a
// pin, "active runtime is not the approved runtime" for another name; other errors pass unchanged.
Result<std::optional<std::filesystem::path>> selected_runtime(const prerequisites::Catalog& catalog,
                                                              std::string_view target,
                                                              const std::filesystem::path& data);

// selected_runtime, then a quick tree verification of the folder against "<name>.manifest".
Result<std::optional<std::filesystem::path>>
launchable_runtime(const prerequisites::Catalog& catalog, std::string_view target,
                   const std::filesystem::path& data, runtime_extract::Priority priority);

// Once "setup.done" in the data folder is a regular file (links followed), removes the target's
// staged archive parts. Partial files, lock files and the folder stay; failures are ignored.
void release_installed_archives(const prerequisites::Catalog& catalog, std::string_view target,
                                const std::filesystem::path& data);

#ifdef PELMORA_TEST_BUILD
// Test builds only: called at two points of write_pointer; an error returned there is returned by
// the write at that point (a test may also end the process there to stand for a crash). nullptr
// removes the hook.
namespace test_seam {
enum class PointerStep { BeforeRename, BeforeFolderFlush };
void set_pointer_hook(std::function<Status(PointerStep)> hook);
} // namespace test_seam
#endif

} // namespace pelmora::runtime_activate
