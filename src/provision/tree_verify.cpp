#include "provision/tree_verify.h"

#include "base/clock.h"
#include "base/digest.h"
#include "base/file_io.h"
#include "base/thread.h"
#include "provision/runtime_extract.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelmora::runtime_extract {

namespace {

constexpr std::size_t kManifestLimit = std::size_t(64) << 20;
constexpr int kTries = 5;

Result<UniqueFd> open_plain(const std::filesystem::path& path) {
  return open_regular(path);
}

// At most `limit` bytes from the start of the file; a longer file is cut, not refused.
Result<std::string> read_prefix(const std::filesystem::path& path, std::size_t limit) {
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd->get(), buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> hash_file(const std::filesystem::path& path, const OpenForRead& open) {
  auto fd = open(path);
  if (!fd) return fail(fd.error());
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return sha256_fd_hex(fd->get());
}

Status delete_clutter(int folder, const char* name) {
  if (::unlinkat(folder, name, 0) != 0) return gone_is_fine(Error::from_errno(errno));
  return {};
}

// The calling thread's scheduling niceness raised to at least 10 and its I/O moved to the lowest
// best-effort level. Both apply to this thread only on Linux. Failures leave the thread as it was:
// a lower priority is a courtesy, never a condition of the check.
void lower_thread_priority() {
  auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && now < 10) ::setpriority(PRIO_PROCESS, tid, 10);
  constexpr int kWhoProcess = 1, kClassBestEffort = 2, kClassShift = 13, kLowestLevel = 7;
  ::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid),
            kClassBestEffort << kClassShift | kLowestLevel);
}

unsigned available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

std::size_t expected_count(const ManifestMap& manifest) {
  return static_cast<std::size_t>(std::count_if(manifest.begin(), manifest.end(), [](auto& entry) {
    return !(is_bytecode_clutter(entry.first) && !entry.second.starts_with("link:"));
  }));
}

} // namespace

bool is_bytecode_clutter(std::string_view relative) {
  if (!relative.ends_with(".pyc")) return false;
  std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view folder = relative.substr(0, slash);
  std::size_t above = folder.rfind('/');
  return folder.substr(above == std::string_view::npos ? 0 : above + 1) == "__pycache__";
}

bool is_model_file(std::string_view relative) {
  return relative.ends_with(".gguf") || relative.ends_with(".safetensors");
}

Status gone_is_fine(const Error& error) {
  if (error.is(ErrorKind::NotFound)) return {};
  return fail(error);
}

unsigned worker_count(unsigned available, Priority priority) {
  unsigned t = available == 0 ? 4 : available;
  if (priority == Priority::Normal) return std::min(t, 8u);
  return std::clamp(t / 2, 1u, 4u);
}

Status walk(const std::filesystem::path& folder, std::string_view prefix, Walk& w) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail_errno();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const int dfd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail_errno();
      return {};
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!is_utf8(name)) return refuse("unlisted runtime file");
    std::string relative = std::string(prefix) + std::string(name);
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();

    if (S_ISDIR(st.st_mode)) {
      if (auto s = walk(folder / std::string(name), relative + "/", w); !s) return s;
      continue;
    }
    auto listed = w.manifest->find(relative);
    const bool is_link = S_ISLNK(st.st_mode);
    const bool is_file = S_ISREG(st.st_mode);
    if (listed != w.manifest->end()) {
      const std::string& value = listed->second;
      if (is_link) {
        if (!value.starts_with("link:")) return refuse("unlisted runtime file");
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(dfd, entry->d_name, target.data(), target.size());
        if (n < 0) return fail_errno();
        target.resize(static_cast<std::size_t>(n));
        if (!is_utf8(target) || std::string_view(value).substr(5) != target) {
          return refuse("runtime link changed");
        }
        ++w.found;
        continue;
      }
      if (!is_file) return refuse("unexpected runtime file type");
      if (!value.starts_with("link:")) {
        if (!is_bytecode_clutter(relative)) ++w.found;
        if (!w.full && is_model_file(relative)) continue;
        w.work.push_back({folder / std::string(name), std::move(relative), value,
                          static_cast<std::uint64_t>(st.st_size)});
        continue;
      }
      // A regular file where the manifest lists a link is judged as an unlisted file.
    } else {
      if (is_link) return refuse("unlisted runtime file");
      if (!is_file) return refuse("unexpected runtime file type");
    }
    if (is_bytecode_clutter(relative) || name == ".DS_Store") {
      if (auto s = delete_clutter(dfd, entry->d_name); !s) return s;
      continue;
    }
    return refuse("unlisted runtime file");
  }
}

Status check_file(const std::filesystem::path& full, std::string_view relative,
                  std::string_view expected) {
  return check_file(full, relative, expected, open_plain);
}

Status check_file(const std::filesystem::path& full, std::string_view relative,
                  std::string_view expected, const OpenForRead& open) {
  Result<std::string> digest = hash_file(full, open);
  for (int attempt = 2; !digest && attempt <= kTries; ++attempt) {
    if (digest.error().is(ErrorKind::NotFound)) break;
    clock().sleep_for(std::chrono::milliseconds(500));
    digest = hash_file(full, open);
  }
  const bool clutter = is_bytecode_clutter(relative);
  if (!digest) return clutter ? gone_is_fine(digest.error()) : fail(digest.error());
  if (*digest == expected) return {};
  if (!clutter) return refuse("runtime file changed");
  if (::unlink(full.c_str()) != 0) return gone_is_fine(Error::from_errno(errno));
  return {};
}

Status verify_tree(const std::filesystem::path& runtime, const std::filesystem::path& manifest_path,
                   std::string_view pin, VerifyMode mode, Priority priority) {
  return verify_tree(runtime, manifest_path, pin, mode, priority, open_plain);
}

Status verify_tree(const std::filesystem::path& runtime, const std::filesystem::path& manifest_path,
                   std::string_view pin, VerifyMode mode, Priority priority,
                   const OpenForRead& open) {
  auto text = read_prefix(manifest_path, kManifestLimit);
  if (!text) return fail(text.error());
  if (sha256_hex(*text) != pin) return refuse("saved manifest differs from its pin");
  auto manifest = parse_manifest(*text);
  if (!manifest) return fail(manifest.error());

  Walk w;
  w.manifest = &*manifest;
  w.full = mode == VerifyMode::Full;
  if (auto s = walk(runtime, "", w); !s) return s;
  if (w.found != expected_count(*manifest)) return refuse("runtime file missing");
  // Largest first: the workers then finish close together, at about the larger of the largest
  // file's hash time and the whole list's hash time spread over them.
  std::stable_sort(w.work.begin(), w.work.end(),
                   [](const WorkItem& a, const WorkItem& b) { return a.size > b.size; });

  std::atomic<std::size_t> next{0};
  std::mutex slot_lock;
  std::optional<Error> failure;
  std::exception_ptr fatal_error;
  auto worker = [&] {
    try {
      if (priority == Priority::Low) lower_thread_priority();
      for (;;) {
        std::size_t i = next.fetch_add(1);
        if (i >= w.work.size()) return;
        const WorkItem& item = w.work[i];
        if (auto s = check_file(item.full, item.relative, item.expected, open); !s) {
          std::lock_guard lock(slot_lock);
          failure = s.error();
          return;
        }
      }
    } catch (...) {
      std::lock_guard lock(slot_lock);
      if (!fatal_error) fatal_error = std::current_exception();
    }
  };

  const unsigned count = worker_count(available_parallelism(), priority);
  std::vector<Thread> threads;
  threads.reserve(count);
  try {
    for (unsigned i = 0; i < count; ++i)
      threads.push_back(spawn_thread("tree-verify", worker));
  } catch (...) {
    // The started workers read this frame: they finish before the fatal error leaves it.
    for (auto& t : threads)
      t.join();
    throw;
  }
  for (auto& t : threads)
    t.join();
  if (fatal_error) std::rethrow_exception(fatal_error);
  if (failure) return fail(*failure);
  return {};
}

} // namespace pelmora::runtime_extract
