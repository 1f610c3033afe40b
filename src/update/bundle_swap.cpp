/*
 * Puts an unpacked release in the place of a bundle folder, and copies and removes whole trees.
 * replace_bundle leads: it opens the bundle and its parent, makes a hidden folder beside the
 * bundle, unpacks into it, lets swap_in trade the names and empties the old bundle. BundlePlace
 * and WorkFolder carry open descriptors and stat records from step to step, so that swap_in and
 * the clean-up can tell whether a name still stands for the same folder. The step_reached calls
 * mark points in between and act only in a test build.
 */
#include "update/bundle_swap.h"

#include "base/file_identity.h"
#include "base/file_io.h"
#include "recovery/layout.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace pelmora::updater {
namespace {

namespace fs = std::filesystem;

// replace_bundle and swap_in make names with "update" and "moved"; is_leftover accepts "current"
// as well.
constexpr std::array<std::string_view, 3> ROLES = {"update", "current", "moved"};
// random_suffix and is_leftover both rely on this length. After a change, folders left with a
// suffix of the former length are no longer recognised.
constexpr std::size_t SUFFIX = 6;

std::unexpected<Error> errno_error(std::string_view context) {
  return std::unexpected(Error::from_errno(errno, context));
}

// Inode numbers are unique only within one file system, so the device has to match too.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True while `name` in the folder `parent` stands for the file described by `expected`.
bool names(int parent, const std::string& name, const struct stat& expected) {
  struct stat now {};
  // A link is compared as itself: one put under the name does not match, even when it points to
  // the expected folder.
  return ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(now, expected);
}

std::string random_suffix() {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, SUFFIX> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from what
  // it has.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without random bytes the names still differ by time; their uniqueness is checked anyway.
    if (n <= 0) {
      const auto now =
          static_cast<std::uint64_t>(::time(nullptr)) ^ static_cast<std::uint64_t>(::getpid());
      // Bytes that are already random are kept. The index is at most 5, so the shift is at most 40
      // bits and stays within the 64-bit value.
      for (std::size_t i = got; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(now >> (8 * i));
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // The remainder picks the character: byte 65 gives 65 % 62 = 3, a "D". The first eight letters
  // come up slightly more often, which does not matter for names that only have to differ.
  for (unsigned char b : bytes)
    out += ALPHABET[b % ALPHABET.size()];
  return out;
}

// A bundle "Demo" with the role "update" gives a name like ".Demo.update-k3Zq9B". is_leftover must
// be able to recognise this form.
std::string hidden_name(const std::string& bundle_name, std::string_view role) {
  return "." + bundle_name + "." + std::string(role) + "-" + random_suffix();
}

// The length must match exactly: for "Demo" and "moved" the prefix has 12 characters, so only
// names of 18 count and ".Demo.moved-abc123.txt" is left alone. The characters of the suffix are
// not looked at.
bool is_leftover(const std::string& entry, const std::string& bundle_name) {
  for (const auto role : ROLES) {
    const std::string prefix = "." + bundle_name + "." + std::string(role) + "-";
    if (entry.size() == prefix.size() + SUFFIX && entry.starts_with(prefix)) return true;
  }
  return false;
}

// The names in the folder open at `fd`, "." and ".." left out.
Result<std::vector<std::string>> entries_of(int fd) {
  // closedir closes the descriptor under its stream, so the stream gets a duplicate and the
  // caller's stays open. Both share one read position; without the rewind a folder that was listed
  // before would seem empty.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno_error("open a folder");
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return errno_error("read a folder");
  }
  ::rewinddir(dir);
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
    errno = 0;
  }
  // Saved at once, since closedir may set errno itself.
  const int failed = errno;
  ::closedir(dir);
  if (failed != 0) return std::unexpected(Error::from_errno(failed, "read a folder"));
  return out;
}

// Opens the folder `name` of `parent` for removing what it holds: a folder of this user that
// denies its owner reading, writing or searching gets those bits first (through a handle that
// needs none of them, so no link is ever followed).
Result<UniqueFd> open_for_removal(int parent, const std::string& name, const struct stat& st) {
  const bool own = st.st_uid == ::geteuid();
  if (own && (st.st_mode & 0700) != 0700) {
    // O_PATH asks for no rights on the folder itself, so this opens even one with mode 0000.
    UniqueFd handle(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle.valid()) return errno_error("open " + name);
    struct stat now {};
    if (::fstat(handle.get(), &now) != 0 || !same_file(now, st))
      return fail(ErrorKind::InvalidData, name + " changed while it was removed");
    // fchmod does not work on an O_PATH descriptor. The /proc entry leads to exactly the folder
    // that is open, whatever its name stands for by now. A mode of 0555 becomes 0755.
    const std::string proc = "/proc/self/fd/" + std::to_string(handle.get());
    if (::chmod(proc.c_str(), (st.st_mode & 07777) | 0700) != 0) return errno_error("open " + name);
  }
  UniqueFd fd(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno_error("open " + name);
  struct stat opened {};
  // The caller judged the entry by `st`; another folder moved under the name in the meantime is
  // refused here before anything in it is removed.
  if (::fstat(fd.get(), &opened) != 0 || !same_file(opened, st))
    return fail(ErrorKind::InvalidData, name + " changed while it was removed");
  return fd;
}

Status remove_contents(int fd) {
  // The names are all collected before the first removal, so deleting does not disturb the
  // listing.
  auto names = entries_of(fd);
  if (!names) return std::unexpected(names.error());
  Status result;
  // One entry that cannot be removed does not stop the rest; the first error is the one reported.
  // remove_tree_at calls back into this function for each subfolder.
  for (const auto& name : *names)
    if (auto removed = remove_tree_at(fd, name); !removed && result) result = removed;
  return result;
}

Status copy_file(int from, int into, const std::string& name, const struct stat& st) {
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; the check below
  // then refuses it.
  UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return errno_error("read " + name);
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0 || !same_file(opened, st) || !S_ISREG(opened.st_mode))
    return fail(ErrorKind::InvalidData, name + " changed while it was copied");
  // O_EXCL refuses a name that is already taken. The file stays private to its owner until the
  // contents are whole.
  UniqueFd out(
      ::openat(into, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return errno_error("copy " + name);
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error("read " + name);
    if (n == 0) break;
    if (auto ok = write_all(out.get(), {buffer.data(), static_cast<std::size_t>(n)}); !ok)
      return std::unexpected(ok.error().prefixed("copy " + name + ": "));
  }
  // Sets the mode regardless of the umask. Only the permission bits are carried over: 04755
  // arrives as 0755.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return errno_error("copy " + name);
  // Set after the last write, because each write moves the modification time. A failure here does
  // not fail the copy.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  return {};
}

} // namespace

#ifdef PELMORA_TEST_BUILD
namespace {
std::mutex step_hook_lock;
// step_reached calls this with the name of each step; an empty function means no hook.
std::function<void(std::string_view)> step_hook;
} // namespace

namespace test_seam {
void set_step_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard guard(step_hook_lock);
  step_hook = std::move(hook);
}
} // namespace test_seam
#endif

// In a test build, PELMORA_TEST_KILL_AT set to "unpacked" ends the process between unpacking and
// swapping. SIGKILL runs no destructors, so the work folder stays behind as after a crash. The
// hook is copied under the lock and called outside it, so it may call set_step_hook itself without
// a deadlock.
void step_reached(std::string_view step) {
#ifdef PELMORA_TEST_BUILD
  const char* at = std::getenv("PELMORA_TEST_KILL_AT");
  if (at != nullptr && step == at) ::kill(::getpid(), SIGKILL);
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard guard(step_hook_lock);
    hook = step_hook;
  }
  if (hook) hook(step);
#else
  (void)step;
#endif
}

Result<BundlePlace> open_bundle_place(const fs::path& bundle, Trust trust) {
  const std::string name = bundle.filename().string();
  if (!bundle.is_absolute() || !is_bundle_path(bundle) || name == "." || name == "..")
    return fail(ErrorKind::InvalidInput, "the install target is not an application bundle folder");
  BundlePlace place{.bundle = bundle, .name = name};
  const fs::path parent = bundle.parent_path();
  if (trust == Trust::RootOnly) {
    auto fd = open_root_only_folder(parent);
    if (!fd) return std::unexpected(fd.error());
    place.parent = std::move(*fd);
  } else {
    // The parent may be reached through a link here; the bundle itself, opened below with
    // O_NOFOLLOW, may not be one.
    place.parent =
        UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!place.parent.valid()) return errno_error("open " + parent.string());
  }
  if (::fstat(place.parent.get(), &place.parent_stat) != 0)
    return errno_error("open " + parent.string());
  place.folder = UniqueFd(::openat(place.parent.get(), name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!place.folder.valid()) {
    // This is how the open fails when a link or a plain file has the bundle's name.
    if (errno == ELOOP || errno == ENOTDIR)
      return fail(ErrorKind::InvalidInput,
                  "the install target is not an application bundle folder");
    return errno_error("open " + bundle.string());
  }
  if (::fstat(place.folder.get(), &place.stat) != 0) return errno_error("open " + bundle.string());
  // With RootOnly the bundle may belong to any account; replace_bundle passes its owner on to
  // unpack_release.
  if (trust == Trust::ThisUser && place.stat.st_uid != ::geteuid())
    return fail(ErrorKind::PermissionDenied, bundle.string() + " belongs to another account");
  return place;
}

Result<WorkFolder> make_work_folder(const BundlePlace& place, std::string_view role) {
  const int parent = place.parent.get();
  WorkFolder work;
  for (int tries = 0;; ++tries) {
    work.name = hidden_name(place.name, role);
    if (::mkdirat(parent, work.name.c_str(), 0700) == 0) break;
    // Only a taken name is worth another try, each with a fresh suffix. `tries` runs from 0 to 64,
    // so the 65th collision gives up.
    if (errno != EEXIST || tries >= 64)
      return errno_error("create a folder beside " + place.bundle.string());
  }
  // The stat taken through this descriptor is what later checks compare the name with.
  work.fd = UniqueFd(
      ::openat(parent, work.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!work.fd.valid() || ::fstat(work.fd.get(), &work.stat) != 0)
    return errno_error("open a folder beside " + place.bundle.string());
  // Whoever else may write beside the bundle could have put something of their own in its place.
  if (work.stat.st_uid != ::geteuid() || (work.stat.st_mode & 077) != 0)
    return fail(ErrorKind::InvalidData,
                "a folder beside " + place.bundle.string() + " was changed");
  return work;
}

// Removes the folder only while the name still stands for the one that was made, so nothing else
// put there is deleted.
void remove_work_folder(const BundlePlace& place, const WorkFolder& work) {
  if (names(place.parent.get(), work.name, work.stat))
    (void)remove_tree_at(place.parent.get(), work.name);
}

// Returns the name the old bundle has afterwards, which remove_old needs: the work folder's name
// after an exchange, a new "moved" name after the two-step way. On an error the caller still has
// the work folder to remove.
Result<std::string> swap_in(const BundlePlace& place, const WorkFolder& work) {
  const int parent = place.parent.get();
  if (!names(parent, work.name, work.stat))
    return fail(ErrorKind::InvalidData, "the new bundle's folder changed during the install");
  if (!names(parent, place.name, place.stat))
    return fail(ErrorKind::InvalidData, place.bundle.string() + " changed during the install");
  // The exchange is atomic, so the bundle's name stands for a whole bundle at every moment.
  if (::renameat2(parent, work.name.c_str(), parent, place.name.c_str(), RENAME_EXCHANGE) == 0) {
    if (!names(parent, place.name, work.stat)) {
      // Someone changed a name between the look and the exchange: both go back.
      (void)::renameat2(parent, work.name.c_str(), parent, place.name.c_str(), RENAME_EXCHANGE);
      return fail(ErrorKind::InvalidData, place.bundle.string() + " changed during the install");
    }
    step_reached("exchanged");
    return work.name;
  }
  // These four mean that the exchange is not supported; any other error is a real failure and ends
  // the swap.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
    return errno_error("swap " + place.bundle.string());
  // This file system cannot exchange two names: the bundle goes aside, the new one takes its
  // place, and the bundle comes back when that fails.
  const std::string aside = hidden_name(place.name, "moved");
  if (::renameat(parent, place.name.c_str(), parent, aside.c_str()) != 0)
    return errno_error("move " + place.bundle.string() + " aside");
  step_reached("moved-aside");
  // Between the two renames the bundle's name stands for nothing, so only the step marker comes
  // between them.
  if (::renameat(parent, work.name.c_str(), parent, place.name.c_str()) != 0) {
    // Kept before the rename back, which may overwrite errno.
    const int why = errno;
    (void)::renameat(parent, aside.c_str(), parent, place.name.c_str());
    return std::unexpected(
        Error::from_errno(why, "move the new bundle to " + place.bundle.string()));
  }
  step_reached("exchanged");
  return aside;
}

// Works through the descriptor opened before the swap, which still leads to the old bundle under
// its new name. Errors are dropped, since the new bundle is already in place.
void remove_old(const BundlePlace& place, const std::string& name) {
  if (place.stat.st_uid == ::geteuid() && (place.stat.st_mode & 0700) != 0700)
    (void)::fchmod(place.folder.get(), (place.stat.st_mode & 07777) | 0700);
  (void)remove_contents(place.folder.get());
  step_reached("emptied");
  // The folder is emptied by descriptor but has to be removed by name, so the name is checked once
  // more.
  if (names(place.parent.get(), name, place.stat))
    (void)::unlinkat(place.parent.get(), name.c_str(), AT_REMOVEDIR);
}

Status replace_bundle(const fs::path& bundle, std::string_view archive, Trust trust) {
  auto place = open_bundle_place(bundle, trust);
  if (!place) return std::unexpected(place.error());
  step_reached("opened");
  // Has to run before make_work_folder, whose folder has the same form of name and would be
  // removed as a leftover.
  clear_leftovers(*place);
  const int parent = place->parent.get();

  // A folder of this user without its owner's write bit is made writable for the swap.
  struct ModeBack {
    int fd = -1;
    std::optional<mode_t> mode;
    // Restores the mode on every way out of replace_bundle. `place` owns the descriptor and is
    // declared earlier, so it is destroyed later and the descriptor is still open here.
    ~ModeBack() {
      if (mode) (void)::fchmod(fd, *mode);
    }
  } mode_back{parent, std::nullopt};
  const mode_t parent_mode = place->parent_stat.st_mode & 07777;
  // Creating and renaming entries takes both write and search rights, hence 0300. A parent of 0555
  // becomes 0755 for the swap and goes back to 0555.
  if (trust == Trust::ThisUser && place->parent_stat.st_uid == ::geteuid() &&
      (parent_mode & 0300) != 0300) {
    if (::fchmod(parent, parent_mode | 0300) != 0)
      return errno_error("make " + bundle.parent_path().string() + " writable");
    // Set only after the change succeeded; until then the destructor has nothing to undo.
    mode_back.mode = parent_mode;
  }

  auto work = make_work_folder(*place, "update");
  if (!work) {
    // The kind is kept while the text changes: install_inner picks its message by
    // PermissionDenied.
    if (work.error().is(ErrorKind::PermissionDenied))
      return fail(ErrorKind::PermissionDenied,
                  bundle.parent_path().string() + " cannot be changed by this user");
    return std::unexpected(work.error());
  }
  step_reached("made");
  std::optional<FolderOwner> owner;
  // What root creates belongs to root, so the old bundle's owner and group are handed to the
  // unpacking.
  if (trust == Trust::RootOnly) owner = FolderOwner{place->stat.st_uid, place->stat.st_gid};
  // Until the swap the old bundle is untouched, so a failure costs only the work folder.
  if (auto unpacked = unpack_release(archive, work->fd.get(), owner); !unpacked) {
    remove_work_folder(*place, *work);
    return unpacked;
  }
  step_reached("unpacked");
  auto old = swap_in(*place, *work);
  if (!old) {
    remove_work_folder(*place, *work);
    return std::unexpected(old.error());
  }
  remove_old(*place, *old);
  return {};
}

// Fills the existing folder `into` and calls itself for each subfolder. It stops at the first
// error and leaves the part already copied; copy_bundle removes it.
Status copy_tree(int from, int into) {
  // Taken before the listing, which may itself change the folder's access time.
  struct stat top {};
  if (::fstat(from, &top) != 0) return errno_error("copy a folder");
  auto names = entries_of(from);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno_error("copy " + name);
    if (S_ISDIR(st.st_mode)) {
      // Made with full rights for the owner, so that a read-only source folder can be filled. The
      // nested call sets the real mode at its end.
      if (::mkdirat(into, name.c_str(), 0700) != 0) return errno_error("copy " + name);
      UniqueFd sub_from(
          ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      UniqueFd sub_into(
          ::openat(into, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_from.valid() || !sub_into.valid()) return errno_error("copy " + name);
      if (auto ok = copy_tree(sub_from.get(), sub_into.get()); !ok) return ok;
    } else if (S_ISREG(st.st_mode)) {
      if (auto ok = copy_file(from, into, name, st); !ok) return ok;
    } else if (S_ISLNK(st.st_mode)) {
      // The extra byte shows a target that grew: with a size of 10 the buffer holds 11, so 10
      // bytes read are a whole target and 11 are refused.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size())
        return fail(ErrorKind::InvalidData, name + " changed while it was copied");
      target.resize(static_cast<std::size_t>(n));
      if (::symlinkat(target.c_str(), into, name.c_str()) != 0) return errno_error("copy " + name);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      (void)::utimensat(into, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    } else {
      return fail(ErrorKind::InvalidData, name + " is not a file, folder or link");
    }
  }
  // Mode and times come last: a mode like 0555 would stop the copying into the folder, and each
  // new entry moves its modification time.
  if (::fchmod(into, top.st_mode & 0777) != 0) return errno_error("copy a folder");
  const timespec times[2] = {top.st_atim, top.st_mtim};
  (void)::futimens(into, times);
  return {};
}

// Something already gone counts as removed, here and at the unlink calls below.
Status remove_tree_at(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return errno_error("remove " + name);
  }
  // Links end up here as well, so the link goes and its target stays.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
      return errno_error("remove " + name);
    return {};
  }
  auto fd = open_for_removal(parent, name, st);
  if (!fd) return std::unexpected(fd.error());
  if (auto emptied = remove_contents(fd->get()); !emptied) return emptied;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return errno_error("remove " + name);
  return {};
}

// A best effort without a result: a folder that cannot be listed or removed does not hold up the
// install.
void clear_leftovers(const BundlePlace& place) {
  const auto names = entries_of(place.parent.get());
  if (!names) return;
  for (const auto& entry : *names) {
    if (!is_leftover(entry, place.name)) continue;
    // Only what this process's own account left: an entry of another account is not ours to
    // remove, and whoever made it could have put anything below it.
    struct stat st {};
    if (::fstatat(place.parent.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_uid != ::geteuid() || !S_ISDIR(st.st_mode))
      continue;
    (void)remove_tree_at(place.parent.get(), entry);
  }
}

void clear_leftovers(const fs::path& bundle) {
  if (!bundle.is_absolute() || !is_bundle_path(bundle)) return;
  // Only the name and the parent are filled in, which is all the other overload uses; the bundle
  // itself is not opened and need not exist.
  BundlePlace place{.bundle = bundle, .name = bundle.filename().string()};
  place.parent = UniqueFd(
      ::open(bundle.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!place.parent.valid()) return;
  clear_leftovers(place);
}

} // namespace pelmora::updater
