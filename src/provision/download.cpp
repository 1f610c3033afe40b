#include "provision/download.h"

#include "base/clock.h"
#include "base/digest.h"
#include "base/file_identity.h"
#include "base/file_io.h"
#include "base/thread.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora::prerequisites {

namespace fs = std::filesystem;

namespace {

// Progress is reported once at least this many more bytes are in the part file (and at the end of
// the body), so at most once per 65,536 bytes whatever size the client's pieces have.
constexpr std::uint64_t REPORT_STEP = 65536;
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
const char* const MISMATCH = "prerequisite sha256 mismatch";

#ifdef PELMORA_TEST_BUILD
std::mutex hook_mutex;
test_seam::PartWriteFn part_write_hook;
test_seam::ReadBackFn read_back_hook;

template <class F> F hook_of(const F& hook) {
  std::lock_guard lock(hook_mutex);
  return hook;
}
#endif

Status write_part(int fd, std::string_view bytes) {
#ifdef PELMORA_TEST_BUILD
  if (auto hook = hook_of(part_write_hook)) return hook(fd, bytes);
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

bool same_times(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Names a complete part file final, judged only by what reading it back from disk gives: the bytes
// as they were written are not what gets installed when anything changed them since. The file is
// read through one open descriptor (a link, a second name or a changed identity is refused) and
// must not change while it is read; the name the rename gives must still be that file. Answers the
// final path, or nothing when the bytes did not match the pin: the part file is gone then.
Result<std::optional<fs::path>> promote(const Artifact& artifact, const fs::path& part,
                                        const fs::path& final_path) {
#ifdef PELMORA_TEST_BUILD
  if (auto hook = hook_of(read_back_hook)) hook(part);
#endif
  auto file = open_trusted(part, artifact.size);
  if (!file) return fail(file.error());
  struct stat before {};
  if (::fstat(file->fd.get(), &before) != 0) return fail_errno();
  auto digest = sha256_fd_hex(file->fd.get());
  if (!digest) return fail(digest.error());
  struct stat after {};
  if (::fstat(file->fd.get(), &after) != 0) return fail_errno();
  if (*digest != artifact.sha256 || !same_times(before, after)) {
    if (auto ok = remove_file(part); !ok) return fail(ok.error());
    return std::optional<fs::path>();
  }
  if (auto ok = rename_file(part, final_path); !ok) return fail(ok.error());
  auto named = identity_of_path(final_path);
  if (!named || *named != file->identity) {
    // Another file took the part file's name between the reading and the rename.
    (void)remove_file(final_path);
    return fail(invalid("prerequisite part file changed while it was verified"));
  }
  return std::optional(final_path);
}

// Starts the writeback of what was written, on a thread of its own: starting it costs the caller
// the file system's block allocation and can wait for the device, which would hold up the writes
// (and the receiving behind them). Asks made meanwhile are taken together; what is left when the
// part file is closed is the closing fsync's.
class Writeback {
public:
  Writeback(int fd, std::uint64_t start)
      : fd_(fd), asked_(start), from_(start), to_(start),
        thread_(spawn_thread("part-writeback", [this] { run(); })) {}
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;
  ~Writeback() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }

  // The file now holds `written` bytes.
  void written(std::uint64_t written) {
    if (written - asked_ < WRITEBACK_STEP) return;
    asked_ = written;
    std::lock_guard lock(mutex_);
    to_ = written;
    changed_.notify_all();
  }

private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return to_ > from_ || closing_; });
      if (closing_) return;
      const std::uint64_t from = from_, to = to_;
      lock.unlock();
      // Only a hint to the kernel; the closing fsync reports any failure to write.
      (void)::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                              SYNC_FILE_RANGE_WRITE);
      lock.lock();
      from_ = to;
    }
  }

  int fd_;
  std::uint64_t asked_; // the receiving thread's own
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t from_;   // guarded by mutex_: started up to here
  std::uint64_t to_;     // guarded by mutex_: asked up to here
  bool closing_ = false; // guarded by mutex_
  Thread thread_;
};

// One attempt's receiving end: judges the head, then writes every piece of the body to the part
// file as it arrives, within the pin, before it is counted as received: whenever the process ends,
// orderly or not, the part file holds every byte reported and the next start resumes from there.
class PartWriter final : public HttpBody {
public:
  PartWriter(const Artifact& artifact, fs::path part, std::uint64_t offset,
             const ProgressFn& report)
      : artifact_(artifact), part_(std::move(part)), received_(offset), reported_(offset),
        report_(report) {}

  Status head(const HttpResponse& response) override {
    const std::uint64_t offset = received_;
    int flags = 0;
    if (response.status == 200) {
      if (offset > 0)
        return fail(ErrorKind::ConnectionAborted, "prerequisite server ignored the resume");
      flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    } else if (response.status == 206) {
      if (offset == 0 || !exact_range(response.content_range, offset, artifact_.size))
        return fail(invalid(NOT_AN_ARTIFACT));
      flags = O_WRONLY | O_APPEND | O_NOFOLLOW;
    } else if (response.status == 429 || (response.status >= 500 && response.status <= 599)) {
      return fail(ErrorKind::ConnectionAborted, "prerequisite server unavailable");
    } else {
      return fail(invalid(NOT_AN_ARTIFACT));
    }
    auto fd = open_fd(part_, flags, 0666);
    if (!fd) return fail(fd.error());
    file_ = std::move(*fd);
    writeback_.emplace(file_.get(), offset);
    report_(offset, artifact_.size);
    return {};
  }

  Status bytes(std::string_view piece) override {
    if (piece.size() > UINT64_MAX - received_) {
      close();
      return fail(invalid("prerequisite size overflow"));
    }
    if (received_ + piece.size() > artifact_.size) {
      // Nothing past the pin is ever kept: the part file goes and the exchange ends here.
      close();
      if (auto ok = remove_file(part_); !ok) return fail(ok.error());
      return fail(invalid("prerequisite exceeds pinned size"));
    }
    if (auto ok = write_part(file_.get(), piece); !ok) {
      close();
      return ok;
    }
    received_ += piece.size();
    writeback_->written(received_);
    if (received_ - reported_ >= REPORT_STEP) report_received();
    return {};
  }

  // The body ended without a fault: make the file durable, then judge what it holds.
  Result<fs::path> finish(const fs::path& final_path) {
    if (!file_.valid()) return fail(ErrorKind::Other, "no answer from the server");
    report_received();
    writeback_.reset();
    const bool flushed = ::fsync(file_.get()) == 0;
    const Error flush_error = flushed ? Error{} : Error::from_errno(errno);
    close();
    if (!flushed) return fail(flush_error);
    if (received_ < artifact_.size)
      return fail(ErrorKind::UnexpectedEof, "truncated prerequisite artifact");
    auto promoted = promote(artifact_, part_, final_path);
    if (!promoted) return fail(promoted.error());
    if (!*promoted) return fail(invalid(MISMATCH));
    return std::move(**promoted);
  }

  // After a failure of the exchange: what arrived before it is in the part file already, for the
  // next attempt to resume.
  Error interrupted(Error error) {
    if (file_.valid()) report_received();
    close();
    return error;
  }

private:
  void report_received() {
    if (received_ > reported_) {
      reported_ = received_;
      report_(received_, artifact_.size);
    }
  }

  void close() {
    writeback_.reset();
    file_.reset();
  }

  const Artifact& artifact_;
  fs::path part_;
  std::uint64_t received_; // bytes of the artifact in the part file
  std::uint64_t reported_;
  const ProgressFn& report_;
  UniqueFd file_;
  std::optional<Writeback> writeback_;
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
    auto promoted = promote(*artifact, part_path, final_path);
    if (!promoted) return fail(promoted.error());
    if (*promoted) {
      report(offset, artifact->size);
      return std::move(**promoted);
    }
    offset = 0; // the part file went: start over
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
void set_read_back_hook(ReadBackFn hook) {
  std::lock_guard lock(hook_mutex);
  read_back_hook = std::move(hook);
}
} // namespace test_seam
#endif

} // namespace pelmora::prerequisites
