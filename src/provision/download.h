#pragma once
// Pinned, resumable downloads of catalog artifacts into the staging folder ("component-downloads"
// in the data folder). For one artifact the folder holds "<sha256>" (the verified file, which comes
// into being only by renaming a part file that matched both pins), "<sha256>.part" (the partial
// download, kept across failures so a later attempt resumes it) and "<sha256>.lock" (never deleted;
// only the advisory lock on it matters).

#include "base/error.h"
#include "base/https_client.h"
#include "base/unique_fd.h"
#include "provision/catalog.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::prerequisites {

// The head of an answer as the download judges it. content_range is absent when the header is, or
// when its value holds a byte outside printable ASCII other than a tab.
struct HttpResponse {
  std::uint16_t status = 0;
  std::optional<std::string> content_range;
};

// Receives one answer: its head, then its body in pieces. An error from either ends the exchange.
class HttpBody {
public:
  virtual ~HttpBody() = default;
  virtual Status head(const HttpResponse& response) = 0;
  virtual Status bytes(std::string_view piece) = 0;
};

// The client interface the download runs against.
class HttpGet {
public:
  virtual ~HttpGet() = default;
  // GET `url`, with "range: bytes=<offset>-" when offset > 0. Failures up to the head are errors of
  // kind Other with the client's message; body failures keep their own kind; an error returned by
  // `body` is returned unchanged.
  virtual Status get(const std::string& url, std::uint64_t offset, HttpBody& body) = 0;
};

// The HTTPS client for artifact downloads: HTTPS only, system trust, no redirection, 120 s limits
// for connecting, for the head and for each read of the body.
class OfficialHttp final : public HttpGet {
public:
  // Fails with kind Other and the HTTPS library's message. The limits are for tests that need a
  // stall to end quickly.
  static Result<OfficialHttp> create(https::Limits limits = {});

  Status get(const std::string& url, std::uint64_t offset, HttpBody& body) override;

private:
  explicit OfficialHttp(https::Client client) : client_(std::move(client)) {}
  https::Client client_;
};

// True only for a present text equal to "bytes <start>-<total-1>/<total>" in plain decimal.
bool exact_range(const std::optional<std::string>& content_range, std::uint64_t start,
                 std::uint64_t total);

// The open lock file of one artifact, exclusively flocked; dropping it releases the lock.
class ArtifactLock {
public:
  // Taken without waiting: a lock held elsewhere is an error of kind WouldBlock.
  static Result<ArtifactLock> acquire(const std::filesystem::path& lock_path);

private:
  explicit ArtifactLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Nothing there: nullopt. A regular file: its size. Anything else (a folder, a symbolic link, a
// device): invalid input "prerequisite staging path is not a regular file". A final link is not
// followed.
Result<std::optional<std::uint64_t>> regular_file_size(const std::filesystem::path& path);

// The file's SHA-256 as lower-case hexadecimal (a symbolic link is followed).
Result<std::string> sha256_file(const std::filesystem::path& path);

using ProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;
using WaitingFn = std::function<void()>;

// Stages the catalog's artifact (id, target) in `staging`, retrying transient failures with pauses
// of 5, 15, 30 and then 60 seconds (through clock().sleep_for); the count of retries starts again
// whenever new bytes arrived, and 33 retries in a row without a new byte end the call. `waiting` is
// called before each pause. `progress` gets the bytes held when a transfer starts and the count
// once every 65,536 bytes more are in the part file and at the end of a body; a complete part file
// named final without a transfer gets one (size, size), an artifact staged already none. Every
// byte counted is in the part file. The file named final is the part file as read back from disk
// after it was flushed, never the bytes as they were received. Answers the path of the verified
// file.
Result<std::filesystem::path> stage_retrying(const Catalog& catalog, std::string_view id,
                                             std::string_view target,
                                             const std::filesystem::path& staging, HttpGet& client,
                                             const ProgressFn& progress, const WaitingFn& waiting);

#ifdef PELMORA_TEST_BUILD
// Test builds only: every write to a part file goes through this hook when one is set (to make the
// disk full, for one). nullptr puts the plain write back.
namespace test_seam {
using PartWriteFn = std::function<Status(int fd, std::string_view bytes)>;
void set_part_write_hook(PartWriteFn hook);
// Called with the part file's path when it is complete and flushed, right before it is read back
// to be judged (to change it on disk, or to time the reading back). nullptr: none.
using ReadBackFn = std::function<void(const std::filesystem::path& part)>;
void set_read_back_hook(ReadBackFn hook);
} // namespace test_seam
#endif

} // namespace pelmora::prerequisites
