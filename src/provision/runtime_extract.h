#pragma once
// Turns the verified archive parts of one target into a runtime folder whose content is exactly
// what the pins say. Each part is held against its size and SHA-256 before a byte of it is
// decompressed, every member is judged by name, type and link rules, the declared bytes and the
// member count are bounded over all parts together, and regular files are hashed while they are
// written. The content is assembled in ".<name>.staging", its manifest written to
// "<name>.manifest", and the folder moved to "<name>" with one rename. Links come into being only
// after both pins matched, so no member is ever written through one.

#include "base/error.h"
#include "provision/runtime_manifest.h"
#include "provision/tar_reader.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::runtime_extract {

// The limits the runtime install passes: 16 GiB of declared regular-file bytes and 250,000 members,
// counted over all parts of one extraction.
inline constexpr std::uint64_t kRuntimeByteLimit = 17'179'869'184ULL;
inline constexpr std::uint64_t kRuntimeMemberLimit = 250'000;

// One archive part: its final file in the download staging folder, and the catalog's pin of it.
struct ArchivePin {
  std::filesystem::path path;
  std::string sha256; // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
};

// What one extraction gathers: the manifest map, and the links (member path, target) in archive
// order, created only at the end.
struct Unpacked {
  ManifestMap manifest;
  std::vector<std::pair<std::string, std::string>> links;
};

// An InvalidData error with exactly `text`: every refusal of extraction and tree verification.
std::unexpected<Error> refuse(std::string_view text);

// What an extraction makes durable, and when: once every member, folder and link is in the staging
// folder and the manifest is written beside it, the staging tree (a large one by flushing the
// whole file system that holds it, a small one entry by entry, so it never waits for what other
// programs wrote meanwhile) and the manifest; once the rename has made the runtime folder, the
// parent folder that names it. So after a power cut the runtime folder is either absent or whole,
// never a folder of empty files.
enum class FlushScope {
  FileSystem, // `fd` is the staging folder: everything on its file system (syncfs)
  Entries,    // `fd` is the staging folder of a small tree: each file and folder in it (fsync)
  Folder,     // `fd` is the parent folder: its entries (fsync)
};
// Trees of at most this many files, links and folders are flushed entry by entry.
inline constexpr std::size_t kFewEntries = 256;
using FlushCall =
    std::function<Status(FlushScope scope, int fd, const std::filesystem::path& path)>;
Status flush_to_disk(FlushScope scope, int fd, const std::filesystem::path& path);

// Extracts `archives` into "<parent>/<name>" under "<parent>/.<name>.lock" (taken without
// waiting: held elsewhere is WouldBlock) and writes "<parent>/<name>.manifest". Answers the new
// runtime folder. On failure no runtime folder comes into being, and the staging folder and the
// manifest are removed. An existing "<name>" is never replaced: "output already exists".
Result<std::filesystem::path>
extract_with_limits(const std::filesystem::path& parent, std::string_view name,
                    std::span<const ArchivePin> archives, std::string_view bundle_pin,
                    std::string_view manifest_pin, std::uint64_t byte_limit,
                    std::uint64_t member_limit);
Result<std::filesystem::path>
extract_with_limits(const std::filesystem::path& parent, std::string_view name,
                    std::span<const ArchivePin> archives, std::string_view bundle_pin,
                    std::string_view manifest_pin, std::uint64_t byte_limit,
                    std::uint64_t member_limit, const FlushCall& flush);

// Unpacks `archives` into the existing folder `staging` and answers the runtime manifest text, once
// "bundle.json" matched `bundle_pin`, the manifest hashed to `manifest_pin`, and every link was
// created and found to resolve inside `staging`.
Result<std::string> unpack_verified(std::span<const ArchivePin> archives,
                                    const std::filesystem::path& staging,
                                    std::string_view bundle_pin, std::string_view manifest_pin,
                                    std::uint64_t byte_limit, std::uint64_t member_limit);

// The member name rules: UTF-8; no "\", ":", control character or two spaces in a row; relative;
// no empty, "." or ".." part. One trailing "/" is dropped.
Result<std::string> safe_member_name(std::string_view bytes);

// The link target rules: UTF-8; not empty, relative, no ":" or "\"; nothing the manifest cannot
// carry (a control character, two spaces in a row, a trailing space); never climbing above the
// runtime folder from where the link `member_name` lies. Answers the target unchanged.
Result<std::string> safe_link_target(std::string_view member_name, std::string_view target);

// Creates `destination` exclusively (0755 when the member's mode has an execute bit, 0644
// otherwise, less the umask) and copies the member into it through 1 MiB pieces, hashing as it
// goes. Answers the lower-case hexadecimal SHA-256. Inside an extraction the bytes are hashed on a
// helper while they are written, and reach the disk with the flush before the rename.
Result<std::string> write_member(MemberReader& reader, const std::filesystem::path& destination,
                                 std::uint64_t declared_size);

// SHA-256 of `bytes` in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

// Renames without replacing what is at `to`; a permission failure is tried again after 1 second, up
// to 31 tries in all. Sleeps through the clock seam.
using RenameCall =
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);
Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                         const RenameCall& rename);

// Removes a folder with everything in it; nothing there is fine; a file or a link is refused with
// "staging path is not a directory".
Status remove_stale(const std::filesystem::path& path);

} // namespace pelmora::runtime_extract
