// The parts of the writer of files.h (its glossary gives the words used here), one concern a
// file: where a path is written and the writes in place (files_place.cpp), the hidden folders
// (files_slots.cpp), what a new file takes from the one it replaces (files_attributes.cpp);
// files.cpp holds the system-call layer and runs the steps.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kit::files {
namespace py = pybind11;

// ---- errors and system calls ------------------------------------------------------------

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
// Raises the OSError of `code` (its subclass, as the os module raises it) naming `filename`.
[[noreturn]] void fail(int code, py::handle filename);
// os.<name>, or 0 where the platform has no such flag.
int flag(py::handle os, const char* name);

// Runs a system call as the os module runs one: outside the interpreter lock where this thread
// holds it (a look-up on a slow or network file system must not stop the program's other
// threads), again after EINTR, with its errno kept for the caller.
template <class F>
auto call(F fn) -> decltype(fn()) {
    decltype(fn()) result;
    int code;
    // (Not at the interpreter's exit, where the kept folders' descriptors close.)
    const bool holds_lock = Py_IsInitialized() && !_Py_IsFinalizing() && PyGILState_Check();
    PyThreadState* state = holds_lock ? PyEval_SaveThread() : nullptr;
    do result = fn();
    while (result < 0 && errno == EINTR);
    code = errno;
    if (state) PyEval_RestoreThread(state);
    errno = code;
    return result;
}

// Calls fn(), a call of the os module, again where it was interrupted (EINTR): the os module
// makes some calls (mkdir, rename, rmdir, fsync, the attribute calls) only once. A signal's own
// handler has run by then, so a Ctrl-C still stops the write.
template <class F>
py::object again(F fn) {
    for (;;) {
        try {
            return fn();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_InterruptedError)) throw;
        }
    }
}

inline int stat_of(int fd, struct stat& status) {
    return call([&] { return ::fstat(fd, &status); });
}

// A descriptor the write opened, closed once it goes out of scope, on an error's way out too.
// While it is open a child forked by another thread gets /dev/null in its place, so that no
// child holds a hidden folder's lock or keeps a file of the write open.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd);
    explicit Descriptor(py::handle fd) : Descriptor(fd.cast<int>()) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(), fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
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
// "/proc/self/fd/N" where that reaches the file open at `fd` (the process file system is
// mounted); empty where not.
std::string proc_entry(int fd);

// Entry names as os calls take them (text), from the bytes of the file system.
py::object text(py::handle os, const std::string& bytes);

// A folder held open from the look to the end of the write.
struct Folder {
    Descriptor fd;
    bool readable = false;  // opened to read (a drop folder is held by its path alone)
    std::string absolute;   // its absolute path as the look found it; empty where unknown

    explicit operator bool() const { return bool(fd); }
    // How a path-taking call reaches the folder: its entry under /proc/self/fd, else its
    // absolute path; empty where neither is to be had.
    std::string where() const;
};

// Opens `name` (a folder, resolved as an open resolves it) relative to the folder open at `at`
// to be held; `absolute` names it where /proc is not mounted. Unset, with errno, where it fails.
Folder hold_folder(int at, const std::string& name, const std::string& absolute);

// Lends the owner's `bits` to the file or folder of this user's open at `fd` (by the descriptor,
// or through its /proc entry for a descriptor of the path alone): the mode it had, or -1 where
// it had them all or they cannot be lent.
long lend(int fd, mode_t bits);
// Opens `name` of the folder open at `at` with `flags`; where the umask took the owner's `bits`
// from the file or folder of this user's, they are lent (through a descriptor of the entry
// itself, never a name followed again) and given back unless `keep`. Unset, with errno, where
// it cannot be opened.
Descriptor open_lent(int at, const std::string& name, int flags, mode_t bits, bool keep);

// ---- where a path is written ------------------------------------------------------------

enum class Way {
    alone,     // no file-system path (an open file object): handed to the writer as it is
    in_place,  // the writer writes the path itself, as without write_replacing
    replace,   // a new file in a hidden folder beside the target, renamed over it
};

// What one look at a path found: how it is written and, to replace it, the file replaced.
struct Place {
    Way way = Way::in_place;
    py::object given;      // the caller's path as text: what a write in place without a folder opens
    Folder folder;         // the folder of the target (a link's target's folder), held
    std::string target;    // the target's name in `folder`; empty where the look holds no folder
    std::string asked;     // the name the caller asked for in its own folder (a link's own)
    bool existed = false;  // whether the target exists (its status in `old`)
    struct stat old {};
    bool make = false;     // a write in place makes the target: made first, so that only it is removed

    // The name a write in place is handed: the target through the held folder where there is one.
    py::object handed(py::handle os) const;
};

// Looks at what the kernel's own open of `path` reaches (its link rules, the type, owner and
// group of what it reaches, whether this process may write it, the folder's flags and file
// system) and holds the folder of what it reaches.
Place place_of(py::handle os, py::handle path);

// `write` of the place itself, as without write_replacing. Where it makes the target
// (`place.make`), the file is made first and held, so that the write's failure, or a write that
// wrote nothing, removes that file and no other.
void in_place(py::handle os, const Place& place, const std::function<void(py::handle)>& write);

// Writes the finished new file (open at `source`) into `target` of `folder`, the file of status
// `checked` and no other, room for it taken first; on failure the room taken is given back.
// FileNotFoundError where the target is gone.
void copy_in_place(py::handle os, int source, const Folder& folder, const std::string& target,
                   const struct stat& checked);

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

// The start of the names of `target_base`'s hidden folders: ".<name cut to 40 characters>.<hash>.".
std::string form_of(py::handle os, const std::string& target_base);
std::string slot_name(const std::string& form, const std::string& part);
// A part of a name no other write takes (8 hex digits).
std::string random_part(py::handle os);

// This write's hidden folder in the held `folder` while it is held: made by take(), removed with
// what it holds by remove() or, on any way out without it (an interrupt, an error), when it goes
// out of scope. What fails to go is left to a later write's clean-up.
struct Scratch {
    py::object os, fcntl;
    const Folder* folder = nullptr;
    std::string form;
    std::string name;    // the folder's name, once taken
    std::string trying;  // the name tried last
    Descriptor held;     // the folder, open (and locked where the file system takes locks)
    // The group the folder lost to the chmod that gave the owner its bits back (a set-group-ID
    // folder of a group this process is not of): -1 where it lost none.
    long long lost_group = -1;

    Scratch(py::handle os, const Folder& folder, std::string form);
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();

    // Takes a slot of `form` that no running write holds (part empty), or the one folder `part`
    // of the file (a turn: false where there are no turns to be had), removing on the way what
    // killed writes left; waits while running writes hold them all.
    bool take(const std::string& part = std::string());
    // Removes the folder and what it holds, then lets it go. An interrupt goes on.
    void remove();
};

// ---- what the new file takes from the old one -------------------------------------------

// What the old file is to its readers beyond its bytes, read from a descriptor of the file at
// the target's name just before the new file takes it.
struct OldFile {
    struct stat status {};
    std::vector<py::object> names;                           // its extended attributes
    std::vector<std::pair<py::object, py::object>> attributes;  // those a new file takes, read
    bool complete = true;  // false where what decides its readers could not be read
};
// Reads it: false where it is gone (renamed away meanwhile) or no longer a regular file. No
// descriptor to be had stops the write naming `caller`.
bool read_old_file(py::handle os, const Folder& folder, const std::string& target, OldFile& old, py::handle caller);

// Gives the new file (open at `file`) its group, its mode and its extended attributes, the
// access list and the security labels included, from the old file as read: false where it
// cannot be made the same to the old file's readers (its bytes then go into the old file).
bool give_attributes(py::handle os, const OldFile& old, int file);

// Takes from the new file what a write of the old one takes away (the set-user-ID and
// set-group-ID bits, as the kernel decides for this process), where the old mode had them.
void take_what_a_write_takes(int fd, const struct stat& old);

}  // namespace kit::files
