#include "provision/staging.h"

#include "base/digest.h"
#include "base/file_identity.h"
#include "base/file_io.h"
#include "provision/download.h"

#include <cerrno>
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

// Judges one staged file for the verification: Missing, Verified or an error.
Result<StagedVerification> verify_one(const Artifact& artifact, const fs::path& staging) {
  if (auto ok = artifact.validate(); !ok) return fail(ok.error());
  const fs::path path = staging / artifact.sha256;
  auto before = look(path);
  if (!before) return fail(before.error());
  if (!*before) return StagedVerification::Missing;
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

  auto digest = sha256_fd_hex(fd->get());
  if (!digest) return fail(digest.error());
  if (*digest != artifact.sha256) return fail(invalid("staged component hash mismatch"));
  return StagedVerification::Verified;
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

  for (const Artifact* a : artifacts) {
    auto state = verify_one(*a, staging);
    if (!state) return fail(state.error());
    out.push_back({*a, *state});
  }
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
  std::vector<Candidate> candidates;
  for (const Artifact* a : artifacts) {
    if (auto ok = a->validate(); !ok) return fail(ok.error());
    fs::path path = staging / a->sha256;
    auto st = look(path);
    if (!st) return fail(st.error());
    if (!*st) continue;
    if ((*st)->type != S_IFREG) return fail(invalid("nonregular repair candidate refused"));
    if ((*st)->links != 1) return fail(invalid("hardlinked repair candidate refused"));
    if (static_cast<std::uint64_t>((*st)->size) == a->size) {
      auto digest = sha256_file(path);
      if (!digest) return fail(digest.error());
      if (*digest == a->sha256) continue;
    }
    candidates.push_back({std::move(path), **st});
  }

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
