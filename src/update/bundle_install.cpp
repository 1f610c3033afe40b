// The installation of a verified release over the running application bundle.

#include "base/child_process.h"
#include "base/file_io.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "provision/runtime_extract.h"
#include "provision/tar_reader.h"
#include "recovery/layout.h"
#include "update/update.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelmora::updater {
namespace {

namespace fs = std::filesystem;
using runtime_extract::MemberType;

constexpr std::size_t PIECE = std::size_t{1} << 20;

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

// A new folder "<parent>/.<name>.<role>-XXXXXX"; when that folder may not be written, the same in
// the system's temporary folder (the privileged replacement then does the move).
Result<fs::path> make_temp_folder(const fs::path& parent, const std::string& name,
                                  std::string_view role) {
  const auto attempt = [&](const fs::path& where) -> Result<fs::path> {
    std::string pattern = (where / ("." + name + "." + std::string(role) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(Error::from_errno(errno, "create a folder in " + where.string()));
    return fs::path(pattern);
  };
  auto beside = attempt(parent);
  if (beside || beside.error().kind != ErrorKind::PermissionDenied) return beside;
  std::error_code ec;
  const auto temp = fs::temp_directory_path(ec);
  if (ec) return beside;
  return attempt(temp);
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

Status make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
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

    auto name = runtime_extract::safe_member_name(member.path);
    if (!name) return std::unexpected(name.error());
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
    case MemberType::Symlink: {
      auto target = runtime_extract::safe_link_target(relative, member.link_target);
      if (!target) return std::unexpected(target.error());
      links.push_back({destination, std::move(*target), member.mtime});
      break;
    }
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

  auto backup_path = make_temp_folder(parent, name, "current");
  if (!backup_path) return failed(std::move(backup_path.error()));
  TempFolder backup(std::move(*backup_path));
  auto extraction_path = make_temp_folder(parent, name, "update");
  if (!extraction_path) return failed(std::move(extraction_path.error()));
  TempFolder extraction(std::move(*extraction_path));

  if (auto unpacked = unpack(archive, extraction.path()); !unpacked)
    return failed(std::move(unpacked.error()));

  const fs::path kept = backup.path() / "current_app";
  if (::rename(target.c_str(), kept.c_str()) == 0) {
    std::error_code probe, ec;
    if (fs::exists(fs::symlink_status(target, probe))) fs::remove_all(target, ec);
    if (ec || ::rename(extraction.path().c_str(), target.c_str()) != 0) {
      Error cause = ec ? Error::from_errno(ec.value(), "clear " + target.string())
                       : Error::from_errno(errno, "move the new bundle to " + target.string());
      // The old bundle goes back to its place; when even that fails it stays in the backup folder.
      if (::rename(kept.c_str(), target.c_str()) != 0) backup.keep();
      return failed(std::move(cause));
    }
  } else {
    const int saved = errno;
    if (saved != EACCES && saved != EPERM)
      return failed(Error::from_errno(saved, "move " + target.string() + " aside"));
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

} // namespace pelmora::updater
