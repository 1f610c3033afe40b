#pragma once
// Proves that a runtime folder still holds exactly what its runtime manifest lists, and that the
// manifest is the pinned one. The walk refuses any file or link the manifest does not list (Python
// bytecode caches and ".DS_Store" are deleted instead) and confirms every listed entry is present
// before a byte is hashed; the listed regular files are then hashed on up to 8 threads (4 at low
// priority), the largest first, so no large file is left to be hashed alone at the end. Quick mode
// leaves model weights unhashed but still requires them to be listed regular files.

#include "base/error.h"
#include "base/unique_fd.h"
#include "provision/runtime_manifest.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::runtime_extract {

enum class VerifyMode { Full, Quick };
// Low priority runs the hashing threads at a lower scheduling and I/O priority (nice 10, lowest
// best-effort I/O level), so the check at start-up yields to the user's work.
enum class Priority { Normal, Low };

struct WorkItem {
  std::filesystem::path full;
  std::string relative;
  std::string expected;   // lower-case hexadecimal SHA-256
  std::uint64_t size = 0; // as the walk found it; the largest files are hashed first
};

// What the walk gathers.
struct Walk {
  std::vector<WorkItem> work;
  const ManifestMap* manifest = nullptr;
  std::size_t found = 0; // listed entries found, bytecode caches aside
  bool full = true;
};

// How check_file opens a file for hashing; tests put failures in here.
using OpenForRead = std::function<Result<UniqueFd>(const std::filesystem::path&)>;

// Checks "<runtime>" against the manifest at `manifest_path`, whose first 64 MiB must hash to
// `pin`.
Status verify_tree(const std::filesystem::path& runtime, const std::filesystem::path& manifest_path,
                   std::string_view pin, VerifyMode mode, Priority priority);
Status verify_tree(const std::filesystem::path& runtime, const std::filesystem::path& manifest_path,
                   std::string_view pin, VerifyMode mode, Priority priority,
                   const OpenForRead& open);

// Walks `folder`, whose path relative to the runtime folder is `prefix` (empty, or ending in "/").
Status walk(const std::filesystem::path& folder, std::string_view prefix, Walk& walk);

// Hashes one listed file. Open and read failures other than not-found are tried again after 0.5
// seconds, 5 tries in all (sleeping through the clock seam).
Status check_file(const std::filesystem::path& full, std::string_view relative,
                  std::string_view expected);
Status check_file(const std::filesystem::path& full, std::string_view relative,
                  std::string_view expected, const OpenForRead& open);

// Success for a not-found error (a file that vanished meanwhile), the error itself otherwise.
Status gone_is_fine(const Error& error);

// Hashing threads for `available` processors (0 when unknown, counted as 4): at most 8 at normal
// priority; half, at least 1 and at most 4, at low priority.
unsigned worker_count(unsigned available, Priority priority);

// A ".pyc" file directly inside a "__pycache__" folder.
bool is_bytecode_clutter(std::string_view relative);
// ".gguf" and ".safetensors" files, left unhashed in quick mode.
bool is_model_file(std::string_view relative);

} // namespace pelmora::runtime_extract
