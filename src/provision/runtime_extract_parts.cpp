#include "base/digest.h"
#include "base/file_io.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "provision/runtime_extract_core.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace pelmora::runtime_extract {

using detail::Counters;
using detail::Helpers;
using detail::is_pin;

namespace {

constexpr std::size_t kPiece = std::size_t(1) << 20;
// A large member's writeback to disk is started every this many bytes while it is written.
constexpr std::uint64_t kWritebackStep = std::uint64_t(8) << 20;
// Files handed to the writeback helper and not yet seen by it; past this a file is closed at once
// and left to the flush of the whole tree.
constexpr std::size_t kWritebackQueue = 256;
// Archive parts unpacked side by side at most.
constexpr std::size_t kSideBySide = 4;

// Creates the folders of `relative` below `root` (0777 less the umask), remembering what exists.
// Only folders and regular files exist below `root` while members are written, so nothing here can
// lead outside it.
class FolderMaker {
public:
  explicit FolderMaker(std::filesystem::path root) : root_(std::move(root)) {}

  Status make(std::string_view relative) {
    std::size_t at = 0;
    while (at <= relative.size()) {
      std::size_t slash = relative.find('/', at);
      std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
      std::string_view prefix = relative.substr(0, end);
      if (!prefix.empty() && !made_.contains(std::string(prefix))) {
        std::filesystem::path full = root_ / std::string(prefix);
        if (::mkdir(full.c_str(), 0777) != 0) {
          int err = errno;
          struct stat st {};
          if (err != EEXIST) return fail(Error::from_errno(err));
          if (::lstat(full.c_str(), &st) != 0) return fail_errno();
          if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(ENOTDIR));
        }
        made_.emplace(prefix);
      }
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
    return {};
  }

private:
  std::filesystem::path root_;
  std::unordered_set<std::string> made_;
};

// Opens an archive part the way a trusted file is opened: the path must not be a link, and the open
// file must be the one the path named, a regular file of the pinned size with a single link.
Result<UniqueFd> open_part(const ArchivePin& part) {
  if (!is_pin(part.sha256)) return refuse("unpinned archive");
  struct stat before {};
  if (::lstat(part.path.c_str(), &before) != 0) return fail_errno();
  if (S_ISLNK(before.st_mode)) return refuse("unpinned archive");
  auto fd = open_fd(part.path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != part.size) {
    return refuse("archive size differs from its pin");
  }
  if (st.st_dev != before.st_dev || st.st_ino != before.st_ino || st.st_nlink != 1) {
    return refuse("unpinned archive");
  }
  return fd;
}

// The part's SHA-256 must equal its pin. Stops early, answering nothing, once `cancelled` is set.
std::optional<Status> hash_matches(int fd, std::string_view pin,
                                   const std::atomic<bool>& cancelled) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  Sha256 hash;
  for (off_t offset = 0;;) {
    if (cancelled.load(std::memory_order_relaxed)) return std::nullopt;
    ssize_t n = ::pread(fd, buffer.get(), kPiece, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status(fail_errno());
    }
    if (n == 0) break;
    hash.update(buffer.get(), static_cast<std::size_t>(n));
    offset += n;
  }
  if (hash.finish_hex() != pin) return Status(refuse("archive hash differs from its pin"));
  return Status{};
}

// Judges the parts in order on a helper thread, ahead of their inflation: each is opened, held to
// its pins and hashed, so the next part's digest is proven while the current one inflates. A part
// is never inflated before its verdict; the verdicts are taken in order, so a refusal shows only
// once every part before it has been unpacked.
class PartVerifier {
public:
  PartVerifier(std::span<const ArchivePin> parts, Helpers helpers)
      : parts_(parts), verdicts_(parts.size()), inline_(helpers == Helpers::Inline) {
    if (!inline_) worker_ = spawn_thread("part-verify", [this] { run(); });
  }
  ~PartVerifier() {
    cancel();
    if (worker_.joinable()) worker_.join();
  }
  PartVerifier(const PartVerifier&) = delete;
  PartVerifier& operator=(const PartVerifier&) = delete;

  // Ends the work early; a waiter is answered at once.
  void cancel() {
    cancelled_ = true;
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  // Waits for part `index`'s verdict: its open descriptor, valid while the verifier lives, or the
  // error that refused it.
  Result<int> wait_for(std::size_t index) {
    if (inline_) return judge_in_turn(index);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return verdicts_[index].has_value() || cancelled_ || ended_; });
    if (fatal_) std::rethrow_exception(fatal_);
    if (!verdicts_[index]) return fail(ErrorKind::Interrupted, "extraction stopped");
    if (!*verdicts_[index]) return fail(verdicts_[index]->error());
    return verdicts_[index]->value().get();
  }

private:
  // Without a helper: the parts are judged as they are asked for, in order, by the one thread that
  // asks (the inflating thread).
  Result<int> judge_in_turn(std::size_t index) {
    for (std::size_t i = 0; i <= index; ++i) {
      if (!verdicts_[i]) verdicts_[i] = judge(parts_[i]);
      if (!*verdicts_[i]) return fail(verdicts_[i]->error());
    }
    return verdicts_[index]->value().get();
  }

  void run() {
    try {
      for (std::size_t i = 0; i < parts_.size() && !cancelled_; ++i) {
        Result<UniqueFd> verdict = judge(parts_[i]);
        if (cancelled_) break;
        const bool refused = !verdict;
        {
          std::lock_guard lock(mutex_);
          verdicts_[i] = std::move(verdict);
          changed_.notify_all();
        }
        if (refused) break; // nothing after a refused part is unpacked
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      fatal_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  Result<UniqueFd> judge(const ArchivePin& part) {
    auto fd = open_part(part);
    if (!fd) return fail(fd.error());
    auto matched = hash_matches(fd->get(), part.sha256, cancelled_);
    if (!matched) return fail(ErrorKind::Interrupted, "extraction stopped");
    if (!*matched) return fail(matched->error());
    return fd;
  }

  std::span<const ArchivePin> parts_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Result<UniqueFd>>> verdicts_; // guarded by mutex_
  bool ended_ = false;                                    // guarded by mutex_
  std::exception_ptr fatal_;                              // guarded by mutex_
  const bool inline_;
  Thread worker_;
};

// Jobs done in order by one helper thread. A job that throws is a fatal error, rethrown by
// wait_idle(); the jobs after it are dropped unseen. Dropping the queue drops the jobs not begun.
template <class Job> class HelperQueue {
public:
  HelperQueue(std::string name, std::function<void(Job&)> work, std::size_t limit)
      : work_(std::move(work)), limit_(limit) {
    worker_ = spawn_thread(std::move(name), [this] { run(); });
  }
  ~HelperQueue() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      queue_.clear();
      changed_.notify_all();
    }
    worker_.join();
  }
  HelperQueue(const HelperQueue&) = delete;
  HelperQueue& operator=(const HelperQueue&) = delete;

  // Queues `job`, unless `limit` jobs are waiting already or the helper has failed: then the job
  // is dropped.
  void push(Job job) {
    std::lock_guard lock(mutex_);
    if (fatal_ || queue_.size() >= limit_) return;
    queue_.push_back(std::move(job));
    changed_.notify_all();
  }

  // Waits until every job queued so far is done.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || fatal_; });
    if (fatal_) std::rethrow_exception(fatal_);
  }

private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      std::exception_ptr failed;
      {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        try {
          work_(job);
        } catch (...) {
          failed = std::current_exception();
        }
      } // the job, and what it holds, is let go before the lock is taken again
      lock.lock();
      busy_ = false;
      if (failed) {
        fatal_ = failed;
        queue_.clear();
      }
      changed_.notify_all();
      if (failed) return;
    }
  }

  const std::function<void(Job&)> work_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;    // guarded by mutex_
  bool busy_ = false;        // guarded by mutex_
  bool closing_ = false;     // guarded by mutex_
  std::exception_ptr fatal_; // guarded by mutex_
  Thread worker_;
};

// Hashes the members' bytes on a helper thread while the caller writes the same bytes to disk.
// Members come one after another; each digest is kept under the member's number.
class MemberHasher {
public:
  explicit MemberHasher(Helpers helpers) {
    if (helpers == Helpers::Threads)
      queue_.emplace(
          "member-hash", [this](Job& job) { work(job); }, SIZE_MAX);
  }

  void add(SharedPiece piece) {
    if (!queue_) {
      hash_.update(piece.bytes); // the piece goes back to the reader at once
      return;
    }
    queue_->push(Job{std::move(piece), false});
  }

  // Ends the current member; answers its number.
  std::size_t end_member() {
    if (queue_) {
      queue_->push(Job{{}, true});
    } else {
      digests_.push_back(hash_.finish_hex());
    }
    return members_++;
  }

  // Waits until everything given is hashed; the digests by member number.
  std::vector<std::string> digests() {
    if (queue_) queue_->wait_idle();
    return std::move(digests_);
  }

private:
  struct Job {
    SharedPiece piece;
    bool end = false;
  };

  void work(Job& job) {
    if (job.end) {
      digests_.push_back(hash_.finish_hex());
    } else {
      hash_.update(job.piece.bytes);
    }
  }

  // The helper's own, and the caller's once the queue is idle (or always, without a helper).
  Sha256 hash_;
  std::vector<std::string> digests_;
  std::size_t members_ = 0; // the caller's own
  std::optional<HelperQueue<Job>> queue_;
};

// Starts the disk writeback of what the members wrote, on a helper thread, so the flush of the
// whole tree before the rename finds little left to write. Only a hint to the kernel: the flush
// reports any failure to write; a file the helper cannot take in time is simply closed.
class Writeback {
public:
  using File = std::shared_ptr<UniqueFd>;

  // Without a helper no writeback is started early: a small tree's flush starts it itself.
  explicit Writeback(Helpers helpers) {
    if (helpers == Helpers::Threads)
      queue_.emplace(
          "writeback",
          [](Job& job) {
            (void)::sync_file_range(job.file->get(), static_cast<off_t>(job.from),
                                    static_cast<off_t>(job.length), SYNC_FILE_RANGE_WRITE);
          },
          kWritebackQueue);
  }

  // Starts writing back `length` bytes of `file` from `from` (0: to the end of the file).
  void start(File file, std::uint64_t from, std::uint64_t length) {
    if (queue_) queue_->push(Job{std::move(file), from, length});
  }

private:
  struct Job {
    File file;
    std::uint64_t from = 0, length = 0;
  };

  std::optional<HelperQueue<Job>> queue_;
};

// The helpers of one extraction around the reader of its parts. The verifier is stopped first, so
// an inflating thread waiting for a verdict is answered; the hasher gives its chunks back before
// the reader goes.
struct Pipeline {
  Pipeline(std::span<const ArchivePin> parts, Helpers helpers)
      : verifier(parts, helpers),
        reader(
            parts.size(), [this](std::size_t index) { return verifier.wait_for(index); },
            GzipCheck::None),
        hasher(helpers), writeback(helpers) {}
  ~Pipeline() { verifier.cancel(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  PartVerifier verifier;
  TarReader reader;
  MemberHasher hasher;
  Writeback writeback;
};

// A regular member's file: created exclusively, 0755 when the member's mode has an execute bit and
// 0644 otherwise (less the umask).
Result<UniqueFd> create_member(const MemberReader& reader,
                               const std::filesystem::path& destination) {
  auto mode = reader.mode();
  if (!mode) return refuse("bad member mode");
  mode_t permissions = (*mode & 0111) != 0 ? 0755 : 0644;
  return open_fd(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, permissions);
}

// write_member inside an extraction: the bytes are hashed on the hasher while they are written, and
// their writeback starts as they go. Answers the member's number with the hasher.
Result<std::size_t> write_member_piped(Pipeline& pipe, const std::filesystem::path& destination,
                                       std::uint64_t declared_size) {
  auto fd = create_member(pipe.reader, destination);
  if (!fd) return fail(fd.error());
  auto file = std::make_shared<UniqueFd>(std::move(*fd));
  std::uint64_t count = 0, started = 0;
  for (;;) {
    auto piece = pipe.reader.read_shared(kPiece);
    if (!piece) return fail(piece.error());
    if (piece->bytes.empty()) break;
    const std::string_view bytes = piece->bytes;
    count += bytes.size();
    if (count > declared_size) return refuse("truncated archive member");
    pipe.hasher.add(std::move(*piece));
    if (auto w = write_all(file->get(), bytes); !w) return fail(w.error());
    if (count - started >= kWritebackStep) {
      pipe.writeback.start(file, started, count - started);
      started = count;
    }
  }
  if (count != declared_size) return refuse("truncated archive member");
  pipe.writeback.start(std::move(file), started, 0);
  return pipe.hasher.end_member();
}

Status record(Unpacked& out, std::string path, std::string value) {
  if (!out.manifest.emplace(std::move(path), std::move(value)).second) {
    return refuse("duplicate archive member");
  }
  return {};
}

// Regular members whose digests the hasher is still working out: where each goes in the manifest.
using PendingDigests = std::vector<std::pair<ManifestMap::iterator, std::size_t>>;

std::unexpected<Error> stopped() {
  return fail(ErrorKind::Interrupted, "extraction stopped");
}

Status unpack_part(Pipeline& pipe, const std::filesystem::path& staging, FolderMaker& folders,
                   Counters& counters, Unpacked& out, PendingDigests& pending) {
  TarReader& reader = pipe.reader;
  for (;;) {
    if (counters.stop.load(std::memory_order_relaxed)) return stopped();
    auto next = reader.next();
    if (!next) return fail(next.error());
    if (!next->has_value()) return {};
    const TarMember& member = **next;

    if (!counters.add_member()) return refuse("too many archive members");
    auto name = safe_member_name(member.path);
    if (!name) return fail(name.error());

    if (member.type == MemberType::Directory) {
      if (auto s = folders.make(*name); !s) return s;
      continue;
    }
    std::size_t slash = name->rfind('/');
    if (slash != std::string::npos) {
      if (auto s = folders.make(std::string_view(*name).substr(0, slash)); !s) return s;
    }
    switch (member.type) {
    case MemberType::Regular: {
      if (!counters.add_bytes(member.size)) return refuse("archive expands past the byte ceiling");
      auto number = write_member_piped(pipe, staging / *name, member.size);
      if (!number) return fail(number.error());
      auto [at, added] = out.manifest.emplace(std::move(*name), std::string());
      if (!added) return refuse("duplicate archive member");
      pending.emplace_back(at, *number);
      break;
    }
    case MemberType::Symlink: {
      if (member.link_target.empty()) return refuse("link without target");
      auto target = safe_link_target(*name, member.link_target);
      if (!target) return fail(target.error());
      out.links.emplace_back(*name, *target);
      if (auto s = record(out, std::move(*name), "link:" + *target); !s) return s;
      break;
    }
    default:
      return refuse("unsupported archive member type");
    }
  }
}

void fill_digests(Pipeline& pipe, const PendingDigests& pending) {
  std::vector<std::string> digests = pipe.hasher.digests();
  for (const auto& [at, number] : pending)
    at->second = std::move(digests[number]);
}

} // namespace

Result<Unpacked> detail::unpack_in_order(std::span<const ArchivePin> archives,
                                         const std::filesystem::path& staging, Counters& counters,
                                         Helpers helpers) {
  Unpacked unpacked;
  FolderMaker folders(staging);
  PendingDigests pending;
  Pipeline pipe(archives, helpers);
  for (std::size_t i = 0; i < archives.size(); ++i) {
    if (i > 0) pipe.reader.next_part();
    if (auto s = unpack_part(pipe, staging, folders, counters, unpacked, pending); !s) {
      return fail(s.error());
    }
  }
  fill_digests(pipe, pending);
  return unpacked;
}

std::optional<Unpacked> detail::unpack_side_by_side(std::span<const ArchivePin> archives,
                                                    const std::filesystem::path& staging,
                                                    Counters& counters) {
  struct Outcome {
    Unpacked unpacked;
    bool done = false;
    std::exception_ptr fatal;
  };
  std::vector<Outcome> outcomes(archives.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < archives.size();) {
      Outcome& outcome = outcomes[i];
      try {
        FolderMaker folders(staging);
        PendingDigests pending;
        Pipeline pipe(archives.subspan(i, 1), Helpers::Threads);
        if (!unpack_part(pipe, staging, folders, counters, outcome.unpacked, pending)) {
          counters.stop = true;
          return;
        }
        fill_digests(pipe, pending);
        outcome.done = true;
      } catch (...) {
        outcome.fatal = std::current_exception();
        counters.stop = true;
        return;
      }
    }
  };
  std::vector<Thread> threads;
  try {
    for (std::size_t i = 0; i < std::min(archives.size(), kSideBySide); ++i)
      threads.push_back(spawn_thread("part-unpack", worker));
  } catch (...) {
    // The started workers read this frame: they finish before the fatal error leaves it.
    counters.stop = true;
    for (auto& t : threads)
      t.join();
    throw;
  }
  for (auto& t : threads)
    t.join();
  for (const Outcome& outcome : outcomes) {
    if (outcome.fatal) std::rethrow_exception(outcome.fatal);
  }
  Unpacked merged;
  for (Outcome& outcome : outcomes) {
    if (!outcome.done) return std::nullopt;
    for (auto& [path, value] : outcome.unpacked.manifest) {
      if (!merged.manifest.emplace(path, std::move(value)).second) return std::nullopt;
    }
    std::move(outcome.unpacked.links.begin(), outcome.unpacked.links.end(),
              std::back_inserter(merged.links));
  }
  return merged;
}

Result<std::string> write_member(MemberReader& reader, const std::filesystem::path& destination,
                                 std::uint64_t declared_size) {
  auto fd = create_member(reader, destination);
  if (!fd) return fail(fd.error());
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    auto piece = reader.read(kPiece);
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    count += piece->size();
    if (count > declared_size) return refuse("truncated archive member");
    hash.update(*piece);
    if (auto w = write_all(fd->get(), *piece); !w) return fail(w.error());
  }
  if (count != declared_size) return refuse("truncated archive member");
  return hash.finish_hex();
}

} // namespace pelmora::runtime_extract
