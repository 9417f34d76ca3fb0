// The writer's parts: the system-call layer, descriptors and errors (files.cpp, which also runs
// the steps), the resolve, the writes in place and the copy (files_place.cpp), the temporary
// folders (files_slots.cpp), and what a new file takes from the old one (files_attributes.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kit::files {
namespace py = pybind11;

bool one_of(long code, std::initializer_list<long> codes);
// Whether `code` says the process lacks what it needs (descriptors, memory): such an error
// stops the write, where in place a write failing the same way would cut the old file short.
inline bool for_want(long code) { return code == EMFILE || code == ENFILE || code == ENOMEM; }
// A name of the file system's bytes as os calls take it (text).
py::object text(py::handle os, const std::string& bytes);
// Raises the OSError of `code` (its subclass, as the os module raises it) naming `filename`.
[[noreturn]] void fail(int code, py::handle filename);

// ---- system calls -----------------------------------------------------------------------

namespace detail {
// The tests' fault seam (sys._wendrel_writer_seam): false, with errno set, where it fails the call.
bool seam(const char* what, const char* name);
// Set while this thread has let the interpreter lock go in an Unlocked below, and on a thread of
// the writer's own that never had it: once a subinterpreter has existed, PyGILState_Check
// answers 1 on every thread, so it alone cannot tell.
inline thread_local bool lock_let_go = false;
// Whether this thread holds the interpreter lock.
inline bool holds_lock() { return !lock_let_go && PyGILState_Check(); }
// The interpreter lock let go for a call, where this thread holds it (never twice).
struct Unlocked {
    PyThreadState* state = nullptr;
    Unlocked() {
        if (holds_lock()) state = PyEval_SaveThread(), lock_let_go = true;
    }
    ~Unlocked() {
        if (state) lock_let_go = false, PyEval_RestoreThread(state);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
};
}  // namespace detail

// Runs a system call as the os module runs one: outside the interpreter lock, so that a slow or
// network file system stops no other thread; after EINTR the signal handlers run and an exception
// of theirs ends the write (it is raised here), else the call is made again, at most 100 times.
// Returns the call's result with its errno; `what` names it for the tests' seam.
template <class F>
auto call(F fn, const char* what = nullptr, const char* name = nullptr) -> decltype(fn()) {
    const bool holds = detail::holds_lock();
    for (int tries = 1;; ++tries) {
        decltype(fn()) result = -1;
        int code = 0;
        if (what && holds && !detail::seam(what, name)) {
            code = errno;
        } else {
            detail::Unlocked unlocked;
            result = fn();
            code = result < 0 ? errno : 0;
        }
        if (!(result < 0 && code == EINTR) || tries == 100) {
            errno = code;
            return result;
        }
        if (holds && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// What a try at a folder's lock found: taken; held by a running write (EWOULDBLOCK); stale, the
// name no longer leading to the folder open; none, the file system taking no locks (ENOLCK,
// EOPNOTSUPP, ENOSYS, EINVAL); or refused by another error, `code`.
struct Locked {
    enum Kind { taken, held, stale, none, refused };
    Kind kind = refused;
    int code = 0;
};

// A descriptor the write opened, closed once it goes out of scope. A child forked by another
// thread while it is open gets /dev/null in its place; one forked while it was being opened
// may keep it (`overtaken`), so such a descriptor is opened again before it is locked.
class Descriptor {
public:
    Descriptor() = default;
    Descriptor(Descriptor&& other) noexcept { take(other); }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(), take(other);
        return *this;
    }
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Whether a fork may have copied it before it was enrolled: a child may share it.
    bool overtaken() const { return overtaken_; }
    // flock(LOCK_EX | LOCK_NB) on the folder `name` of `at` that it is open to (with `flags`).
    // Where a fork overtook its open it is opened again, at most twice and without a pause, and
    // checked to be the same folder; the lock is then taken on the last, so that forks never
    // fail or stall a write: a child that shares that one shares a lock that the write's own
    // LOCK_UN, before the close, gives up. A child keeps it only where the write is killed first.
    Locked lock(int at, const std::string& name, int flags);
    void reset();

private:
    template <class Open>
    static Descriptor opened(Open open);
    friend Descriptor open_at(int, const std::string&, int, mode_t);
    friend Descriptor duplicate(int);
    void take(Descriptor& other) {
        fd_ = std::exchange(other.fd_, -1);
        place_ = std::exchange(other.place_, nullptr);
        overtaken_ = std::exchange(other.overtaken_, false);
        locked_ = std::exchange(other.locked_, false);
    }
    int fd_ = -1;
    std::atomic<int>* place_ = nullptr;  // its place in the table a forked child clears
    bool overtaken_ = false, locked_ = false;
};

// openat(at, name, flags | O_CLOEXEC, mode): unset, with errno, where it fails.
Descriptor open_at(int at, const std::string& name, int flags, mode_t mode = 0);
Descriptor duplicate(int fd);

int stat_of(int fd, struct stat& status);
bool same_file(const struct stat& a, const struct stat& b);
// Whether `name` in the folder open at `folder` is the file open at `fd` (a link not followed).
bool is_entry(int folder, const std::string& name, int fd);
// "/proc/self/fd/N" where that reaches the file open at `fd`; empty without /proc.
std::string proc_entry(int fd);
// The names a folder open at `fd` holds ("." and ".." left out); false where it cannot be read.
bool entries(int fd, std::vector<std::string>& names);

// Opens `name` of the folder open at `at` (a link not followed); where the umask took the owner's
// `bits` from that file or folder of this user's, they are lent for the open, and given back
// unless `keep`.
Descriptor open_lent(int at, const std::string& name, int flags, mode_t bits, bool keep);

// A folder held from the resolve to the end of the write.
struct Folder {
    Descriptor fd;
    bool readable = false;  // opened to read (a folder that may be searched but not read is held by its path)
    std::string text;       // how the caller's process names it (relative where the caller's name was)

    explicit operator bool() const { return bool(fd); }
};
Folder hold_folder(int at, const std::string& name, std::string text);
// `path` without "." or empty parts.
std::string clean_path(const std::string& path);

// ---- the resolve, writes in place, the copy ------------------------------------------------

enum class Way {
    alone,     // no file-system path (an open file object): handed to the writer as it is
    in_place,  // the writer writes the path itself, as without write_replacing
    replace,   // a new file in a temporary folder beside the target, renamed over it
};

struct Place {
    Way way = Way::in_place;
    py::object given;      // the caller's path as text
    py::object caller;     // the caller's path as given (bytes for bytes)
    Folder folder;         // the target's folder (a link's target's), held
    std::string target;    // the target's name in `folder`; empty where no folder is held
    std::string asked;     // the name the caller asked for (a link's own)
    bool existed = false;  // whether the target exists, of status `old`
    struct stat old {};
    Descriptor file;       // the target the resolve found, by its path alone (O_PATH)
    bool make = false;     // a write in place makes the target: made first, so that only it is removed

    // The path a write in place is handed: the target through the held folder where there is one.
    py::object handed(py::handle os) const;
};

// Resolves `path` as the kernel's open does and holds the folder of what it reaches.
Place place_of(py::handle os, py::handle path);

// `write` of the place itself. Where it makes the target, the file is made first and held, so
// that a failed write, or one that wrote nothing, removes that file and no other; `handing` is
// told the path of it the write is handed, where that is a path of its own.
void in_place(py::handle os, const Place& place, const std::function<void(py::handle)>& write,
              const std::function<void(const std::string&)>& handing);

// Copies the finished new file (open at `source`) into the place's target, the file the resolve
// found and no other: 0, or the errno that stopped it (the old file unchanged where it could be).
int copy_in_place(int source, const Place& place);

bool may_give_group(gid_t gid);
// Whether a new file of this process can be what the file of status `old` is.
bool may_stand_in(const struct stat& old);

// ---- temporary folders ----------------------------------------------------------------

// Temporary folders a file can have at once, one for each write of it still running.
constexpr int kSlots = 8;

// ".<name cut to 40 characters>.<hash>.": the start of the names of `target`'s temporary folders.
std::string form_of(py::handle os, const std::string& target);
std::string random_part();
// mkdirat(at, name, 0700), by a thread of its own umask where the process umask takes the owner's
// bits: 0, or the errno.
int make_folder(int at, const std::string& name);

// This write's temporary folder in the held folder: made and locked by take(), removed by
// remove(). The lock tells a running write's folder from one a killed write left, which a later
// write removes.
struct Scratch {
    const Folder* folder;
    std::string form;
    std::string name;  // once taken
    Descriptor held;   // open and locked
    std::string inner; // without /proc: the folder of random name inside it that the write is handed

    Scratch(const Folder& folder, std::string form) : folder(&folder), form(std::move(form)) {}
    // Takes the first free slot, removing on the way what killed writes left, or (`part` set) the
    // one folder of that name, waiting while running writes hold them: 0, or the errno.
    int take(const std::string& part = std::string());
    // Removes it and lets it go; what will not go is left to a later write: 0, or the errno of
    // the last removal that failed.
    int remove();
};

// ---- what the new file takes from the old one -----------------------------------------

struct OldFile {
    struct stat status {};
    std::vector<std::string> names;                           // its extended attributes
    std::vector<std::pair<std::string, std::string>> values;  // those a new file takes, read
    bool complete = true;  // false where what decides its readers could not be read
};
// Reads the file the resolve found as it is now: false where it has no name any more.
bool read_old_file(const Place& place, OldFile& old, py::handle caller);
// Gives the new file (open at `fd`) the old file's group, mode and attributes: false where it
// cannot be made the same to the old file's readers.
bool give_attributes(const OldFile& old, int fd, const struct stat& now, py::handle caller);
// Takes from the new file what a write of the old one takes (its set-user-ID and set-group-ID bits).
void take_what_a_write_takes(int fd, const struct stat& old);

}  // namespace kit::files
