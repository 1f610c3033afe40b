#pragma once
// The pieces every replacement of an application bundle is made of, shared by the install without
// rights, the privileged helper and the roll-back: the bundle and its folder held open, working
// folders made beside the bundle (on its file system, so the swap is a rename), one exchange of two
// names so that the bundle's path never stands empty, and copies and removals of trees that never
// follow a link. Names are checked against the folders opened before anything is swapped or
// removed, so a name someone else changed meanwhile is refused, not followed.
//
// Working folders are hidden entries of the bundle's folder: ".<name>.update-XXXXXX" (a new bundle
// being made), ".<name>.current-XXXXXX" (an old bundle on its way out) and ".<name>.moved-XXXXXX"
// (a bundle moved aside where the file system cannot exchange two names). None of them ends in
// ".app", so none is ever taken for a bundle; an interrupted replacement leaves them for the next
// install or start to remove.

#include "base/error.h"
#include "base/unique_fd.h"
#include "update/release_unpack.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace pelmora::updater {

// Whose folders a replacement works in.
enum class Trust {
  // The bundle belongs to this user, and its folder is one this user may change: whoever else may
  // write there could replace the bundle anyway. A folder of this user without its owner's write
  // bit is made writable for the swap and given its mode back afterwards.
  ThisUser,
  // Root's: the bundle's folder and every folder above it belong to root and nobody else may
  // write them (a sticky folder above counts). The new bundle gets the old one's owner and group.
  RootOnly,
};

// The bundle to replace, opened: its folder, the bundle itself, and what they were when opened.
struct BundlePlace {
  std::filesystem::path bundle;
  std::string name;
  UniqueFd parent;
  UniqueFd folder;
  struct stat parent_stat {};
  struct stat stat {};
};

// Opens `bundle` (an absolute ".app" path to a real folder, never a link) and its folder, judged
// for `trust`. Refusals: PermissionDenied naming the folder or the owner that does not fit.
Result<BundlePlace> open_bundle_place(const std::filesystem::path& bundle, Trust trust);

// A working folder made beside the bundle (mode 0700, this process's), held open.
struct WorkFolder {
  std::string name;
  UniqueFd fd;
  struct stat stat {};
};
Result<WorkFolder> make_work_folder(const BundlePlace& place, std::string_view role);
// Removes a working folder that was not swapped in, while its name still stands for it.
void remove_work_folder(const BundlePlace& place, const WorkFolder& work);

// Puts `work` in place of the bundle: one exchange of the two names, checked before and after
// against the folders opened, so the bundle's path holds the old bundle or the new one at every
// moment. Where the file system refuses the exchange, two renames (the bundle aside, the new one
// in, the bundle back when that fails). Gives the name the old bundle now has beside it.
Result<std::string> swap_in(const BundlePlace& place, const WorkFolder& work);

// Removes the old bundle, which `swap_in` left at `name`: its content through the descriptor opened
// before the swap, then its folder when the name still stands for it. Errors are dropped: a
// remnant is removed by the next install or start.
void remove_old(const BundlePlace& place, const std::string& name);

// Replaces the bundle at `bundle` with the release `archive` (unpacked under the archive rules of
// release_unpack.h) for `trust`: hidden folders of an earlier replacement removed, a working folder
// made beside the bundle, the release unpacked there, swapped in, the old bundle removed. Any
// failure before the swap leaves the bundle untouched and removes the working folder.
Status replace_bundle(const std::filesystem::path& bundle, std::string_view archive, Trust trust);

// Copies the content of the folder open at `from` into the empty folder open at `into`: folders,
// regular files and links with their modes and times, never following a link; any other kind of
// file fails. `into` gets `from`'s own mode and time last.
Status copy_tree(int from, int into);

// Removes `name` of the folder open at `parent` with everything below it, never following a link;
// folders of this user that deny their owner get their owner's bits first.
Status remove_tree_at(int parent, const std::string& name);

// Removes, as far as this process may, the hidden working folders an interrupted replacement left
// beside `bundle`. Errors are dropped.
void clear_leftovers(const std::filesystem::path& bundle);
void clear_leftovers(const BundlePlace& place);

// Test builds: the named step of a replacement has been reached ("opened", "made", "unpacked",
// "exchanged", "moved-aside", "emptied"; the roll-back's "copied" and "set-aside"). A test that
// set PELMORA_TEST_KILL_AT to that name in the environment ends the process there with SIGKILL, as
// a power cut would; a test's step hook runs there. Nothing in other builds.
void step_reached(std::string_view step);

#ifdef PELMORA_TEST_BUILD
namespace test_seam {
// Called at every step of a replacement in this process; nullptr removes it.
void set_step_hook(std::function<void(std::string_view)> hook);
} // namespace test_seam
#endif

} // namespace pelmora::updater
