// Writing a file so that whatever stops the write leaves the file that was there or the whole
// new one.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace kit {
namespace py = pybind11;

// Runs `write`, which writes the file it is handed, so that whatever stops it (an error, a
// kill, a power loss) leaves the file at `path` either as it was or the whole new file.
// `path` is resolved once, as a plain open resolves it: the look opens the folder it lies in
// (for a link, the folder of the file it leads to) and holds it to the end, and every step is
// taken relative to that folder, so that a rename of the folder, a link swapped in on the way
// or another thread's chdir moves none of them. `write` is handed a new file of the name
// `path` has, through the held folder (/proc/self/fd/N, else its absolute path), in a hidden
// folder of this call alone beside the target (".<name, cut to 40 characters>.<hash>.<slot>.tmp");
// once `write` returns, the file is flushed to the disk and renamed over the target, and the
// folder removed. A write holds a lock on its folder and removes what killed writes of the
// same file left in its slots, never a running write's; a folder is removed only while this
// write holds it and its name is checked to be it.
// The new file is to its readers what the old one is just before the rename (group, mode,
// access ACL, security labels, other attributes), less what a write of the old file takes away
// (set-ID bits as the kernel clears them, file capabilities, content hashes); a new file gets
// what a plain open gives it; an old file renamed away meanwhile has nothing to give. A link is
// followed only as the kernel's own open follows it. Where no new file can stand in for the
// old one (another owner, a group the process cannot give, a folder that takes no new entry or
// lets none go, a kernel file system, a descriptor's name, no regular file, a link the kernel
// refuses), `write` writes in place, as it would without this; a new file it makes there is
// made first and held, and only that file is removed when `write` fails. Where the new file is
// finished but cannot take the name (a mount point, a label or ACL it cannot be given, another
// owner's since the look), its bytes are copied into the target, one copy at a time by a turn
// only these writes take (never a lock on the file). When `write` raises, its file is removed
// and the error goes on, an OSError naming `path` where it named a stand-in; when it wrote
// nothing, nothing changes; when it wrote another name than the one it was handed,
// FileNotFoundError, and nothing changes. No room for the folder (ENOSPC, EDQUOT) or no
// descriptor to hold it (EMFILE) stops the write naming `path`. A `path` that is no
// file-system path (an open file object) is handed to `write` alone.
void write_replacing(py::handle path, const std::function<void(py::handle file)>& write);

}  // namespace kit
