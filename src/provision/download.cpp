#include "provision/download.h"

#include "base/clock.h"
#include "base/digest.h"
#include "base/file_io.h"
#include "base/thread.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelmora::prerequisites {

namespace fs = std::filesystem;

namespace {

// The body is kept through one buffer of this size per attempt; progress is reported each time it
// is written out, so at most once per 65,536 bytes.
constexpr std::size_t COPY_BUFFER = 65536;
constexpr std::size_t HASH_BUFFER = std::size_t(1) << 20;
// Writing back to disk is started every this many bytes, so the fsync that closes the part file has
// little left to wait for instead of the whole artifact.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t(8) << 20;

// Pauses before retry index 0, 1, 2, …, 32.
constexpr std::array<int, 33> PAUSE_SECONDS = [] {
  std::array<int, 33> pauses{};
  pauses.fill(60);
  pauses[0] = 5;
  pauses[1] = 15;
  pauses[2] = 30;
  return pauses;
}();

const char* const NOT_AN_ARTIFACT =
    "prerequisite server response is not a valid full or resumed artifact";

#ifdef PELMORA_TEST_BUILD
std::mutex hook_mutex;
test_seam::PartWriteFn part_write_hook;
#endif

Status write_part(int fd, std::string_view bytes) {
#ifdef PELMORA_TEST_BUILD
  test_seam::PartWriteFn hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = part_write_hook;
  }
  if (hook) return hook(fd, bytes);
#endif
  return write_all(fd, bytes);
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_errno();
  return {};
}

Status rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno();
  return {};
}

bool retryable(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::ConnectionRefused:
  case ErrorKind::ConnectionReset:
  case ErrorKind::ConnectionAborted:
  case ErrorKind::NotConnected:
  case ErrorKind::BrokenPipe:
  case ErrorKind::TimedOut:
  case ErrorKind::Interrupted:
  case ErrorKind::UnexpectedEof:
  case ErrorKind::Other:
    return true;
  default:
    return false;
  }
}

bool printable_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Feeds the bytes of `fd` from 0 up to `length` into `hash`; the file must hold at least that many.
Status hash_prefix(int fd, std::uint64_t length, Sha256& hash) {
  std::string buffer(HASH_BUFFER, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) return fail(ErrorKind::UnexpectedEof, "truncated prerequisite artifact");
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Hashes and writes one attempt's body to the part file on a thread of its own, so that work
// overlaps receiving (and decrypting) on the caller's thread. The blocks are allocated once per
// attempt; at most BLOCKS of them are in flight. Bytes reach the file in the order given.
class PartFileWriter {
public:
  PartFileWriter(UniqueFd fd, std::uint64_t start, Sha256& hash)
      : fd_(std::move(fd)), hash_(hash), written_(start), writeback_asked_(start),
        writeback_from_(start), writeback_to_(start) {
    for (std::size_t i = 0; i < BLOCKS; ++i) {
      free_.emplace_back();
      free_.back().reserve(BLOCK);
    }
    current_ = take_free();
    writeback_thread_ = spawn_thread("part-writeback", [this] { run_writeback(); });
    try {
      thread_ = spawn_thread("part-writer", [this] { run(); });
    } catch (...) {
      stop(/*discard=*/true);
      throw;
    }
  }
  PartFileWriter(const PartFileWriter&) = delete;
  PartFileWriter& operator=(const PartFileWriter&) = delete;
  ~PartFileWriter() { stop(/*discard=*/true); }

  // The writer's error once a write failed.
  Status append(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t take = std::min(bytes.size(), BLOCK - current_.size());
      current_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (current_.size() == BLOCK) {
        std::unique_lock lock(mutex_);
        if (error_) return fail(*error_);
        queue_.push_back(std::move(current_));
        changed_.notify_all();
        changed_.wait(lock, [&] { return !free_.empty() || error_; });
        if (error_) return fail(*error_);
        current_ = take_free();
      }
    }
    return {};
  }

  // Writes everything given so far and ends the thread; the writer's error when a write failed.
  Status finish() {
    {
      std::lock_guard lock(mutex_);
      if (!current_.empty()) queue_.push_back(std::move(current_));
    }
    stop(/*discard=*/false);
    if (error_) return fail(*error_);
    return {};
  }

  // Drops what is not written yet and ends the thread.
  void abandon() { stop(/*discard=*/true); }

  [[nodiscard]] std::uint64_t written() const { return written_.load(); }
  [[nodiscard]] int fd() const { return fd_.get(); }

private:
  static constexpr std::size_t BLOCK = COPY_BUFFER;
  static constexpr std::size_t BLOCKS = 16;

  std::string take_free() {
    std::string block = std::move(free_.back());
    free_.pop_back();
    block.clear();
    return block;
  }

  void stop(bool discard) {
    {
      std::lock_guard lock(mutex_);
      if (discard) queue_.clear();
      closing_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(writeback_mutex_);
      writeback_closing_ = true;
      writeback_changed_.notify_all();
    }
    if (writeback_thread_.joinable()) writeback_thread_.join();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      std::string block = std::move(queue_.front());
      queue_.pop_front();
      const bool failed = error_.has_value();
      lock.unlock();
      if (!failed) hash_.update(block);
      Status ok = failed ? Status{} : write_part(fd_.get(), block);
      if (ok && !failed) writeback(block.size());
      lock.lock();
      if (!ok) error_ = ok.error();
      free_.push_back(std::move(block));
      changed_.notify_all();
    }
  }

  void writeback(std::size_t added) {
    const std::uint64_t written = written_.fetch_add(added) + added;
    if (written - writeback_asked_ >= WRITEBACK_STEP) {
      std::lock_guard lock(writeback_mutex_);
      writeback_to_ = written;
      writeback_changed_.notify_all();
      writeback_asked_ = written;
    }
  }

  // Starts the writeback of what was written, on a thread of its own: starting it costs the
  // caller the file system's block allocation and can wait for the device, which would hold up the
  // writes (and the receiving behind them). Asks made meanwhile are taken together; what is left
  // when the writer ends is the closing fsync's.
  void run_writeback() {
    std::unique_lock lock(writeback_mutex_);
    for (;;) {
      writeback_changed_.wait(
          lock, [&] { return writeback_to_ > writeback_from_ || writeback_closing_; });
      if (writeback_closing_) return;
      const std::uint64_t from = writeback_from_, to = writeback_to_;
      lock.unlock();
      // Only a hint to the kernel; the closing fsync reports any failure to write.
      (void)::sync_file_range(fd_.get(), static_cast<off_t>(from), static_cast<off_t>(to - from),
                              SYNC_FILE_RANGE_WRITE);
      lock.lock();
      writeback_from_ = to;
    }
  }

  UniqueFd fd_;
  Sha256& hash_; // fed by the writer thread until it ends
  std::atomic<std::uint64_t> written_;
  std::uint64_t writeback_asked_; // the writer thread's own
  std::mutex writeback_mutex_;
  std::condition_variable writeback_changed_;
  std::uint64_t writeback_from_;   // guarded by writeback_mutex_: started up to here
  std::uint64_t writeback_to_;     // guarded by writeback_mutex_: asked up to here
  bool writeback_closing_ = false; // guarded by writeback_mutex_
  Thread writeback_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::vector<std::string> free_;
  std::optional<Error> error_;
  bool closing_ = false;
  std::string current_; // the block being filled, the caller's own
  Thread thread_;
};

// One attempt's receiving end: judges the head, then keeps the body in the part file within the
// pin, hashed as it is written (a resumed part's earlier bytes are hashed from the file first), so
// the complete file needs no second reading.
class PartWriter final : public HttpBody {
public:
  PartWriter(const Artifact& artifact, fs::path part, std::uint64_t offset,
             const ProgressFn& report)
      : artifact_(artifact), part_(std::move(part)), received_(offset), reported_(offset),
        report_(report) {}

  Status head(const HttpResponse& response) override {
    const std::uint64_t offset = received_;
    UniqueFd file;
    if (response.status == 200) {
      if (offset > 0)
        return fail(ErrorKind::ConnectionAborted, "prerequisite server ignored the resume");
      auto fd = open_fd(part_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
      if (!fd) return fail(fd.error());
      file = std::move(*fd);
    } else if (response.status == 206) {
      if (offset == 0 || !exact_range(response.content_range, offset, artifact_.size))
        return fail(invalid(NOT_AN_ARTIFACT));
      auto fd = open_fd(part_, O_RDWR | O_APPEND | O_NOFOLLOW);
      if (!fd) return fail(fd.error());
      if (auto ok = hash_prefix(fd->get(), offset, hash_); !ok) return fail(ok.error());
      file = std::move(*fd);
    } else if (response.status == 429 || (response.status >= 500 && response.status <= 599)) {
      return fail(ErrorKind::ConnectionAborted, "prerequisite server unavailable");
    } else {
      return fail(invalid(NOT_AN_ARTIFACT));
    }
    out_.emplace(std::move(file), offset, hash_);
    report_(offset, artifact_.size);
    return {};
  }

  Status bytes(std::string_view piece) override {
    if (piece.size() > UINT64_MAX - received_) {
      out_->abandon();
      return fail(invalid("prerequisite size overflow"));
    }
    received_ += piece.size();
    if (received_ > artifact_.size) {
      // Nothing past the pin is ever kept: the part file goes and the exchange ends here.
      out_.reset();
      if (auto ok = remove_file(part_); !ok) return fail(ok.error());
      return fail(invalid("prerequisite exceeds pinned size"));
    }
    if (auto ok = out_->append(piece); !ok) {
      out_->abandon();
      return ok;
    }
    report_written();
    return {};
  }

  // The body ended without a fault: make the file durable and judge it against both pins.
  Result<fs::path> finish(const fs::path& final_path) {
    if (!out_) return fail(ErrorKind::Other, "no answer from the server");
    if (auto ok = out_->finish(); !ok) return fail(ok.error());
    report_written();
    if (::fsync(out_->fd()) != 0) return fail_errno();
    const std::uint64_t written = out_->written();
    out_.reset();
    if (written < artifact_.size)
      return fail(ErrorKind::UnexpectedEof, "truncated prerequisite artifact");
    if (hash_.finish_hex() != artifact_.sha256) {
      if (auto ok = remove_file(part_); !ok) return fail(ok.error());
      return fail(invalid("prerequisite sha256 mismatch"));
    }
    if (auto ok = rename_file(part_, final_path); !ok) return fail(ok.error());
    return final_path;
  }

  // After a failure of the exchange: what arrived before it is kept for the next attempt to resume.
  Error interrupted(Error error) {
    if (out_) {
      auto ok = out_->finish();
      report_written();
      out_.reset();
      if (!ok) return ok.error();
    }
    return error;
  }

private:
  // Progress counts the bytes in the file, reported at most once per block written.
  void report_written() {
    const std::uint64_t written = out_->written();
    if (written > reported_) {
      reported_ = written;
      report_(written, artifact_.size);
    }
  }

  const Artifact& artifact_;
  fs::path part_;
  std::uint64_t received_;
  std::uint64_t reported_;
  const ProgressFn& report_;
  Sha256 hash_;
  std::optional<PartFileWriter> out_;
};

const Artifact* find_artifact(const Catalog& catalog, std::string_view id,
                              std::string_view target) {
  for (const auto& a : catalog.artifacts)
    if (a.id == id && a.target == target) return &a;
  return nullptr;
}

Result<fs::path> attempt(const Catalog& catalog, std::string_view id, std::string_view target,
                         const fs::path& staging, HttpGet& client, const ProgressFn& report) {
  const Artifact* artifact = find_artifact(catalog, id, target);
  if (artifact == nullptr) return fail(invalid("unknown prerequisite artifact or target"));
  if (auto ok = artifact->validate(); !ok) return fail(ok.error());

  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(Error::from_errno(ec.value()));

  auto lock = ArtifactLock::acquire(staging / (artifact->sha256 + ".lock"));
  if (!lock) return fail(lock.error());

  const fs::path final_path = staging / artifact->sha256;
  const fs::path part_path = staging / (artifact->sha256 + ".part");

  auto staged = regular_file_size(final_path);
  if (!staged) return fail(staged.error());
  if (*staged) {
    if (**staged == artifact->size) {
      auto digest = sha256_file(final_path);
      if (!digest) return fail(digest.error());
      if (*digest == artifact->sha256) return final_path;
    }
    // Left where it is: the staging repair removes it.
    return fail(invalid("existing staged artifact failed verification"));
  }

  auto part = regular_file_size(part_path);
  if (!part) return fail(part.error());
  std::uint64_t offset = part->value_or(0);
  if (offset > artifact->size) {
    if (auto ok = remove_file(part_path); !ok) return fail(ok.error());
    offset = 0;
  }
  if (offset == artifact->size) {
    auto digest = sha256_file(part_path);
    if (!digest) return fail(digest.error());
    if (*digest == artifact->sha256) {
      if (auto ok = rename_file(part_path, final_path); !ok) return fail(ok.error());
      report(offset, artifact->size);
      return final_path;
    }
    if (auto ok = remove_file(part_path); !ok) return fail(ok.error());
    offset = 0;
  }

  PartWriter writer(*artifact, part_path, offset, report);
  if (auto got = client.get(artifact->url, offset, writer); !got)
    return fail(writer.interrupted(got.error()));
  return writer.finish(final_path);
}

} // namespace

Result<OfficialHttp> OfficialHttp::create(https::Limits limits) {
  auto client = https::Client::create(limits);
  if (!client) return fail(client.error());
  return OfficialHttp(std::move(*client));
}

Status OfficialHttp::get(const std::string& url, std::uint64_t offset, HttpBody& body) {
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error());
  if (!is_plain_https(*parsed)) return fail(invalid("invalid prerequisite URL"));

  struct Adapter final : https::Receiver {
    HttpBody& body;
    explicit Adapter(HttpBody& b) : body(b) {}
    Status on_head(const https::Head& head) override {
      HttpResponse response{head.status, std::nullopt};
      if (auto range = head.header("content-range"); range && printable_header(*range))
        response.content_range = std::string(*range);
      return body.head(response);
    }
    Status on_body(std::string_view bytes) override { return body.bytes(bytes); }
  } adapter(body);

  https::Request request{url, std::nullopt, {}};
  if (offset > 0) request.range_from = offset;
  return client_.get(request, adapter);
}

bool exact_range(const std::optional<std::string>& content_range, std::uint64_t start,
                 std::uint64_t total) {
  if (!content_range || total == 0) return false;
  return *content_range == "bytes " + std::to_string(start) + "-" + std::to_string(total - 1) +
                               "/" + std::to_string(total);
}

Result<ArtifactLock> ArtifactLock::acquire(const fs::path& lock_path) {
  if (auto existing = regular_file_size(lock_path); !existing) return fail(existing.error());
  auto fd = open_fd(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (!fd) return fail(fd.error());
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK: another download holds it. Never waited for.
    return fail_errno("artifact lock");
  }
  return ArtifactLock(std::move(*fd));
}

Result<std::optional<std::uint64_t>> regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>{};
    return fail_errno();
  }
  if (!S_ISREG(st.st_mode)) return fail(invalid("prerequisite staging path is not a regular file"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

Result<std::string> sha256_file(const fs::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return sha256_fd_hex(fd->get());
}

Result<fs::path> stage_retrying(const Catalog& catalog, std::string_view id,
                                std::string_view target, const fs::path& staging, HttpGet& client,
                                const ProgressFn& progress, const WaitingFn& waiting) {
  std::uint64_t mark = 0;            // the highest received count reported in this call
  std::uint64_t mark_at_failure = 0; // the mark as it stood at the previous failed attempt
  int index = 0;
  bool failed_before = false;
  const ProgressFn report = [&](std::uint64_t received, std::uint64_t total) {
    mark = std::max(mark, received);
    if (progress) progress(received, total);
  };

  for (;;) {
    auto staged = attempt(catalog, id, target, staging, client, report);
    if (staged || !retryable(staged.error().kind)) return staged;
    index = (!failed_before || mark > mark_at_failure) ? 0 : index + 1;
    failed_before = true;
    mark_at_failure = mark;
    if (index >= static_cast<int>(PAUSE_SECONDS.size())) return staged;
    if (waiting) waiting();
    clock().sleep_for(std::chrono::seconds(PAUSE_SECONDS[static_cast<std::size_t>(index)]));
  }
}

#ifdef PELMORA_TEST_BUILD
namespace test_seam {
void set_part_write_hook(PartWriteFn hook) {
  std::lock_guard lock(hook_mutex);
  part_write_hook = std::move(hook);
}
} // namespace test_seam
#endif

} // namespace pelmora::prerequisites
