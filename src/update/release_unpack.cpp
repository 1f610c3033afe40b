#include "update/release_unpack.h"

#include "base/file_io.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "provision/tar_reader.h"
#include "update/update.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace pelmora::updater {
namespace {

using runtime_extract::MemberType;
using runtime_extract::TarReader;

constexpr std::size_t PIECE = std::size_t{1} << 20;
// What may follow the tar's end blocks in its stream: the padding of the last record.
constexpr std::uint64_t TRAILING_LIMIT = std::uint64_t{1} << 20;
// As many links as a path may pass through before the system gives up on it.
constexpr int LINK_HOPS = 40;

std::unexpected<Error> refused(std::string text) {
  return fail(ErrorKind::InvalidData, std::move(text));
}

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

using Parts = std::vector<std::string>;

std::string joined(const Parts& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

struct MemberName {
  std::string top; // the first component as stored: the top folder's name, or "."
  Parts parts;     // below it, empty and "." parts dropped
};

// A stored name as a tar reader reads it when it drops the first component. Any byte but "/" is a
// name's own, ":" and spaces included.
Result<MemberName> member_name(std::string_view stored) {
  if (stored.empty()) return refused("an empty name in the update archive");
  if (stored.starts_with('/')) return refused("an absolute name in the update archive");
  MemberName name;
  const auto slash = stored.find('/');
  name.top = std::string(stored.substr(0, slash));
  stored.remove_prefix(slash == std::string_view::npos ? stored.size() : slash + 1);
  if (name.top == "..") return refused("a climbing name in the update archive");
  while (!stored.empty()) {
    const auto next = stored.find('/');
    const std::string_view part = stored.substr(0, next);
    stored.remove_prefix(next == std::string_view::npos ? stored.size() : next + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return refused("a climbing name in the update archive");
    name.parts.emplace_back(part);
  }
  return name;
}

// The archive's links, by their path below the top folder.
using Links = std::unordered_map<std::string, std::string>;

// Follows `target` from the folder `at` as the system would once every link of the archive is
// made, moving `at` to where it leads; false when it leaves the top folder, is absolute, or passes
// through more links than a path may.
bool follow(Parts& at, std::string_view target, const Links& links, int& hops) {
  if (target.empty() || target.starts_with('/')) return false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    const auto link = links.find(joined(at, at.size()));
    if (link == links.end()) continue;
    if (++hops > LINK_HOPS) return false;
    at.pop_back();
    if (!follow(at, link->second, links, hops)) return false;
  }
  return true;
}

mode_t process_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

timespec stamp_of(std::uint64_t seconds) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(std::min<std::uint64_t>(seconds, INT64_MAX));
  return t;
}

// A listed or made folder: its final mode and time, applied once everything below it is written.
struct FolderFinish {
  std::uint32_t mode = 0;
  std::optional<std::uint64_t> mtime;
};

struct Link {
  Parts parts;
  std::string target;
  std::optional<std::uint64_t> mtime;
};

class Unpacker {
public:
  Unpacker(int into, const std::optional<FolderOwner>& owner)
      : into_(into), owner_(owner), mask_(owner ? 0 : process_umask()) {}

  Status run(std::string_view archive);

private:
  // The permission bits an entry gets from the archive's mode field.
  [[nodiscard]] mode_t bits(std::uint32_t mode) const { return (mode & 0777) & ~mask_; }
  // A folder the archive does not list gets what a tar reader gives it.
  [[nodiscard]] mode_t unlisted() const { return owner_ ? 0755 : (0777 & ~mask_); }

  Status give(int fd) const {
    if (owner_ && ::fchown(fd, owner_->uid, owner_->gid) != 0)
      return std::unexpected(Error::from_errno(errno, "give the update's files to their owner"));
    return {};
  }

  // The folder of the first `count` parts, made where missing (0700 until its final mode), opened
  // one name at a time without following a link.
  Result<UniqueFd> folder(const Parts& parts, std::size_t count) {
    UniqueFd at(::fcntl(into_, F_DUPFD_CLOEXEC, 0));
    if (!at.valid()) return std::unexpected(Error::from_errno(errno, "open the new bundle"));
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& name = parts[i];
      if (::mkdirat(at.get(), name.c_str(), 0700) == 0) {
        finishes_.try_emplace(joined(parts, i + 1), FolderFinish{unlisted(), std::nullopt});
      } else if (errno != EEXIST) {
        return std::unexpected(Error::from_errno(errno, "create " + joined(parts, i + 1)));
      }
      const int next =
          ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
          return refused("a member of the update archive is written where it holds no folder");
        return std::unexpected(Error::from_errno(errno, "open " + joined(parts, i + 1)));
      }
      at.reset(next);
    }
    return at;
  }

  Status write_file(TarReader& reader, const Parts& parts, std::uint64_t size, std::uint32_t mode,
                    std::optional<std::uint64_t> mtime) {
    auto parent = folder(parts, parts.size() - 1);
    if (!parent) return std::unexpected(parent.error());
    const std::string& leaf = parts.back();
    // A file already there (an earlier member of the same name) is replaced; a folder is not.
    if (::unlinkat(parent->get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(Error::from_errno(errno, "replace " + joined(parts, parts.size())));
    UniqueFd fd(::openat(parent->get(), leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
      return std::unexpected(Error::from_errno(errno, "create " + joined(parts, parts.size())));
    std::uint64_t written = 0;
    for (;;) {
      auto piece = reader.read(PIECE);
      if (!piece) return std::unexpected(piece.error());
      if (piece->empty()) break;
      if (auto ok = write_all(fd.get(), *piece); !ok) return ok;
      written += piece->size();
    }
    if (written != size) return fail(ErrorKind::UnexpectedEof, "truncated archive");
    if (auto ok = give(fd.get()); !ok) return ok;
    if (::fchmod(fd.get(), bits(mode)) != 0)
      return std::unexpected(Error::from_errno(errno, "set the mode of " + parts.back()));
    if (mtime) {
      const timespec times[2] = {{0, UTIME_OMIT}, stamp_of(*mtime)};
      if (::futimens(fd.get(), times) != 0)
        return std::unexpected(Error::from_errno(errno, "set the time of " + parts.back()));
    }
    return {};
  }

  Status make_links() {
    for (const Link& link : links_) {
      Parts at(link.parts.begin(), link.parts.end() - 1);
      int hops = 0;
      if (!follow(at, link.target, by_path_, hops))
        return refused("a link out of the update archive");
    }
    for (const Link& link : links_) {
      auto parent = folder(link.parts, link.parts.size() - 1);
      if (!parent) return std::unexpected(parent.error());
      const char* leaf = link.parts.back().c_str();
      // A name already taken (a file or folder of the same name) fails.
      if (::symlinkat(link.target.c_str(), parent->get(), leaf) != 0)
        return std::unexpected(
            Error::from_errno(errno, "link " + joined(link.parts, link.parts.size())));
      if (owner_ &&
          ::fchownat(parent->get(), leaf, owner_->uid, owner_->gid, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(Error::from_errno(errno, "give a link to its owner"));
      if (link.mtime) {
        const timespec times[2] = {{0, UTIME_OMIT}, stamp_of(*link.mtime)};
        (void)::utimensat(parent->get(), leaf, times, AT_SYMLINK_NOFOLLOW);
      }
    }
    return {};
  }

  // Folder modes and times last, deepest first, so a read-only folder never blocked its content.
  Status finish_folders() {
    std::vector<std::pair<Parts, const FolderFinish*>> order;
    for (const auto& [path, finish] : finishes_) {
      Parts parts;
      for (std::size_t from = 0; from <= path.size();) {
        const auto slash = std::min(path.find('/', from), path.size());
        parts.push_back(path.substr(from, slash - from));
        from = slash + 1;
      }
      order.emplace_back(std::move(parts), &finish);
    }
    std::ranges::stable_sort(
        order, [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [parts, finish] : order) {
      auto fd = folder(parts, parts.size());
      if (!fd) return std::unexpected(fd.error());
      if (auto ok = apply(fd->get(), *finish, joined(parts, parts.size())); !ok) return ok;
    }
    return apply(into_, top_.value_or(FolderFinish{unlisted(), std::nullopt}), "the new bundle");
  }

  Status apply(int fd, const FolderFinish& finish, const std::string& what) const {
    if (auto ok = give(fd); !ok) return ok;
    if (::fchmod(fd, finish.mode) != 0)
      return std::unexpected(Error::from_errno(errno, "set the mode of " + what));
    if (finish.mtime) {
      const timespec times[2] = {{0, UTIME_OMIT}, stamp_of(*finish.mtime)};
      (void)::futimens(fd, times);
    }
    return {};
  }

  int into_;
  std::optional<FolderOwner> owner_;
  mode_t mask_;
  std::map<std::string, FolderFinish> finishes_;
  std::optional<FolderFinish> top_;
  std::vector<Link> links_;
  Links by_path_;
};

Status Unpacker::run(std::string_view archive) {
  auto pipe = ArchivePipe::open(archive);
  if (!pipe) return std::unexpected(pipe.error());
  TarReader reader((*pipe)->fd());

  std::optional<std::string> top_name;
  std::uint64_t members = 0, below_top = 0, bytes = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const runtime_extract::TarMember& member = **next;
    if (member.type == MemberType::GlobalHeader) continue;
    if (++members > INSTALL_MEMBER_LIMIT) return refused("too many members in the update archive");

    auto name = member_name(member.path);
    if (!name) return std::unexpected(name.error());
    if (!top_name) {
      top_name = name->top;
    } else if (*top_name != name->top) {
      return refused("the update archive has more than one top folder");
    }
    const std::uint32_t mode = member.mode.value_or(0644);
    const Parts& parts = name->parts;
    if (parts.empty()) {
      // The top folder's own entry is the folder unpacked into.
      if (member.type != MemberType::Directory)
        return refused("the update archive has no top folder");
      top_ = FolderFinish{bits(mode), member.mtime};
      continue;
    }
    for (std::size_t i = 1; i < parts.size(); ++i)
      if (by_path_.contains(joined(parts, i)))
        return refused("a member of the update archive is written through a link");
    ++below_top;
    switch (member.type) {
    case MemberType::Directory: {
      auto fd = folder(parts, parts.size());
      if (!fd) return std::unexpected(fd.error());
      finishes_[joined(parts, parts.size())] = FolderFinish{bits(mode), member.mtime};
      break;
    }
    case MemberType::Regular:
      bytes += member.size;
      if (bytes > INSTALL_BYTE_LIMIT) return refused("the update archive is too large");
      if (auto ok = write_file(reader, parts, member.size, mode, member.mtime); !ok) return ok;
      break;
    case MemberType::Symlink: {
      if (member.link_target.empty() || member.link_target.starts_with('/'))
        return refused("a link out of the update archive");
      // Its folder is made now, like any member's; the link itself once every rule has passed.
      auto parent = folder(parts, parts.size() - 1);
      if (!parent) return std::unexpected(parent.error());
      const std::string path = joined(parts, parts.size());
      if (!by_path_.emplace(path, member.link_target).second)
        return refused("a link of the update archive is given twice");
      links_.push_back({parts, member.link_target, member.mtime});
      break;
    }
    default:
      return refused("unsupported member type in the update archive");
    }
  }
  if (below_top == 0) return refused("the update archive is empty");
  if (auto ended = reader.finish(TRAILING_LIMIT); !ended) return ended;
  if (auto ok = make_links(); !ok) return ok;
  return finish_folders();
}

} // namespace

Status unpack_release(std::string_view archive, int into, const std::optional<FolderOwner>& owner) {
  return Unpacker(into, owner).run(archive);
}

} // namespace pelmora::updater
