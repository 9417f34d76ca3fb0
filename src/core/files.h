// Writing a file so that a failed write leaves the file that was there.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace kit {
namespace py = pybind11;

// Runs `write`, which writes the file at `path` (the writer opens `path` itself, so a writer
// that picks its format, compression or member names by the name behaves as before), and
// keeps the file that was there when `write` fails: the old file is moved aside to a hidden
// name beside it first, put back over whatever `write` left when it raises, and removed once
// it returns (the new file then takes the old one's permission bits). A file that did not
// exist is removed again when `write` raises, so no partial file stays. `write`'s errors go on
// unchanged. A link is followed: the file it names is the one kept. Where the old file cannot
// be moved aside (a folder that takes no new entry) or a new file would not be the same to
// its readers (a file with hard links, another owner or group, or one not writable), `write`
// runs in place, as it would without this; a `path` that is no file-system path (an open file
// object) is handed to `write` alone.
void write_keeping_old(py::handle path, const std::function<void()>& write);

}  // namespace kit
