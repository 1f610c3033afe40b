#pragma once
// The release archive of an update, unpacked under the rules an installation holds it to. The
// archive is a gzip stream (its trailer read and checked) of a tar archive whose members all lie
// under one top folder. That folder is dropped as a tar reader drops the first component of a
// stored name: up to the first slash, "." included, so "./Contents/x" (made by `tar -C X.app .`)
// and "X.app/Contents/x" both give "Contents/x". Of the rest, empty and "." parts are dropped. The
// rules refuse: an absolute or climbing name, a second top folder, an archive with nothing below
// its top folder, a member type other than folder, regular file or symbolic link, a member written
// through a link of the archive, a link whose target is absolute or that resolves outside the top
// folder through the archive's own links (however they are chained), and more than the limits of
// update.h.

#include "base/error.h"

#include <optional>
#include <string_view>
#include <sys/types.h>

namespace pelmora::updater {

// The account the unpacked files are given to, by a caller running as root.
struct FolderOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Unpacks `archive` into the empty folder open at `into`. Every entry is made relative to that
// descriptor, one name at a time and never through a link, so nothing is written outside it
// wherever it lies; links are made last, once every rule has passed. With `owner`, every entry
// gets the archive's read, write and execute bits exactly (never a set-id or sticky bit) and
// belongs to `owner`; without, the bits less the process's file-creation mask, and the entries are
// this process's. The top folder's own mode and time go to `into` itself, last. Refusals are
// InvalidData with a text naming the rule ("a link out of the update archive"); on any failure
// what was made stays in `into` for the caller to remove.
Status unpack_release(std::string_view archive, int into, const std::optional<FolderOwner>& owner);

} // namespace pelmora::updater
