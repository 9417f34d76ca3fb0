// Writing a file so that whatever stops the write leaves the file that was there or the whole
// new one.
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
// README's "The files the modules write" says what users rely on). The resolve holds the
// target's folder; the new file is written in a temporary folder there, flushed, given what the
// old file is to its readers and renamed over the target: only then does the call succeed, and
// a write that leaves no new file raises FileNotFoundError. Where no new file can stand in for
// the old one, `write` writes in place, as without this; where the finished file cannot take the
// name, its bytes are copied into the file the resolve found. Errors name `path` wherever they
// named a path handed to `write`. A `path` that is no
// file-system path (an open file object) is handed to `write` alone.
void write_replacing(py::handle path, const std::function<void(py::handle file)>& write,
                     Handed handed = Handed::path);

}  // namespace kit
