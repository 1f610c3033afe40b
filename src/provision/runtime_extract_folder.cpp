#include "base/clock.h"
#include "base/file_io.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "provision/runtime_extract_core.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pelmora::runtime_extract {

using detail::from_error_code;
using detail::is_pin;

namespace {

// Flushes of a small tree's entries under way at once.
constexpr std::size_t kFlushersAtOnce = 4;

bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status system_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // A file system without the no-replace flag gets a plain rename; the caller has already made sure
  // that nothing is at `to`, under its lock.
  if (errno == EINVAL && ::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail_errno();
}

Result<UniqueFd> open_at(int folder, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno();
  return UniqueFd(fd);
}

// Calls `each` for every entry below the folder `fd` (its own descriptor stays open), depth first,
// with the folder that holds the entry, its name and its status (links not followed). Stops at the
// first failure, or once `each` answers false (then answers false too).
using EachEntry = std::function<Result<bool>(int folder, const char* name, const struct stat& st)>;
Result<bool> each_entry(int fd, const EachEntry& each) {
  const int own = ::dup(fd);
  if (own < 0) return fail_errno();
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return fail_errno();
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail_errno();
      return true;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(own, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
    auto go_on = each(own, entry->d_name, st);
    if (!go_on || !*go_on) return go_on;
    if (!S_ISDIR(st.st_mode)) continue;
    auto inner = open_at(own, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!inner) return fail(inner.error());
    auto below = each_entry(inner->get(), each);
    if (!below || !*below) return below;
  }
}

// How many files, links and folders are below the folder `fd`; nothing when more than `limit`, or
// when they cannot be listed.
std::optional<std::size_t> count_entries(int fd, std::size_t limit) {
  std::size_t count = 0;
  auto counted = each_entry(
      fd, [&](int, const char*, const struct stat&) -> Result<bool> { return ++count <= limit; });
  if (!counted || !*counted) return std::nullopt;
  return count;
}

} // namespace

Status flush_to_disk(FlushScope scope, int fd, const std::filesystem::path&) {
  if (scope == FlushScope::Entries) {
    // The writeback of every regular file starts first, so the flushes that follow share what the
    // file system commits instead of waiting for one commit each; then every file and folder below
    // is flushed, and the folder itself. A link has no data of its own: its entry goes with its
    // folder's.
    std::vector<UniqueFd> files;
    auto listed =
        each_entry(fd, [&](int folder, const char* name, const struct stat& st) -> Result<bool> {
          const bool is_folder = S_ISDIR(st.st_mode);
          if (!is_folder && !S_ISREG(st.st_mode)) return true;
          auto entry =
              open_at(folder, name, O_RDONLY | O_NOFOLLOW | (is_folder ? O_DIRECTORY : O_NONBLOCK));
          if (!entry) return fail(entry.error());
          if (!is_folder) (void)::sync_file_range(entry->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
          files.push_back(std::move(*entry));
          return true;
        });
    if (!listed) return fail(listed.error());
    // A few flushes at a time: the file system serves those under way together.
    std::atomic<std::size_t> next{0};
    std::atomic<int> failed{0};
    auto flusher = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        if (::fsync(files[i].get()) != 0) {
          int none = 0;
          (void)failed.compare_exchange_strong(none, errno);
        }
      }
    };
    std::vector<Thread> threads;
    for (std::size_t i = 1; i < std::min<std::size_t>(files.size(), kFlushersAtOnce); ++i)
      threads.push_back(spawn_thread("tree-flush", flusher));
    flusher();
    for (auto& t : threads)
      t.join();
    if (failed.load() != 0) return fail(Error::from_errno(failed.load()));
    if (::fsync(fd) != 0) return fail_errno();
    return {};
  }
  int rc = scope == FlushScope::FileSystem ? ::syncfs(fd) : ::fsync(fd);
  if (rc != 0) return fail_errno();
  return {};
}

Result<std::filesystem::path>
extract_with_limits(const std::filesystem::path& parent, std::string_view name,
                    std::span<const ArchivePin> archives, std::string_view bundle_pin,
                    std::string_view manifest_pin, std::uint64_t byte_limit,
                    std::uint64_t member_limit) {
  return extract_with_limits(parent, name, archives, bundle_pin, manifest_pin, byte_limit,
                             member_limit, flush_to_disk);
}

Result<std::filesystem::path>
extract_with_limits(const std::filesystem::path& parent, std::string_view name,
                    std::span<const ArchivePin> archives, std::string_view bundle_pin,
                    std::string_view manifest_pin, std::uint64_t byte_limit,
                    std::uint64_t member_limit, const FlushCall& flush) {
  struct stat st {};
  if (!is_plain_name(name) || archives.empty() || !is_pin(bundle_pin) || !is_pin(manifest_pin) ||
      (::lstat(parent.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    return refuse("invalid extraction request");
  }
  const std::string base(name);
  auto lock = open_regular(parent / ("." + base + ".lock"), O_RDWR | O_CREAT, 0666);
  if (!lock) return fail(lock.error());
  int rc;
  do {
    rc = ::flock(lock->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_errno();

  const std::filesystem::path runtime = parent / base;
  if (::lstat(runtime.c_str(), &st) == 0) return refuse("output already exists");
  if (errno != ENOENT) return fail_errno();

  const std::filesystem::path staging = parent / ("." + base + ".staging");
  if (auto s = remove_stale(staging); !s) return fail(s.error());
  if (::mkdir(staging.c_str(), 0700) != 0) return fail_errno();

  const std::filesystem::path manifest = parent / (base + ".manifest");
  bool renamed = false;
  auto done = [&]() -> Result<std::filesystem::path> {
    // Opened before anything is written, so the flush of its file system reports every failure to
    // write back what this extraction wrote.
    auto staging_fd = open_fd(staging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!staging_fd) return fail(staging_fd.error());
    auto parent_fd = open_fd(parent, O_RDONLY | O_DIRECTORY);
    if (!parent_fd) return fail(parent_fd.error());
    auto text =
        unpack_verified(archives, staging, bundle_pin, manifest_pin, byte_limit, member_limit);
    if (!text) return fail(text.error());
    // A small tree goes to disk entry by entry, with its manifest flushed as it is written; a
    // large one, and the manifest beside it, with one flush of their file system.
    const bool few = count_entries(staging_fd->get(), kFewEntries).has_value();
    // Replaced, never written through: a link or a FIFO standing at the name goes as itself.
    if (auto s = replace_file(manifest, *text, few ? Flush::Yes : Flush::No, 0666); !s)
      return fail(s.error());
    if (auto s =
            flush(few ? FlushScope::Entries : FlushScope::FileSystem, staging_fd->get(), staging);
        !s) {
      return fail(s.error());
    }
    if (auto s = rename_with_retry(staging, runtime); !s) return fail(s.error());
    renamed = true;
    if (auto s = flush(FlushScope::Folder, parent_fd->get(), parent); !s) return fail(s.error());
    return runtime;
  }();
  if (!done) {
    std::error_code ignored;
    std::filesystem::remove_all(renamed ? runtime : staging, ignored);
    ::unlink(manifest.c_str());
  }
  return done;
}

Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_with_retry(from, to, system_rename);
}

Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                         const RenameCall& rename) {
  constexpr int kTries = 31;
  for (int attempt = 1;; ++attempt) {
    auto done = rename(from, to);
    if (done || !done.error().is(ErrorKind::PermissionDenied) || attempt == kTries) return done;
    clock().sleep_for(std::chrono::seconds(1));
  }
}

Status remove_stale(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno();
  }
  if (!S_ISDIR(st.st_mode)) return refuse("staging path is not a directory");
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(from_error_code(ec));
  return {};
}

} // namespace pelmora::runtime_extract
