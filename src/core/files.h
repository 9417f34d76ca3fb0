// Writing a file so that whatever stops the write leaves the file that was there or the whole
// new one.
//
// Words the writer's code uses:
// - the look: the one resolution of the caller's path, as a plain open resolves it; it opens the
//   folder the file lies in (for a link, the folder of the file the link leads to) and holds it.
// - held: open from the look to the end of the write; every later step is taken relative to a
//   held descriptor, never by a name resolved again.
// - hidden folder: ".<name, cut to 40 characters>.<hash>.<slot>.tmp" beside the target, this
//   write's alone while it holds it open and locked; the new file is written there.
// - slot: one of the eight numbered hidden folders a file can have at once; a turn: the one
//   hidden folder ("...copy.tmp") that copies into one file take one at a time.
// - stand-in: a path that stands in for the caller's file during the write (the new file, its
//   hidden folder, a path through /proc/self/fd); an error names the caller's file instead.
// - lent bits: the owner's read, write or search bits a umask took, given back to this write's
//   own file or folder so that the write can open it.
// - drop folder: a folder this process may write and search but not read.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace kit {
namespace py = pybind11;

// What the user's write is handed: a path of the new file, or the new file open to read and
// write in binary (for writers that resolve a path again, such as image libraries).
enum class Handed { path, file };

// Runs `write`, which writes the new file it is handed, so that whatever stops it (an error, a
// kill, a power loss) leaves the file at `path` either as it was or the whole new file (the
// README's "The files the modules write" says what users rely on). The look holds the target's
// folder; the new file is written in a hidden folder there, handed through that folder's own
// descriptor, flushed, given what the old file is to its readers and renamed over the target:
// only then does the call succeed, and a write that leaves no new file raises
// FileNotFoundError. Where no new file can stand in for the old one, `write` writes in place,
// as without this; where the finished file cannot take the name, its bytes are copied into the
// file checked. Errors name `path` wherever they named a stand-in. A `path` that is no
// file-system path (an open file object) is handed to `write` alone.
void write_replacing(py::handle path, const std::function<void(py::handle file)>& write,
                     Handed handed = Handed::path);

}  // namespace kit
