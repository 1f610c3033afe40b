// The installation of a verified release over the running application bundle.

#include "base/child_process.h"
#include "base/file_io.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "provision/tar_reader.h"
#include "recovery/layout.h"
#include "update/update.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelmora::updater {
namespace {

namespace fs = std::filesystem;
using runtime_extract::MemberType;

constexpr std::size_t PIECE = std::size_t{1} << 20;

#ifdef PELMORA_TEST_BUILD
std::mutex hook_lock;
std::function<Status()> move_in_hook;

Status run_move_in_hook() {
  std::function<Status()> hook;
  {
    std::lock_guard guard(hook_lock);
    hook = move_in_hook;
  }
  return hook ? hook() : Status{};
}
#endif

// The last step of the swap without rights: the new bundle into the place of the old one.
Status move_in(const fs::path& from, const fs::path& to) {
#ifdef PELMORA_TEST_BUILD
  if (auto hooked = run_move_in_hook(); !hooked) return hooked;
#endif
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(Error::from_errno(errno, "move the new bundle to " + to.string()));
  return {};
}

error::Error io(Error cause) {
  return error::Error::io(std::move(cause));
}
error::Error io(ErrorKind kind, std::string text) {
  return io(Error{kind, std::move(text)});
}
std::unexpected<error::Error> failed(Error cause) {
  return std::unexpected(io(std::move(cause)));
}

mode_t process_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A new folder "<where>/.<name>.<role>-XXXXXX".
Result<fs::path> make_temp_folder(const fs::path& where, const std::string& name,
                                  std::string_view role) {
  std::string pattern = (where / ("." + name + "." + std::string(role) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(Error::from_errno(errno, "create a folder in " + where.string()));
  return fs::path(pattern);
}

// Removes a temporary folder with everything in it when it goes out of scope.
class TempFolder {
public:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  ~TempFolder() { remove(); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  // Leaves the folder and what it holds in place.
  void keep() { path_.clear(); }
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
  }

private:
  fs::path path_;
};

// Feeds the archive bytes to the tar reader through a pipe, so the reader inflates them as a stream
// with no second copy; a reader that stops early makes the writer end with a broken pipe.
class ArchivePipe {
public:
  static Result<std::unique_ptr<ArchivePipe>> open(std::string_view bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno(errno, "pipe"));
    auto pipe = std::unique_ptr<ArchivePipe>(new ArchivePipe(UniqueFd(fds[0])));
    const int write_end = fds[1];
    pipe->writer_ = spawn_thread("update-unpack", [write_end, bytes] {
      const UniqueFd fd(write_end);
      (void)write_all(fd.get(), bytes);
    });
    return pipe;
  }
  ~ArchivePipe() {
    read_.reset();
    if (writer_.joinable()) writer_.join();
  }
  [[nodiscard]] int fd() const { return read_.get(); }

private:
  explicit ArchivePipe(UniqueFd read) : read_(std::move(read)) {}
  UniqueFd read_;
  Thread writer_;
};

struct Later {
  fs::path path;
  std::uint32_t mode = 0755;
  std::optional<std::uint64_t> mtime;
};

struct Link {
  fs::path path;
  std::string target;
  std::optional<std::uint64_t> mtime;
};

timespec stamp_of(std::uint64_t seconds) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(std::min<std::uint64_t>(seconds, INT64_MAX));
  return t;
}

Status set_times(const fs::path& path, std::optional<std::uint64_t> mtime, int flags = 0) {
  if (!mtime) return {};
  const timespec times[2] = {{0, UTIME_OMIT}, stamp_of(*mtime)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, flags) != 0)
    return std::unexpected(Error::from_errno(errno, "set the time of " + path.string()));
  return {};
}

Status write_file_member(runtime_extract::TarReader& reader, const fs::path& destination,
                         std::uint64_t size, std::uint32_t mode,
                         std::optional<std::uint64_t> mtime) {
  // A file already there (an earlier member of the same name) is replaced; a folder is not.
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(Error::from_errno(errno, "replace " + destination.string()));
  auto fd = open_fd(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  std::uint64_t written = 0;
  for (;;) {
    auto piece = reader.read(PIECE);
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) break;
    if (auto ok = write_all(fd->get(), *piece); !ok) return ok;
    written += piece->size();
  }
  if (written != size) return fail(ErrorKind::UnexpectedEof, "truncated archive");
  if (::fchmod(fd->get(), mode & 0777) != 0)
    return std::unexpected(Error::from_errno(errno, "set the mode of " + destination.string()));
  if (mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, stamp_of(*mtime)};
    if (::futimens(fd->get(), times) != 0)
      return std::unexpected(Error::from_errno(errno, "set the time of " + destination.string()));
  }
  return {};
}

// A folder the archive does not list gets 0777 less the file-creation mask, as a tar reader makes
// it; the listed ones get their own modes once everything is written.
Status make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int saved = errno;
  struct stat st {};
  if (saved == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(Error::from_errno(saved, "create " + path.string()));
}

// Creates the missing folders between `root` and `path`'s parent, one level at a time; only real
// folders are walked through (no link exists yet while files are written).
Status make_parents(const fs::path& root, const std::string& relative) {
  fs::path at = root;
  const fs::path rel(relative);
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (std::next(it) == rel.end()) break;
    at /= *it;
    if (auto ok = make_folder(at); !ok) return ok;
  }
  return {};
}

std::unexpected<Error> refused(std::string text) {
  return fail(ErrorKind::InvalidData, std::move(text));
}

// The name a tar reader unpacks a member to: empty and "." parts dropped, so "./P.app/x" and
// "P.app//x" both name "P.app/x"; any other byte is a name's own, ":" and spaces included. An
// absolute name, or one with a ".." part, is refused.
Result<std::string> member_name(std::string_view stored) {
  if (stored.starts_with('/')) return refused("an absolute name in the update archive");
  std::string name;
  while (!stored.empty()) {
    const auto slash = stored.find('/');
    const std::string_view part = stored.substr(0, slash);
    stored.remove_prefix(slash == std::string_view::npos ? stored.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return refused("a climbing name in the update archive");
    if (!name.empty()) name += '/';
    name += part;
  }
  return name;
}

// A link's target must be relative and, read from the folder the link lies in, never climb above
// the bundle's top folder (`relative` is the link's path below it).
Status link_stays_inside(std::string_view relative, std::string_view target) {
  if (target.empty() || target.starts_with('/'))
    return refused("a link out of the update archive");
  long depth = std::ranges::count(relative, '/');
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
    if (part == "..") {
      if (--depth < 0) return refused("a link out of the update archive");
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return {};
}

// Unpacks the archive into the existing, empty folder `into`.
Status unpack(std::string_view archive, const fs::path& into) {
  auto pipe = ArchivePipe::open(archive);
  if (!pipe) return std::unexpected(pipe.error());
  runtime_extract::TarReader reader((*pipe)->fd());
  const mode_t mask = process_umask();

  std::vector<Later> folders;
  std::vector<Link> links;
  std::optional<Later> top;
  std::uint64_t members = 0, bytes = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const runtime_extract::TarMember& member = **next;
    if (member.type == MemberType::GlobalHeader) continue;
    if (++members > INSTALL_MEMBER_LIMIT)
      return fail(ErrorKind::InvalidData, "too many members in the update archive");

    auto name = member_name(member.path);
    if (!name) return std::unexpected(name.error());
    // A folder entry for "." itself lies above the top folder: nothing to make.
    if (name->empty() && member.type == MemberType::Directory) continue;
    const auto slash = name->find('/');
    const std::string relative =
        slash == std::string::npos ? std::string() : name->substr(slash + 1);
    const std::uint32_t mode = member.mode.value_or(0644);

    if (relative.empty()) {
      // The top folder's own entry is the extraction folder itself.
      if (member.type != MemberType::Directory)
        return fail(ErrorKind::InvalidData, "the update archive has no top folder");
      top = Later{into, mode, member.mtime};
      continue;
    }
    const fs::path destination = into / relative;
    if (auto ok = make_parents(into, relative); !ok) return ok;
    switch (member.type) {
    case MemberType::Directory:
      if (auto ok = make_folder(destination); !ok) return ok;
      folders.push_back({destination, mode, member.mtime});
      break;
    case MemberType::Regular:
      bytes += member.size;
      if (bytes > INSTALL_BYTE_LIMIT)
        return fail(ErrorKind::InvalidData, "the update archive is too large");
      if (auto ok = write_file_member(reader, destination, member.size, mode & ~mask, member.mtime);
          !ok)
        return ok;
      break;
    case MemberType::Symlink:
      if (auto inside = link_stays_inside(relative, member.link_target); !inside) return inside;
      links.push_back({destination, member.link_target, member.mtime});
      break;
    default:
      return fail(ErrorKind::InvalidData, "unsupported member type in the update archive");
    }
  }

  // Links come last, so nothing was written through one; a name already taken fails.
  for (const Link& link : links) {
    if (::symlink(link.target.c_str(), link.path.c_str()) != 0)
      return std::unexpected(Error::from_errno(errno, "link " + link.path.string()));
    (void)set_times(link.path, link.mtime, AT_SYMLINK_NOFOLLOW);
  }
  // Folder modes and times last, deepest first, so a read-only folder never blocked its content.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (::chmod(it->path.c_str(), (it->mode & 0777) & ~mask) != 0)
      return std::unexpected(Error::from_errno(errno, "set the mode of " + it->path.string()));
    (void)set_times(it->path, it->mtime);
  }
  const Later root = top.value_or(Later{into, 0777, std::nullopt});
  if (::chmod(into.c_str(), (root.mode & 0777) & ~mask) != 0)
    return std::unexpected(Error::from_errno(errno, "set the mode of " + into.string()));
  (void)set_times(into, root.mtime);
  return {};
}

bool is_real_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

UpdateResult<void> Update::install_inner(std::string_view archive) const {
  const fs::path& target = extract_path;
  if (!is_bundle_path(target) || !is_real_folder(target))
    return std::unexpected(
        io(ErrorKind::InvalidInput, "the install target is not an application bundle folder"));
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();

  // Working folders beside the bundle keep the swap to two renames on one file system. Where this
  // user may not make them, the bundle's folder is not this user's to change: the new content is
  // unpacked in the system's temporary folder, wherever that lies, and the privileged replacement
  // carries it over.
  std::optional<TempFolder> backup;
  if (auto beside = make_temp_folder(parent, name, "current")) {
    backup.emplace(std::move(*beside));
  } else if (beside.error().kind != ErrorKind::PermissionDenied) {
    return failed(std::move(beside.error()));
  }
  std::error_code ec;
  const fs::path work = backup ? parent : fs::temp_directory_path(ec);
  if (ec) return failed(Error::from_errno(ec.value(), "find the temporary folder"));
  auto extraction_path = make_temp_folder(work, name, "update");
  if (!extraction_path) return failed(std::move(extraction_path.error()));
  TempFolder extraction(std::move(*extraction_path));

  if (auto unpacked = unpack(archive, extraction.path()); !unpacked)
    return failed(std::move(unpacked.error()));

  bool privileged = !backup;
  if (backup) {
    const fs::path kept = backup->path() / "current_app";
    if (::rename(target.c_str(), kept.c_str()) == 0) {
      std::error_code probe, cleared;
      if (fs::exists(fs::symlink_status(target, probe))) fs::remove_all(target, cleared);
      Status moved_in = cleared ? Status(std::unexpected(Error::from_errno(
                                      cleared.value(), "clear " + target.string())))
                                : move_in(extraction.path(), target);
      if (!moved_in) {
        Error cause = std::move(moved_in.error());
        // The old bundle goes back to its place; when even that fails it stays in the backup folder.
        if (::rename(kept.c_str(), target.c_str()) != 0) backup->keep();
        return failed(std::move(cause));
      }
    } else {
      // A bundle this user may not move (its own folder not writable, a sticky folder) is
      // replaced with rights; anything else leaves it as it is.
      const int saved = errno;
      if (saved != EACCES && saved != EPERM)
        return failed(Error::from_errno(saved, "move " + target.string() + " aside"));
      privileged = true;
    }
  }
  if (privileged) {
    const Status moved = privileged_replace
                             ? privileged_replace(target, extraction.path())
                             : Status(fail(ErrorKind::PermissionDenied, "no privileged move"));
    if (!moved)
      return std::unexpected(
          io(ErrorKind::PermissionDenied, "Failed to move the new app into place"));
  }

  // The changed folder is marked as changed; the outcome does not matter.
  Command touch("touch");
  touch.arg(target.string());
  if (auto child = touch.spawn()) (void)child->wait();
  return {};
}

#ifdef PELMORA_TEST_BUILD
namespace test_seam {
void set_move_in_hook(std::function<Status()> hook) {
  std::lock_guard guard(hook_lock);
  move_in_hook = std::move(hook);
}
} // namespace test_seam
#endif

} // namespace pelmora::updater
