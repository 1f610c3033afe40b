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
#include <condition_variable>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <iterator>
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

namespace {

// What the walk does with a folder it meets inside the one it lists: walks it at once, or hands it
// to another worker.
using FolderFound =
    std::function<Status(const std::filesystem::path& folder, std::string relative_prefix)>;

// Judges the entries of one folder; the folders inside it go to `found`.
Status walk_folder(const std::filesystem::path& folder, std::string_view prefix, Walk& w,
                   const FolderFound& found) {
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
      if (auto s = found(folder / std::string(name), relative + "/"); !s) return s;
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

} // namespace

Status walk(const std::filesystem::path& folder, std::string_view prefix, Walk& w) {
  return walk_folder(folder, prefix, w,
                     [&](const std::filesystem::path& inner, std::string inner_prefix) {
                       return walk(inner, inner_prefix, w);
                     });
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

namespace {

// One verification on its workers, in two phases. The walk: the workers list the runtime's folders
// side by side (a folder found goes back to the shared list for whichever worker is free), each
// keeping the files it found to hash and its count of listed entries. Once the last folder is
// listed, the calling thread joins the lists, checks the count, and orders the work largest first;
// only then do the same workers hash it, so nothing is hashed before the walk has ended, and no
// worker sits idle while one thread walks alone. A failure of the walk ends it for every worker.
class VerifyRun {
public:
  VerifyRun(const std::filesystem::path& runtime, const ManifestMap& manifest, bool full,
            const OpenForRead& open)
      : manifest_(manifest), full_(full), open_(open) {
    folders_.emplace_back(runtime, std::string());
  }

  Status go(unsigned count, Priority priority) {
    walks_.resize(count);
    for (Walk& w : walks_) {
      w.manifest = &manifest_;
      w.full = full_;
    }
    std::vector<Thread> threads;
    threads.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i)
        threads.push_back(spawn_thread("tree-verify", [this, i, priority] { work(i, priority); }));
    } catch (...) {
      // The started workers read this frame: they finish before the fatal error leaves it.
      stop_all();
      for (auto& t : threads)
        t.join();
      throw;
    }
    Status verdict = after_walk(count);
    for (auto& t : threads)
      t.join();
    if (fatal_error_) std::rethrow_exception(fatal_error_);
    if (!verdict) return verdict;
    if (failure_) return fail(*failure_);
    return {};
  }

private:
  enum class Phase { Walk, Hash, Stop };

  // The calling thread: waits for the walk, then lets the workers hash or stop.
  Status after_walk(unsigned count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return walked_ == count; });
    if (fatal_error_ || failure_) {
      phase_ = Phase::Stop;
      changed_.notify_all();
      return {};
    }
    std::size_t found = 0;
    for (Walk& w : walks_) {
      found += w.found;
      std::move(w.work.begin(), w.work.end(), std::back_inserter(work_));
    }
    if (found != expected_count(manifest_)) {
      phase_ = Phase::Stop;
      changed_.notify_all();
      return refuse("runtime file missing");
    }
    // Largest first: the workers then finish close together, at about the larger of the largest
    // file's hash time and the whole list's hash time spread over them.
    std::stable_sort(work_.begin(), work_.end(),
                     [](const WorkItem& a, const WorkItem& b) { return a.size > b.size; });
    phase_ = Phase::Hash;
    changed_.notify_all();
    return {};
  }

  void stop_all() {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Stop;
    folders_.clear();
    changed_.notify_all();
  }

  void work(unsigned index, Priority priority) {
    if (priority == Priority::Low) lower_thread_priority();
    walk_folders(walks_[index]);
    {
      std::unique_lock lock(mutex_);
      ++walked_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return phase_ != Phase::Walk; });
      if (phase_ == Phase::Stop) return;
    }
    try {
      hash();
    } catch (...) {
      ended_badly(std::current_exception());
    }
  }

  // A fatal error on a worker: kept for the calling thread, and the walk ends for everyone.
  void ended_badly(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (!fatal_error_) fatal_error_ = std::move(error);
    folders_.clear();
    changed_.notify_all();
  }

  // Lists folders from the shared list until none is left and no worker may add more, or the
  // walk failed.
  void walk_folders(Walk& mine) {
    const FolderFound share = [this](const std::filesystem::path& folder, std::string prefix) {
      std::lock_guard lock(mutex_);
      folders_.emplace_back(folder, std::move(prefix));
      changed_.notify_one();
      return Status{};
    };
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !folders_.empty() || listing_ == 0 || ended(); });
      if (folders_.empty() || ended()) return;
      auto [folder, prefix] = std::move(folders_.back());
      folders_.pop_back();
      ++listing_;
      lock.unlock();
      Status listed;
      std::exception_ptr fatal;
      try {
        listed = walk_folder(folder, prefix, mine, share);
      } catch (...) {
        fatal = std::current_exception();
      }
      lock.lock();
      --listing_;
      if (fatal && !fatal_error_) fatal_error_ = fatal;
      if (!listed && !failure_) failure_ = listed.error();
      if (ended()) folders_.clear();
      // The last folder listed, or a failure: every waiting worker looks again.
      if (ended() || (listing_ == 0 && folders_.empty())) changed_.notify_all();
    }
  }

  // The walk cannot end well any more. Called under mutex_.
  [[nodiscard]] bool ended() const {
    return failure_.has_value() || fatal_error_ != nullptr || phase_ == Phase::Stop;
  }

  void hash() {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= work_.size()) return;
      const WorkItem& item = work_[i];
      if (auto s = check_file(item.full, item.relative, item.expected, open_); !s) {
        // The other workers go on with the rest of the list; the last failure stored wins.
        std::lock_guard lock(mutex_);
        failure_ = s.error();
        return;
      }
    }
  }

  const ManifestMap& manifest_;
  const bool full_;
  const OpenForRead& open_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::filesystem::path, std::string>> folders_; // guarded by mutex_
  std::size_t listing_ = 0;                                            // guarded by mutex_
  unsigned walked_ = 0;                                                // guarded by mutex_
  Phase phase_ = Phase::Walk;                                          // guarded by mutex_
  std::optional<Error> failure_;                                       // guarded by mutex_
  std::exception_ptr fatal_error_;                                     // guarded by mutex_

  std::vector<Walk> walks_; // one per worker: its own during the walk, the caller's after it
  std::vector<WorkItem> work_; // the caller's during the walk, read only while hashing
  std::atomic<std::size_t> next_{0};
};

} // namespace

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

  VerifyRun run(runtime, *manifest, mode == VerifyMode::Full, open);
  return run.go(worker_count(available_parallelism(), priority), priority);
}

} // namespace pelmora::runtime_extract
