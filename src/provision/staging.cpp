#include "provision/staging.h"

#include "base/digest.h"
#include "base/file_identity.h"
#include "base/file_io.h"
#include "base/thread.h"
#include "provision/download.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora::prerequisites {

namespace fs = std::filesystem;

namespace {


#ifdef PELMORA_TEST_BUILD
std::mutex hook_mutex;
std::function<void(const fs::path&)> pause_hook;
#endif

void pause_point(const fs::path& path) {
#ifdef PELMORA_TEST_BUILD
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = pause_hook;
  }
  if (hook) hook(path);
#else
  (void)path;
#endif
}

// lstat of the path: nullopt when nothing is there.
Result<std::optional<FileIdentity>> look(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileIdentity>{};
    return fail_errno();
  }
  return std::optional<FileIdentity>(FileIdentity::of(st));
}

std::vector<const Artifact*> artifacts_of(const Catalog& catalog, std::string_view target) {
  std::vector<const Artifact*> out;
  for (const auto& a : catalog.artifacts)
    if (a.target == target) out.push_back(&a);
  return out;
}

// The staging folder's parent must be a real folder when it is there. Answers whether it is there.
Result<bool> check_parent(const fs::path& staging) {
  fs::path parent = staging.parent_path();
  if (parent.empty()) return true;
  auto st = look(parent);
  if (!st) return fail(st.error());
  if (!*st) return false;
  if ((*st)->type != S_IFDIR) return fail(invalid("unsafe staging parent"));
  return true;
}

// Digests of several files, each job on a thread of its own (at most kHashThreads at once), in the
// order of the jobs: a pass over two or more staged parts takes about as long as its largest part
// alone. A single job, or files that together hold less than kSideBySideFrom bytes, are hashed on
// the calling thread, where they take less time than starting threads would. A job that ends in a
// fatal error is that error of the calling thread, once every job has ended.
constexpr std::size_t kHashThreads = 8;
constexpr std::uint64_t kSideBySideFrom = std::uint64_t(4) << 20;

std::vector<Result<std::string>>
digests_side_by_side(const std::vector<std::function<Result<std::string>()>>& jobs,
                     std::uint64_t bytes) {
  std::vector<Result<std::string>> digests(jobs.size());
  if (jobs.size() == 1 || bytes < kSideBySideFrom) {
    for (std::size_t i = 0; i < jobs.size(); ++i)
      digests[i] = jobs[i]();
    return digests;
  }
  std::atomic<std::size_t> next{0};
  std::mutex fatal_lock;
  std::exception_ptr fatal_error;
  auto worker = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();)
        digests[i] = jobs[i]();
    } catch (...) {
      std::lock_guard lock(fatal_lock);
      if (!fatal_error) fatal_error = std::current_exception();
    }
  };
  std::vector<Thread> threads;
  try {
    for (std::size_t i = 0; i < std::min(jobs.size(), kHashThreads); ++i)
      threads.push_back(spawn_thread("staged-hash", worker));
  } catch (...) {
    // The started workers read this frame: they finish before the fatal error leaves it.
    next = jobs.size();
    for (auto& t : threads)
      t.join();
    throw;
  }
  for (auto& t : threads)
    t.join();
  if (fatal_error) std::rethrow_exception(fatal_error);
  return digests;
}

// Judges one staged file for the verification up to its digest: nothing when it is missing, else
// the open file that passed the type, size and identity checks and waits to be hashed.
Result<std::optional<UniqueFd>> open_staged(const Artifact& artifact, const fs::path& staging) {
  if (auto ok = artifact.validate(); !ok) return fail(ok.error());
  const fs::path path = staging / artifact.sha256;
  auto before = look(path);
  if (!before) return fail(before.error());
  if (!*before) return std::optional<UniqueFd>{};
  const FileIdentity& seen = **before;
  if (seen.type != S_IFREG || static_cast<std::uint64_t>(seen.size) != artifact.size)
    return fail(invalid("staged component size or type invalid"));
  if (seen.links != 1) return fail(invalid("staged component hardlink refused"));

  pause_point(path);
  // Never follows a link that replaced the file meanwhile.
  auto fd = open_fd(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail_errno();
  FileIdentity open = FileIdentity::of(st);
  if (open.type != S_IFREG || open.size != seen.size)
    return fail(invalid("staged component changed during verification"));
  if (open.links != 1 || open.device != seen.device || open.inode != seen.inode)
    return fail(invalid("staged component identity changed"));
  return std::optional<UniqueFd>(std::move(*fd));
}

} // namespace

Result<std::vector<StagedArtifact>>
verified_catalog_staging(const Catalog& catalog, std::string_view target, const fs::path& staging) {
  std::vector<StagedArtifact> out;
  auto artifacts = artifacts_of(catalog, target);
  if (artifacts.empty()) return out;
  if (auto parent = check_parent(staging); !parent) return fail(parent.error());

  auto folder = look(staging);
  if (!folder) return fail(folder.error());
  if (!*folder) {
    for (const Artifact* a : artifacts)
      out.push_back({*a, StagedVerification::Missing});
    return out;
  }
  if ((*folder)->type != S_IFDIR) return fail(invalid("staging directory unsafe"));

  // Every file is judged in catalog order up to the first refusal, and the files judged so far are
  // hashed side by side; the verdicts are then taken in catalog order, so the error is the one a
  // walk through the files one after another would meet first.
  std::vector<UniqueFd> files;
  std::optional<Error> refused;
  for (const Artifact* a : artifacts) {
    auto file = open_staged(*a, staging);
    if (!file) {
      refused = file.error();
      break;
    }
    out.push_back({*a, StagedVerification::Missing});
    files.push_back(*file ? std::move(**file) : UniqueFd());
  }
  std::vector<std::function<Result<std::string>()>> jobs;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].valid()) continue;
    jobs.emplace_back([fd = files[i].get()] { return sha256_fd_hex(fd); });
    bytes += out[i].artifact.size;
  }
  const auto digests = digests_side_by_side(jobs, bytes);
  std::size_t job = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].valid()) continue;
    const Result<std::string>& digest = digests[job++];
    if (!digest) return fail(digest.error());
    if (*digest != out[i].artifact.sha256) return fail(invalid("staged component hash mismatch"));
    out[i].state = StagedVerification::Verified;
  }
  if (refused) return fail(*refused);
  return out;
}

Result<std::uint64_t> repair_staged_catalog(const Catalog& catalog, std::string_view target,
                                            const fs::path& staging) {
  auto artifacts = artifacts_of(catalog, target);
  if (artifacts.empty()) return fail(invalid("no approved platform download is available"));
  auto parent = check_parent(staging);
  if (!parent) return fail(parent.error());
  if (!*parent) return 0;

  auto folder = look(staging);
  if (!folder) return fail(folder.error());
  if (!*folder) return 0;
  if ((*folder)->type != S_IFDIR) return fail(invalid("unsafe repair directory"));

  struct Candidate {
    fs::path path;
    FileIdentity seen;
  };
  // The first pass judges the files in catalog order up to the first refusal; those of the pinned
  // size are hashed side by side, and the verdicts taken in catalog order.
  struct Judged {
    fs::path path;
    FileIdentity seen;
    const Artifact* artifact = nullptr;
    bool hashed = false; // of the pinned size: a candidate only when its digest differs
  };
  std::vector<Judged> judged;
  std::optional<Error> refused;
  for (const Artifact* a : artifacts) {
    if (auto ok = a->validate(); !ok) {
      refused = ok.error();
      break;
    }
    fs::path path = staging / a->sha256;
    auto st = look(path);
    if (!st) {
      refused = st.error();
      break;
    }
    if (!*st) continue;
    if ((*st)->type != S_IFREG) {
      refused = invalid("nonregular repair candidate refused");
      break;
    }
    if ((*st)->links != 1) {
      refused = invalid("hardlinked repair candidate refused");
      break;
    }
    const bool pinned_size = static_cast<std::uint64_t>((*st)->size) == a->size;
    judged.push_back({std::move(path), **st, a, pinned_size});
  }
  std::vector<std::function<Result<std::string>()>> jobs;
  std::uint64_t bytes = 0;
  for (const Judged& j : judged) {
    if (!j.hashed) continue;
    jobs.emplace_back([&path = j.path] { return sha256_file(path); });
    bytes += j.artifact->size;
  }
  const auto digests = digests_side_by_side(jobs, bytes);
  std::vector<Candidate> candidates;
  std::size_t job = 0;
  for (Judged& j : judged) {
    if (j.hashed) {
      const Result<std::string>& digest = digests[job++];
      if (!digest) return fail(digest.error());
      if (*digest == j.artifact->sha256) continue;
    }
    candidates.push_back({std::move(j.path), j.seen});
  }
  if (refused) return fail(*refused);

  std::uint64_t removed = 0;
  for (const auto& c : candidates) {
    pause_point(c.path);
    auto again = identity_of_path(c.path);
    if (!again) return fail(again.error());
    if (again->type != S_IFREG || again->size != c.seen.size)
      return fail(invalid("repair candidate changed during verification"));
    if (again->links != 1 || again->inode != c.seen.inode || again->device != c.seen.device)
      return fail(invalid("repair candidate identity changed"));
    if (::unlink(c.path.c_str()) != 0) return fail_errno();
    ++removed;
  }
  return removed;
}

#ifdef PELMORA_TEST_BUILD
namespace test_seam {
void set_staging_pause_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(hook_mutex);
  pause_hook = std::move(hook);
}
} // namespace test_seam
#endif

} // namespace pelmora::prerequisites
