// The parts of the writer of files.h, one concern a file: where a path is written
// (files_place.cpp), the hidden folders with their slots and locks (files_slots.cpp), what a new
// file takes from the one it replaces (files_attributes.cpp); files.cpp runs the steps.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace kit::files {
namespace py = pybind11;

// ---- errors ---------------------------------------------------------------------------

// Calls fn(), swallowing a Python error: for clean-up after a failure, whose own error is the
// one to report, and for what only makes a write better where it works.
template <class F>
void quietly(F fn) {
    try {
        fn();
    } catch (py::error_already_set&) {
    }
}

// Calls fn(), swallowing an error but not an interrupt or an exit: for what may take a while
// (a folder to remove), where a Ctrl-C must still stop the program.
template <class F>
void quietly_unless_stopped(F fn) {
    try {
        fn();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// An OSError's errno, or 0 for any other error.
long error_number(py::error_already_set& e);
bool one_of(long code, std::initializer_list<long> codes);
// Raises `type`(code, its message, filename), as the os module raises it.
[[noreturn]] void raise_os_error(PyObject* type, int code, py::handle filename);
// os.<name>, or 0 where the platform has no such flag.
int flag(py::handle os, const char* name);

// ---- where a path is written ------------------------------------------------------------

enum class Way {
    alone,     // no file-system path (an open file object): handed to the writer as it is
    in_place,  // the writer writes the path itself, as without write_replacing
    replace,   // a new file beside the target, renamed over it
};

// What one look at a path found: how it is written and, to replace it, the file replaced.
struct Place {
    Way way = Way::in_place;
    py::object name;       // the path as text
    py::object target;     // the file replaced: the path, or the file a link of it leads to
    bool existed = false;  // whether the target exists (its status in `old`)
    struct stat old {};
    // What a failed write in place removes: the file it made where none was (a new file, or
    // what a dangling link names); None where a file was there.
    py::object made = py::none();
};

// Looks at `path` as the kernel's own open of it would reach it: the link rules of the
// kernel, the type, owner and group of what it reaches, the folder's flags.
Place place_of(py::handle os, py::handle path);

// `write` at `path` itself, as without write_replacing: where `made` names a file that did not
// exist, it is removed again when `write` raises, so that no partial file stays.
void in_place(py::handle os, py::handle path, py::handle made, const std::function<void(py::handle)>& write);

// Writes the finished new file (open at `source`) into `target`, for a target that cannot be
// replaced, room for it taken first; on failure the room taken is given back.
void copy_in_place(py::handle os, py::handle source, py::handle target);

// ---- hidden folders -------------------------------------------------------------------

// Hidden folders a file can have at once, one for each write of it still running.
constexpr int kSlots = 8;

// The start of the names of `target_base`'s hidden folders: ".<name cut to 40 characters>.<hash>."
// (full) and ".<hash>." (brief, for a path too long for the first).
struct Forms {
    py::object full, brief;
};
Forms forms_of(py::handle os, py::handle target_base);

// The path of a hidden folder: `form` (the start of its name) and `part` (its slot), in `folder`.
py::object hidden_path(py::handle os, py::handle folder, py::handle form, const std::string& part);

// This write's hidden folder while it is held: made by take(), removed with what it holds by
// remove() (an interrupt goes on; whatever else fails leaves it to a later write's clean-up).
struct Scratch {
    py::object os, fcntl, folder, form, other_form;
    py::object path, lock = py::none(), trying;

    // Takes the first slot of `form` that no running write holds, removing on the way what
    // killed writes left in every slot of both forms; waits while running writes hold them all.
    void take();
    // Removes the folder, `file` (the new file in it, where one was made) by name where rmtree
    // cannot run, then lets its lock go.
    void remove(py::handle file);
};

// ---- what the new file takes from the old one -------------------------------------------

// Gives the new file `file` what the old file (status `old`, at `target`) is to its readers
// beyond its bytes: its group, its mode and its extended attributes, the access list and the
// security labels included. False where it cannot be made the same to its readers: the new
// file must not take the name then.
bool give_attributes(py::handle os, const struct stat& old, py::handle target, py::handle file);

// A descriptor of the new file, read and write where `writable`; a bit of the owner's that
// its mode lacks is lent for the open alone.
py::object open_new_file(py::handle os, py::handle file, bool writable);

// Takes from the new file what a write of the old one takes away (the set-user-ID and
// set-group-ID bits, as the kernel decides for this process), where the old mode had them.
void take_what_a_write_takes(py::handle os, py::handle fd, py::handle file, const struct stat& old);

}  // namespace kit::files
