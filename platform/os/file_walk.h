// WalkTree: the directory-tree walk in sorted order.
//
// The walk visits the root first, then the entries of each folder sorted by
// the bytes of their names (no case folding, no locale), each sub-folder
// before its content (depth first). Links are never descended into; a link
// is reported with the kind of what it points to, as far as that matters to
// a reader of files. An error met for one entry is reported to the visit
// and the walk goes on with the next entry.
//
// On POSIX each visit also gets the entry's folder as an open descriptor
// and the entry's name in it, so a visit can open the entry without
// resolving the whole path again; the optional leave call says when they
// stop being valid. The Windows walk (FindFirstFileExW) hands out kNoFolder
// and the whole path instead; there a link or junction to a folder is
// kOther, a link to a file kLinkToRegular, and the names are the system's
// UTF-16 names as UTF-8, sorted by those bytes.
//
// Thread contract: WalkTree runs the visit on the calling thread and keeps
// no state between calls; several walks may run at once on different
// threads. A folder is closed while its sub-folders are walked and opened
// again afterwards, so at most two folders are open at any moment and the
// depth of a tree cannot exhaust file descriptors.
#ifndef VORTANEXA_PLATFORM_OS_FILE_WALK_H_
#define VORTANEXA_PLATFORM_OS_FILE_WALK_H_

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/os/file.h"  // kNoFolder

namespace vx {

enum class EntryKind {
  kDirectory,      // a folder (not a link to one); the walk descends into it
  kRegular,        // a regular file
  kLinkToRegular,  // a symbolic link whose target is a regular file
  kOther,          // anything else: a link to a folder, a dangling link, a
                   // FIFO, a socket, a device, or an entry that failed
};

// What the visit learns about an entry besides its path.
struct WalkEntry {
  EntryKind kind;
  // The entry's folder, open for the duration of the visit, and the entry's
  // name in it. For the root: kNoFolder (platform/os/file.h) and the root's
  // path. When the folder could not be opened again after a sub-folder, and
  // always on Windows: kNoFolder and the whole path. File::OpenForReadAt
  // (dirfd, name) reaches the entry either way.
  int dirfd;
  const char* name;
};

// The visit: called once for every entry the walk reaches, with the entry's
// path (its folder's path, the separator ("/"; "\" on Windows), its name;
// no second separator when the folder's path already ends with one) and the entry. `error` is null unless the
// walk met a failure for this entry:
//  - the root cannot be examined: one call, kind kOther;
//  - a folder cannot be opened or listed: the folder has already been
//    visited without error, and is visited a second time with the error;
//    entries listed before a listing failed are still visited afterwards;
//  - an entry whose kind cannot be determined: kind kOther.
// The visit cannot stop the walk or skip a folder.
using WalkVisit =
    std::function<void(const std::string& path, const WalkEntry& entry, const Error* error)>;

// Called when the walk is about to close a folder that it has opened: before
// it descends into a sub-folder (the folder is closed meanwhile and opened
// again afterwards) and when it is done with the folder. For every visit
// since the previous call whose `dirfd` is a folder's descriptor (not
// kNoFolder), `dirfd` and `name` stay valid until this call returns, so a
// caller may keep them that long. A kNoFolder visit's `name` is its path,
// valid during the visit only.
using WalkLeave = std::function<void()>;

// Walks the tree under `root`. A root that is a link is followed (the
// chosen folder is walked even when it is reached through a link); a root
// that is not a folder is visited as that one entry. `leave` may be empty.
void WalkTree(const std::string& root, const WalkVisit& visit, const WalkLeave& leave = {});

// Checks that `path` can be walked as a folder: it exists, is a folder (a
// link to one counts) and its entries can be listed. Fails with kind
// kNotFound when `path` (or a folder on its way) is missing or `path` is
// empty, kNotFolder when it names anything else, and the system's error
// when the folder cannot be opened or listed.
Status CheckFolder(const std::string& path);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_FILE_WALK_H_
