// The parts of the writer of files.h, one concern a file: where a path is written
// (files_place.cpp), the hidden folders with their slots and locks (files_slots.cpp), what a new
// file takes from the one it replaces (files_attributes.cpp); files.cpp runs the steps.
//
// Every step after the look is taken relative to a folder the look opened and holds to the end,
// as a plain write takes its steps on what its open reached: a rename of that folder, a link
// swapped in on the way to it or another thread's chdir moves none of them.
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

bool same_file(const struct stat& a, const struct stat& b);
// Whether `name` in the folder open at `folder` is the file open at `fd` (a link not followed).
bool is_entry(int folder, const std::string& name, int fd);

// A folder held open from the look to the end of the write.
struct Folder {
    Descriptor fd;
    bool readable = false;  // opened to read (a drop folder is held by its path alone)
    // How a call that takes a path reaches it: its entry under /proc/self/fd where the process
    // file system is mounted, else its absolute path as the look found it.
    std::string name;

    explicit operator bool() const { return bool(fd); }
    // `entry` of the folder as a path for such a call, as text.
    py::object path(py::handle os, const std::string& entry) const;
};

// Opens `path` (a folder, resolved as an open resolves it) to be held; `absolute` is its
// absolute path, for where /proc/self/fd is not to be had. Unset, with errno, where it fails.
Folder hold_folder(const std::string& path, const std::string& absolute);
// Opens `name` of the held `parent` (a folder) to be held, resolved as an open resolves it.
Folder hold_folder_in(const Folder& parent, const std::string& name);

// Entry names as os calls take them (text), from the bytes of the file system.
py::object text(py::handle os, const std::string& bytes);

// ---- where a path is written ------------------------------------------------------------

enum class Way {
    alone,     // no file-system path (an open file object): handed to the writer as it is
    in_place,  // the writer writes the path itself, as without write_replacing
    replace,   // a new file beside the target, renamed over it
};

// Where a write in place would make a new file (none stands there): its name in its folder
// (the target's folder, or the folder a dangling link leads to). Empty where a file stands
// there, or where nothing the write makes could be removed again (an append-only folder).
struct NewEntry {
    Folder own;               // the folder a dangling link leads to, held; unset: the target's
    std::string name;
    explicit operator bool() const { return !name.empty(); }
};

// What one look at a path found: how it is written and, to replace it, the file replaced.
struct Place {
    Way way = Way::in_place;
    py::object given;      // the caller's path as text: what a write in place without a folder opens
    Folder folder;         // the folder of the target (a link's target's folder), held
    std::string target;    // the target's name in `folder`
    std::string asked;     // the name the caller asked for in its own folder (a link's own)
    bool through_folder = false;  // a write in place is handed `target` through `folder`
    bool existed = false;  // whether the target exists (its status in `old`)
    struct stat old {};
    NewEntry made;         // what a failed write in place removes, where it makes it

    // The name a write in place is handed: one through the held folder where the look holds one.
    py::object handed(py::handle os) const;
};

// Looks at what the kernel's own open of `path` reaches (the link rules of the kernel, the type,
// owner and group of what it reaches and whether this process may write it, the folder's flags
// and file system) and holds the folder of what it reaches.
Place place_of(py::handle os, py::handle path);

// `write` of the place itself, as without write_replacing, handed the place's name through its
// held folder. Where the write makes a new file (`place.made`), the file is made first and held,
// so that the write's failure, or a write that wrote nothing, removes that file and no other.
void in_place(py::handle os, const Place& place, const std::function<void(py::handle)>& write);

// Writes the finished new file (open at `source`) into `target` of `folder`, for a target that
// cannot be replaced, room for it taken first; on failure the room taken is given back.
void copy_in_place(py::handle os, int source, const Folder& folder, const std::string& target);

// Whether the writes into the folder open at `folder` are made in place since a hidden folder
// there could not be removed (an append-only folder its file system did not report), and the
// record of one.
bool keeps_its_entries(int folder);
void remember_kept_entries(int folder);

// Whether the process may give a file of its own the group `gid`.
bool may_give_group(gid_t gid);
// Whether a new file of this process can be what the file of status `old` is: of its owner and
// of a group it may give.
bool may_stand_in(const struct stat& old);

// ---- hidden folders -------------------------------------------------------------------

// Hidden folders a file can have at once, one for each write of it still running.
constexpr int kSlots = 8;

// The start of the names of `target_base`'s hidden folders: ".<name cut to 40 characters>.<hash>."
// (full) and ".<hash>." (brief, for a path too long for the first).
struct Forms {
    std::string full, brief;
};
Forms forms_of(py::handle os, const std::string& target_base);

// This write's hidden folder in the held `folder` while it is held: made by take(), removed with
// what it holds by remove() or, on any way out without it (an interrupt, an error), when it goes
// out of scope. What fails to go is left to a later write's clean-up.
struct Scratch {
    py::object os, fcntl;
    const Folder* folder = nullptr;
    std::string form, other_form, part;
    std::string name;    // the folder's name, once taken
    std::string trying;  // the name tried last
    Descriptor held;     // the folder, open (and locked where the file system takes locks)
    // The group the folder lost to a chmod that had to give the owner its bits back (a
    // set-group-ID folder of a group this process is not of): -1 where it lost none.
    long long lost_group = -1;

    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();

    // Takes the first slot of `form` that no running write holds, removing on the way what
    // killed writes left in every slot of both forms; waits while running writes hold them all.
    void take();
    // Takes the one folder of the name `form` + `part` (a turn that writes of the file take
    // one at a time), removing what a killed write left; waits while a running write holds it.
    void take_turn();
    // Removes the folder and what it holds, then lets it go. An interrupt goes on.
    void remove();
    // A path to `entry` of the held folder, for the user's write.
    py::object path(const std::string& entry) const;
};

// ---- what the new file takes from the old one -------------------------------------------

// Whether the new file was given what the old one is to its readers.
enum class Given {
    given,    // the same to its readers: it takes the name
    refused,  // it cannot be made the same: its bytes go into the old file instead
    gone,     // the old file is gone (renamed away meanwhile): nothing to give, it takes the name
};

// Gives the new file (open at `file`) what the old file (`target` of `folder`, status `old` as
// it is now) is to its readers beyond its bytes: its group, its mode and its extended
// attributes, the access list and the security labels included.
Given give_attributes(py::handle os, const struct stat& old, const Folder& folder, const std::string& target, int file);

// A descriptor of the new file `name` of the folder open at `folder`, to read and write; a bit
// of the owner's that its mode lacks is lent for the open alone.
Descriptor open_new_file(py::handle os, int folder, const std::string& name);

// Takes from the new file what a write of the old one takes away (the set-user-ID and
// set-group-ID bits, as the kernel decides for this process), where the old mode had them.
void take_what_a_write_takes(py::handle os, int fd, const struct stat& old);

}  // namespace kit::files
