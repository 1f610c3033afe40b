/*
 * Extraction runs as one chain: the request is checked, a lock file is taken, and a fresh staging
 * folder is filled part by part, with each archive hashed before the tar reader sees it. Every
 * file and link accepted along the way lands in one shared manifest map, so duplicates are caught
 * across parts and the rendered map can be compared with the manifest pin at the end. Symbolic
 * links are only collected while members are written and are created after the pins matched. The
 * last steps write the manifest beside the folder and rename staging to its final name; a failure
 * after staging was made removes both again.
 */
#include "provision/runtime_extract.h"

#include "base/clock.h"
#include "base/digest.h"
#include "base/file_io.h"
#include "base/hex.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

namespace pelmora::runtime_extract {

namespace {

constexpr std::size_t kPiece = std::size_t(1) << 20;
// Files declared at 1 MiB (1,048,576 bytes) or more get their own fsync in write_member; smaller
// ones are not flushed there.
constexpr std::uint64_t kFlushFrom = std::uint64_t(1) << 20;

bool is_pin(std::string_view text) {
  return is_lower_hex(text, 64);
}

// Dots and slashes are excluded, so a name stays a single path component and cannot coincide with
// the ".<name>.lock", ".<name>.staging" or "<name>.manifest" entries that share the parent folder.
bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Both system and generic codes carry errno values here, so converting them keeps the error kind a
// caller may test; other categories keep only their message.
Error from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return Error::from_errno(ec.value());
  }
  return Error(ErrorKind::Other, ec.message());
}

// Creates the folders of `relative` below `root` (0777 less the umask), remembering what exists.
// Only folders and regular files exist below `root` while members are written, so nothing here can
// lead outside it.
class FolderMaker {
public:
  explicit FolderMaker(std::filesystem::path root) : root_(std::move(root)) {}

  // Walks the path by growing prefixes: "a/b/c" makes "a", then "a/b", then "a/b/c". The root
  // itself must already exist.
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
          // An entry that is already there is accepted only when it is a real folder. lstat does
          // not follow links, so a link to a folder ends in ENOTDIR like a file does.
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
  // The path could change between the lstat and this open: O_NOFOLLOW refuses a link put there
  // meanwhile, and the device and inode comparison below catches a different file.
  auto fd = open_fd(part.path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail_errno();
  // The cheap size test comes before the hash, so a file of the wrong length is turned away
  // without being read.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != part.size) {
    return refuse("archive size differs from its pin");
  }
  if (st.st_dev != before.st_dev || st.st_ino != before.st_ino || st.st_nlink != 1) {
    return refuse("unpinned archive");
  }
  return fd;
}

Status hash_matches(int fd, std::string_view pin) {
  auto digest = sha256_fd_hex(fd);
  if (!digest) return fail(digest.error());
  if (*digest != pin) return refuse("archive hash differs from its pin");
  return {};
}

// The map is keyed by member path, so a second entry for the same path is refused whether it is a
// file or a link, and whichever part it came from.
Status record(Unpacked& out, std::string path, std::string value) {
  if (!out.manifest.emplace(std::move(path), std::move(value)).second) {
    return refuse("duplicate archive member");
  }
  return {};
}

// One instance serves all parts, so a limit cannot be stretched by splitting content over several
// archives. Folders count as members too, but only regular files add bytes.
struct Counters {
  std::uint64_t members = 0;
  std::uint64_t bytes = 0;
};

Status unpack_part(const ArchivePin& part, const std::filesystem::path& staging,
                   FolderMaker& folders, Counters& counters, std::uint64_t byte_limit,
                   std::uint64_t member_limit, Unpacked& out) {
  auto fd = open_part(part);
  if (!fd) return fail(fd.error());
  if (auto s = hash_matches(fd->get(), part.sha256); !s) return s;
  // Hashing and unpacking share one descriptor, so the bytes unpacked come from the very file that
  // was hashed; the reader has to begin at byte 0 again.
  if (::lseek(fd->get(), 0, SEEK_SET) != 0) return fail_errno();

  TarReader reader(fd->get());
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(next.error());
    if (!next->has_value()) return {};
    const TarMember& member = **next;

    // Counted before the name is even judged: with a limit of 2, the third member is refused
    // whatever its type.
    if (++counters.members > member_limit) return refuse("too many archive members");
    auto name = safe_member_name(member.path);
    if (!name) return fail(name.error());

    // Folders are created but never recorded, so the manifest pin says nothing about an empty
    // folder.
    if (member.type == MemberType::Directory) {
      if (auto s = folders.make(*name); !s) return s;
      continue;
    }
    // An archive need not list the folders its files lie in: for "bin/tool" the folder "bin" is
    // made here.
    std::size_t slash = name->rfind('/');
    if (slash != std::string::npos) {
      if (auto s = folders.make(std::string_view(*name).substr(0, slash)); !s) return s;
    }
    switch (member.type) {
    case MemberType::Regular: {
      // The sum sticks at the maximum instead of wrapping round to a small number that would pass
      // the limit. With 10 bytes counted and a declared size of UINT64_MAX - 5, the room left is
      // UINT64_MAX - 10, so the total becomes UINT64_MAX.
      counters.bytes =
          member.size > UINT64_MAX - counters.bytes ? UINT64_MAX : counters.bytes + member.size;
      // Tested on the declared size before the file is created; write_member then holds the real
      // content to that size.
      if (counters.bytes > byte_limit) return refuse("archive expands past the byte ceiling");
      auto digest = write_member(reader, staging / *name, member.size);
      if (!digest) return fail(digest.error());
      if (auto s = record(out, std::move(*name), std::move(*digest)); !s) return s;
      break;
    }
    case MemberType::Symlink: {
      if (member.link_target.empty()) return refuse("link without target");
      auto target = safe_link_target(*name, member.link_target);
      if (!target) return fail(target.error());
      // The name is copied here because the next line moves it into the manifest. The "link:"
      // value puts link targets under the manifest pin as well.
      out.links.emplace_back(*name, *target);
      if (auto s = record(out, std::move(*name), "link:" + *target); !s) return s;
      break;
    }
    default:
      return refuse("unsupported archive member type");
    }
  }
}

// Works in two passes, since a link may lead through another that comes later in the list;
// resolving each one right after creating it would fail on such a chain.
Status create_links(const Unpacked& unpacked, const std::filesystem::path& staging) {
  for (const auto& [path, target] : unpacked.links) {
    std::filesystem::path at = staging / path;
    if (::symlink(target.c_str(), at.c_str()) != 0) return fail_errno();
  }
  char resolved[PATH_MAX];
  // realpath answers have all links resolved, so the staging folder is resolved too; otherwise a
  // link higher up in its path would make every comparison fail.
  if (::realpath(staging.c_str(), resolved) == nullptr) return fail_errno();
  std::string root(resolved);
  for (const auto& link : unpacked.links) {
    std::filesystem::path at = staging / link.first;
    // A link whose target does not exist, or that runs in a loop, fails here and ends the
    // extraction.
    if (::realpath(at.c_str(), resolved) == nullptr) return fail_errno();
    std::string_view where(resolved);
    // The slash test keeps a sibling from passing as a child: with root "/d/.r.staging", the path
    // "/d/.r.staging2/x" starts with the root but continues with "2". Indexing is in range because
    // a longer string is certain once equality is ruled out.
    bool inside = where == root || (where.starts_with(root) && where[root.size()] == '/');
    if (!inside) return refuse("link resolves outside the runtime");
  }
  return {};
}

Status system_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // A file system without the no-replace flag gets a plain rename; the caller has already made sure
  // that nothing is at `to`, under its lock.
  if (errno == EINVAL && ::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail_errno();
}

} // namespace

std::unexpected<Error> refuse(std::string_view text) {
  return fail(ErrorKind::InvalidData, std::string(text));
}

std::string sha256_hex(std::string_view bytes) {
  return pelmora::sha256_hex(bytes);
}

Result<std::string> safe_member_name(std::string_view bytes) {
  if (!is_utf8(bytes)) return refuse("non UTF-8 member name");
  std::string_view name = bytes;
  // Only one slash goes: "bin/" becomes "bin", while "bin//" becomes "bin/" and is refused below
  // for its empty last part.
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.find_first_of("\\:") != std::string_view::npos || has_control(name) ||
      name.find("  ") != std::string_view::npos || name.starts_with('/')) {
    return refuse("unsafe member name");
  }
  for (std::size_t at = 0;;) {
    std::size_t slash = name.find('/', at);
    std::string_view part = name.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (part.empty() || part == "." || part == "..") return refuse("unsafe member name");
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return std::string(name);
}

Result<std::string> safe_link_target(std::string_view member_name, std::string_view target) {
  if (!is_utf8(target)) return refuse("non UTF-8 link target");
  // The manifest line "link:<target>  <path>\n" cannot carry a line break, and its first two spaces
  // end the value, so a target may hold neither two spaces nor a trailing one; a target the line
  // cannot carry would unpack and then fail every check.
  if (target.empty() ||
      target.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos ||
      target.starts_with('/') || has_control(target) ||
      target.find("  ") != std::string_view::npos || target.ends_with(' ')) {
    return refuse("unsafe link target");
  }
  // Depth is the number of folders above the link. For "bin/tool" it starts at 1: the target
  // "../lib/x" goes 0, 1, 2 and is accepted, while "../../x" reaches -1 and is refused.
  long depth = 0;
  for (char c : member_name)
    depth += c == '/' ? 1 : 0;
  for (std::size_t at = 0;;) {
    std::size_t slash = target.find('/', at);
    std::string_view part = target.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (part == "..") {
      // Checked at each step rather than at the end, so a target that climbs out and comes back in
      // is refused too. This judges the text alone; create_links later checks where the link
      // really leads.
      if (--depth < 0) return refuse("link target leaves the runtime");
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return std::string(target);
}

Result<std::string> write_member(MemberReader& reader, const std::filesystem::path& destination,
                                 std::uint64_t declared_size) {
  auto mode = reader.mode();
  if (!mode) return refuse("bad member mode");
  // Only the execute bits matter, so 0750 becomes 0755 and 0640 becomes 0644; set-user-ID and
  // similar bits are not carried over.
  mode_t permissions = (*mode & 0111) != 0 ? 0755 : 0644;
  // O_EXCL makes an existing entry an error, so a repeated member cannot overwrite an earlier
  // file.
  auto fd = open_fd(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, permissions);
  if (!fd) return fail(fd.error());
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    auto piece = reader.read(kPiece);
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    count += piece->size();
    // Tested before the write, so the file never receives more bytes than declared; the check
    // after the loop catches content that ends early.
    if (count > declared_size) return refuse("truncated archive member");
    hash.update(*piece);
    if (auto w = write_all(fd->get(), *piece); !w) return fail(w.error());
  }
  if (count != declared_size) return refuse("truncated archive member");
  if (declared_size >= kFlushFrom && ::fsync(fd->get()) != 0) return fail_errno();
  return hash.finish_hex();
}

Result<std::string> unpack_verified(std::span<const ArchivePin> archives,
                                    const std::filesystem::path& staging,
                                    std::string_view bundle_pin, std::string_view manifest_pin,
                                    std::uint64_t byte_limit, std::uint64_t member_limit) {
  Unpacked unpacked;
  Counters counters;
  FolderMaker folders(staging);
  for (const ArchivePin& part : archives) {
    if (auto s = unpack_part(part, staging, folders, counters, byte_limit, member_limit, unpacked);
        !s) {
      return fail(s.error());
    }
  }
  // A link named "bundle.json" has a "link:" value and cannot equal a hexadecimal pin, so only a
  // regular file at the top level passes.
  auto bundle = unpacked.manifest.find("bundle.json");
  if (bundle == unpacked.manifest.end() || bundle->second != bundle_pin) {
    return refuse("bundle metadata differs from its pin");
  }
  // The text is built from what was hashed during writing, not read back from disk, and one
  // differing, extra or absent file or link changes its hash.
  std::string text = render_manifest(unpacked.manifest);
  if (sha256_hex(text) != manifest_pin) {
    return refuse("extracted content differs from the pinned manifest");
  }
  if (auto s = create_links(unpacked, staging); !s) return fail(s.error());
  return text;
}

Result<std::filesystem::path>
extract_with_limits(const std::filesystem::path& parent, std::string_view name,
                    std::span<const ArchivePin> archives, std::string_view bundle_pin,
                    std::string_view manifest_pin, std::uint64_t byte_limit,
                    std::uint64_t member_limit) {
  struct stat st {};
  // The name is judged before any path is built from it. A parent that cannot be looked up passes
  // this test and is left for opening the lock file to report.
  if (!is_plain_name(name) || archives.empty() || !is_pin(bundle_pin) || !is_pin(manifest_pin) ||
      (::lstat(parent.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    return refuse("invalid extraction request");
  }
  const std::string base(name);
  // The descriptor holds the lock until this function returns, so the existence check, the staging
  // work and the rename all happen under it.
  auto lock = open_regular(parent / ("." + base + ".lock"), O_RDWR | O_CREAT, 0666);
  if (!lock) return fail(lock.error());
  int rc;
  do {
    rc = ::flock(lock->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_errno();

  const std::filesystem::path runtime = parent / base;
  // lstat counts a dangling link as existing output. Any error other than "not there" stops the
  // extraction, because absence is then not established.
  if (::lstat(runtime.c_str(), &st) == 0) return refuse("output already exists");
  if (errno != ENOENT) return fail_errno();

  const std::filesystem::path staging = parent / ("." + base + ".staging");
  // An interrupted run can leave a staging folder behind. It is cleared first, since mkdir and the
  // exclusive file creation need an empty place.
  if (auto s = remove_stale(staging); !s) return fail(s.error());
  if (::mkdir(staging.c_str(), 0700) != 0) return fail_errno();

  const std::filesystem::path manifest = parent / (base + ".manifest");
  // Wrapped in a lambda so that every failure from here on reaches the single cleanup below. The
  // manifest is written before the rename, so the runtime folder does not appear under its name
  // ahead of its manifest.
  auto done = [&]() -> Result<std::filesystem::path> {
    auto text =
        unpack_verified(archives, staging, bundle_pin, manifest_pin, byte_limit, member_limit);
    if (!text) return fail(text.error());
    // Replaced, never written through: a link or a FIFO standing at the name goes as itself.
    if (auto s = replace_file(manifest, *text, Flush::No, 0666); !s) return fail(s.error());
    if (auto s = rename_with_retry(staging, runtime); !s) return fail(s.error());
    return runtime;
  }();
  if (!done) {
    // Cleanup errors are dropped so the caller sees the first failure. The manifest goes even if
    // this run had not yet written it; no runtime folder of that name existed when the run began.
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
    ::unlink(manifest.c_str());
  }
  return done;
}

Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_with_retry(from, to, system_rename);
}

Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                         const RenameCall& rename) {
  // The 31st failure is returned without another sleep, so the waits add up to at most 30 seconds.
  // Errors other than PermissionDenied return at once.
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
  // lstat reports a link as itself, so a link to a folder is refused here instead of being handed
  // to remove_all.
  if (!S_ISDIR(st.st_mode)) return refuse("staging path is not a directory");
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(from_error_code(ec));
  return {};
}

} // namespace pelmora::runtime_extract
