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

// Calls fn(), swallowing an error but not an interrupt or an exit (a Ctrl-C must still stop the
// program): for clean-up after a failure, whose own error is the one to report, and for what
// only makes a write better where it works.
template <class F>
void quietly(F fn) {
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

// A descriptor the write opened, closed once it goes out of scope, on an error's way out too.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    explicit Descriptor(py::handle fd) : fd_(fd.cast<int>()) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    py::int_ number() const { return py::int_(fd_); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// ---- where a path is written ------------------------------------------------------------

enum class Way {
    alone,     // no file-system path (an open file object): handed to the writer as it is
    in_place,  // the writer writes the path itself, as without write_replacing
    replace,   // a new file beside the target, renamed over it
};

// Where a write in place would make a new file (none stands there): the folder it is made in
// (a link's folder resolved as the kernel resolves it) and its name there. Empty where a file
// stands there, or where nothing the write makes could be removed again (an append-only folder).
struct NewEntry {
    std::string folder, name;
    explicit operator bool() const { return !name.empty(); }
};

// What one look at a path found: how it is written and, to replace it, the file replaced.
struct Place {
    Way way = Way::in_place;
    // The path every step uses, fixed before anything looks at it: as text, absolute (another
    // thread's chdir moves nothing), but for one whose absolute form no system call takes.
    py::object name;
    py::object target;     // the file replaced: the path, or the file a link of it leads to
    bool existed = false;  // whether the target exists (its status in `old`)
    struct stat old {};
    NewEntry made;         // what a failed write in place removes, where it made it
};

// Fixes `path` (its text as a write opens it) and looks at what the kernel's own open of it
// reaches: the link rules of the kernel, the type, owner and group of what it reaches and
// whether this process may write it, the folder's flags and file system.
Place place_of(py::handle os, py::handle path);

// `write` at `place.name` itself, as without write_replacing. Where the write makes a new file
// (`place.made`), the file is made first, so that the write's failure, or a write that wrote
// nothing, removes that file and no other: the same inode, in the folder it was made in, even
// where links or another program's save changed what the name leads to since.
void in_place(const Place& place, const std::function<void(py::handle)>& write);

// Writes the finished new file (open at `source`) into `target`, for a target that cannot be
// replaced, room for it taken first; on failure the room taken is given back. One copy into a
// file at a time (a lock on the target's own descriptor), so that the last is left whole.
void copy_in_place(py::handle os, int source, py::handle target);

// Whether the writes into `folder` are to be made in place since a hidden folder there could
// not be removed (an append-only folder its file system did not report), and the record of one.
bool keeps_its_entries(const std::string& folder);
void remember_kept_entries(const std::string& folder);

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
// remove() or, on any way out without it (an interrupt, an error), when it goes out of scope.
// What fails to go is left to a later write's clean-up.
struct Scratch {
    py::object os, fcntl, folder, form, other_form;
    py::object path, trying;
    Descriptor lock;

    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();

    // Takes the first slot of `form` that no running write holds, removing on the way what
    // killed writes left in every slot of both forms; waits while running writes hold them all.
    void take();
    // Removes the folder, `file` (the new file in it, where one was made) by name where rmtree
    // cannot run, then lets its lock go. An interrupt goes on.
    void remove(py::handle file = py::handle());
};

// ---- what the new file takes from the old one -------------------------------------------

// Whether the new file was given what the old one is to its readers.
enum class Given {
    given,    // the same to its readers: it takes the name
    refused,  // it cannot be made the same: its bytes go into the old file instead
    gone,     // the old file is gone (renamed away meanwhile): nothing to give, it takes the name
};

// Gives the new file `file` what the old file (status `old`, at `target`) is to its readers
// beyond its bytes: its group, its mode and its extended attributes, the access list and the
// security labels included.
Given give_attributes(py::handle os, const struct stat& old, py::handle target, py::handle file);

// A descriptor of the new file, read and write where `writable`; a bit of the owner's that
// its mode lacks is lent for the open alone.
Descriptor open_new_file(py::handle os, py::handle file, bool writable);

// Takes from the new file what a write of the old one takes away (the set-user-ID and
// set-group-ID bits, as the kernel decides for this process), where the old mode had them.
void take_what_a_write_takes(py::handle os, int fd, py::handle file, const struct stat& old);

}  // namespace kit::files
