// Writing a file so that whatever stops the write leaves the file that was there or the whole
// new one.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace kit {
namespace py = pybind11;

// Runs `write`, which writes the file it is handed, so that whatever stops it (an error, a
// kill, a power loss) leaves the file at `path` either as it was or the whole new file.
// `write` is handed a new file of the name `path` has, in a hidden folder of this call alone
// beside the target, so a writer that picks its format, compression or member names by the
// name picks the same ones; once `write` returns, the file is flushed to the disk and renamed
// over the target, and the folder removed. The folder is named after the file replaced (a
// link's target): ".<its name, cut to 40 characters>.<hash of its name>.<slot>.tmp", or
// ".<hash>.<slot>.tmp" where the path is too long for the first (where even that leaves no
// room, OSError ENAMETOOLONG naming `path`). A file has a few numbered slots, one for each of
// its writes running at once (a write waits while running writes hold them all); a write
// holds a lock (flock) on its folder while it runs, and removes what killed writes of the same
// file, through any of its names, left in the slots (those whose lock nobody holds), never a
// running write's; it lists no folder, so other entries beside the file cost it nothing.
// The new file takes the old one's group, permission bits and extended attributes (its access
// ACL, the user's own), skipping those the file system refuses as a careful copy does; where
// it cannot take the old ACL, its bytes are written into the old file instead, so that a write
// never widens or narrows who can read. A file that did not exist gets what the writer's own
// open gives (the umask's mode, or the folder's default ACL). When `write` raises, its file is
// removed and the error goes on, an OSError naming `path` where it named the hidden file;
// when it wrote nothing (a stand-in that only records its call), nothing changes; what it
// writes under other names is removed. A link is followed: the file it names is replaced, the
// link stays. A file with hard links is replaced too: the target's name gets the new file, the
// other names keep the old one. Where the folder cannot be made for want of room (a full disk
// or quota: ENOSPC, EDQUOT, or any error but those below), that error is raised naming `path`
// and nothing changes. Where the new file would not be the same to its readers (another owner
// or group, a file not writable, no regular file) or where the folder takes no new entry (no
// permission, a read-only file system, no such folder) or lets none go (append-only), `write`
// is handed `path` and writes in place, as it would without this; so too for a path under
// /dev or /proc or a link into them (standard output by a name, a device). Where the rename
// is refused (a mount point: EBUSY, EXDEV; EPERM), the finished new file is written into the
// target, room for it taken first where the file system can. A `path` that is no file-system
// path (an open file object) is handed to `write` alone.
void write_replacing(py::handle path, const std::function<void(py::handle file)>& write);

}  // namespace kit
