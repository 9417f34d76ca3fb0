// Writing a file so that whatever stops the write leaves the file that was there or the whole
// new one: the system-call layer, descriptors a forked child never keeps, the errors that name
// the caller's file, and the steps.
#include "files.h"

#include "files_parts.h"
#include "kit.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

namespace kit {

namespace files {

py::object text(py::handle os, const std::string& bytes) { return os.attr("fsdecode")(py::bytes(bytes)); }

bool one_of(long code, std::initializer_list<long> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

void fail(int code, py::handle filename) {
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

bool detail::seam(const char* what, const char* name) {
    PyObject* seam = PySys_GetObject("_wendrel_writer_seam");  // borrowed; nearly always unset
    if (!seam || seam == Py_None) return true;
    try {
        py::reinterpret_borrow<py::object>(seam)(what, name ? py::object(py::str(name)) : py::object(py::none()));
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object code = e.value().attr("errno");
        errno = code.is_none() ? EIO : code.cast<int>();
        return false;
    }
}

// ---- descriptors a forked child must not keep ---------------------------------------------

namespace {

// The descriptors of this process's writes, each stored plus one (zero is a free place, -1 one
// taken for an open under way), in blocks that are added as needed and never freed. A child
// forked meanwhile (a data loader's worker) would otherwise share a temporary folder's lock and
// keep it after the writer dies: the child handler puts /dev/null over each. No fork handler
// waits (os.fork runs them with the interpreter lock held, so a wait there would stop every
// thread, and deadlock a process whose own thread serves the file system): a fork that falls
// between an open and its enrolment is seen by its count, and such a descriptor is opened
// again before anything is locked on it; a lock is given up before its descriptor leaves the
// table. A child keeps at most a descriptor that holds no lock.
struct Places {
    std::atomic<int> place[256] = {};
    std::atomic<Places*> next{nullptr};
};
Places enrolled;
std::atomic<unsigned long> forks_begun{0}, forks_done{0};

void before_fork() { forks_begun.fetch_add(1); }

void after_fork_in_parent() { forks_done.fetch_add(1); }

void after_fork_in_child() {
    forks_done.store(forks_begun.load());
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // async-signal-safe, as after fork
    for (Places* block = &enrolled; block; block = block->next.load(std::memory_order_relaxed)) {
        for (std::atomic<int>& place : block->place) {
            const int fd = place.exchange(0, std::memory_order_relaxed) - 1;
            // The number stays open (a write the child goes on with fails instead of reaching
            // another file) but no longer shares the parent's open file or its lock; the child's
            // table starts empty, so that its own forks never cover a number it reused.
            if (fd >= 0 && (null < 0 || ::dup3(null, fd, O_CLOEXEC) < 0)) ::close(fd);
        }
    }
    if (null >= 0) ::close(null);
}

// 0 once the fork handlers are in place; ENOMEM (the only failure) stops the write that asked,
// and the next one asks again.
int guard_forks() {
    static std::atomic<bool> guarded{false};
    static std::mutex registering;
    if (guarded.load()) return 0;
    const std::lock_guard<std::mutex> hold(registering);
    if (!guarded.load() && ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0)
        guarded.store(true);
    return guarded.load() ? 0 : ENOMEM;
}

// A free place, taken for an open under way; a block more where every place is taken. Null
// where no memory is left for one.
std::atomic<int>* take_place() {
    for (Places* block = &enrolled;;) {
        for (std::atomic<int>& place : block->place) {
            int free = 0;
            if (place.load(std::memory_order_relaxed) == 0 && place.compare_exchange_strong(free, -1)) return &place;
        }
        Places* next = block->next.load();
        if (!next) {
            Places* added = new (std::nothrow) Places;
            if (!added) return nullptr;
            if (block->next.compare_exchange_strong(next, added)) next = added;
            else delete added;  // another thread's block came first
        }
        block = next;
    }
}

}  // namespace

template <class Open>
Descriptor Descriptor::opened(Open open) {
    Descriptor fd;
    if (const int code = guard_forks()) {
        errno = code;
        return fd;
    }
    // Where the table has no place for it, no open is made.
    fd.place_ = take_place();
    if (!fd.place_) {
        errno = ENOMEM;
        return fd;
    }
    // A fork under way now, or begun before the descriptor is enrolled, may have copied it
    // unenrolled.
    const unsigned long done = forks_done.load(), begun = forks_begun.load();
    try {
        fd.fd_ = open();
    } catch (...) {  // a signal handler's exception: no descriptor, and the place free again
        std::exchange(fd.place_, nullptr)->store(0);
        throw;
    }
    const int code = errno;
    fd.place_->store(fd.fd_ >= 0 ? fd.fd_ + 1 : 0);
    if (fd.fd_ < 0) fd.place_ = nullptr;
    fd.overtaken_ = fd.fd_ >= 0 && (done != begun || forks_begun.load() != begun);
    errno = code;
    return fd;
}

Descriptor open_at(int at, const std::string& name, int flags, mode_t mode) {
    return Descriptor::opened(
        [&] { return call([&] { return ::openat(at, name.c_str(), flags | O_CLOEXEC, mode); }, "open", name.c_str()); });
}

Descriptor duplicate(int fd) {
    return Descriptor::opened([&] { return call([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }); });
}

Locked Descriptor::lock(int at, const std::string& name, int flags) {
    for (int again = 0; overtaken_ && again < 2; ++again) {
        Descriptor other = open_at(at, name, flags);
        if (!other) return errno == ENOENT ? Locked{Locked::stale} : Locked{Locked::refused, errno};
        struct stat now, before;
        if (stat_of(other.get(), now) != 0 || stat_of(fd_, before) != 0) return {Locked::refused, errno};
        if (!same_file(now, before)) return {Locked::stale};
        *this = std::move(other);
    }
    if (call([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }, "flock") == 0) {
        locked_ = true;
        return {Locked::taken};
    }
    const int code = errno;
    if (code == EWOULDBLOCK) return {Locked::held};
    if (one_of(code, {ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL})) return {Locked::none, code};
    return {Locked::refused, code};
}

void Descriptor::reset() {
    if (fd_ < 0) return;
    const int fd = std::exchange(fd_, -1);
    detail::Unlocked unlocked;  // a file system's flush
    // Unlocked first: a child forked between the withdrawal and the close keeps no lock.
    if (std::exchange(locked_, false)) (void)call([&] { return ::flock(fd, LOCK_UN); });
    if (place_) std::exchange(place_, nullptr)->store(0);
    overtaken_ = false;
    ::close(fd);  // never again after EINTR: the number may be another's by then
}

// ---- files and folders, by descriptor -----------------------------------------------------

int stat_of(int fd, struct stat& status) {
    return call([&] { return ::fstat(fd, &status); });
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_entry(int folder, const std::string& name, int fd) {
    struct stat entry, open;
    return call([&] { return ::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW); }) == 0 &&
           stat_of(fd, open) == 0 && same_file(entry, open);
}

std::string proc_entry(int fd) {
    // Asked of the process file system alone: no request reaches the file's own file system.
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    struct statfs fs;
    struct stat link;
    const bool reaches = call([&] { return ::statfs("/proc/self/fd", &fs); }) == 0 && fs.f_type == 0x9fa0 &&
                         call([&] { return ::lstat(entry.c_str(), &link); }) == 0 && S_ISLNK(link.st_mode);
    return reaches ? entry : std::string();
}

bool entries(int fd, std::vector<std::string>& names) {
    if (call([&] { return static_cast<int>(::lseek(fd, 0, SEEK_SET)); }) != 0) return false;
    std::vector<char> buffer(1 << 15);
    for (;;) {
        const long got = call([&] { return ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size()); });
        if (got < 0) return false;
        if (got == 0) return true;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name
            unsigned short length;
            std::memcpy(&length, buffer.data() + at + 16, sizeof length);
            const std::string name(buffer.data() + at + 19);
            if (name != "." && name != "..") names.push_back(name);
            at += length;
        }
    }
}

std::string clean_path(const std::string& path) {
    // as a path object writes it (pandas names folders so): no "." parts, no empty ones
    std::string out = !path.empty() && path[0] == '/' ? "/" : "";
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string part = path.substr(at, end - at);
        if (!part.empty() && part != ".") out += (out.empty() || out.back() == '/' ? "" : "/") + part;
        at = end + 1;
    }
    return out;
}

Folder hold_folder(int at, const std::string& name, std::string text) {
    Folder folder;
    folder.fd = open_at(at, name, O_RDONLY | O_DIRECTORY);
    folder.readable = bool(folder.fd);
    // A folder this process may search but not read: held by its path alone.
    if (!folder.fd && errno == EACCES) folder.fd = open_at(at, name, O_PATH | O_DIRECTORY);
    folder.text = clean_path(text);
    return folder;
}

Descriptor open_lent(int at, const std::string& name, int flags, mode_t bits, bool keep) {
    Descriptor fd = open_at(at, name, flags | O_NOFOLLOW);
    if (fd || errno != EACCES) return fd;
    // Lent through a descriptor of the entry itself (a link swapped in is never followed), and
    // opened again only where the name is still that entry.
    const Descriptor entry = open_at(at, name, O_PATH | O_NOFOLLOW);
    struct stat status;
    if (!entry || stat_of(entry.get(), status) != 0 || S_ISLNK(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & bits) == bits) {
        errno = EACCES;
        return fd;
    }
    const mode_t mode = status.st_mode & 07777;
    auto chmod = [&](mode_t to) {
        // fchmodat2 takes the descriptor itself; before it (Linux 6.6), its /proc entry
        if (call([&] { return static_cast<int>(::syscall(452, entry.get(), "", to, AT_EMPTY_PATH)); }, "fchmod") == 0)
            return true;
        const std::string through = errno == ENOSYS ? proc_entry(entry.get()) : std::string();
        return !through.empty() && call([&] { return ::chmod(through.c_str(), to); }, "fchmod") == 0;
    };
    if (!chmod(mode | bits)) {
        errno = EACCES;
        return fd;
    }
    fd = open_at(at, name, flags | O_NOFOLLOW);
    const int code = errno;
    struct stat opened;
    if (fd && (stat_of(fd.get(), opened) != 0 || !same_file(opened, status))) fd.reset();
    if (!keep || !fd) (void)chmod(mode);
    errno = fd ? 0 : code == 0 ? ESTALE : code;
    return fd;
}

namespace {

// ---- errors that name the caller's file -------------------------------------------------

// The paths handed to the user's write, each with what a plain write's error names instead: the
// caller's file or its folder.
class Names {
public:
    Names(py::handle os, py::handle path) : os_(py::reinterpret_borrow<py::object>(os)), file_(os.attr("fspath")(path)) {
        const std::string file = bytes(file_);
        const size_t slash = file.rfind('/');
        folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    }
    // `handed` (and, through /proc, what it resolves to) stands for the caller's file or folder.
    void add(const std::string& handed, bool file) {
        pairs_.push_back({handed, file ? bytes(file_) : folder_});
        // The descriptor's own link is read, never a name below it (a look-up on its file system).
        const std::string proc = "/proc/self/fd/";
        const size_t end = handed.rfind(proc, 0) == 0 ? handed.find('/', proc.size()) : std::string::npos;
        const std::string entry = handed.substr(0, end);
        char resolved[PATH_MAX];
        const ssize_t got = handed.rfind(proc, 0) == 0
                                ? call([&] { return ::readlink(entry.c_str(), resolved, sizeof resolved); })
                                : -1;
        // (as the kernel names it once the folder is removed, too)
        const std::string rest = end == std::string::npos ? "" : handed.substr(end), instead = pairs_.back().second;
        if (got > 0 && static_cast<size_t>(got) < sizeof resolved)
            for (const char* removed : {"", " (deleted)"})
                pairs_.push_back({std::string(resolved, static_cast<size_t>(got)) + removed + rest, instead});
        std::stable_sort(pairs_.begin(), pairs_.end(),
                         [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
    }
    // An error of the user's write names the caller's file wherever it named a handed path: in
    // its own attributes and arguments, and in the errors it was raised from.
    void map(py::error_already_set& e) const { map(e.value(), 0); }

private:
    std::string bytes(py::handle name) const { return os_.attr("fsencode")(name).cast<std::string>(); }

    // `text` with the handed paths named as the caller's (the caller's own object where it is the
    // file); unset where nothing changes.
    py::object mapped(py::handle text, bool whole_name) const {
        if (!py::isinstance<py::str>(text) && !py::isinstance<py::bytes>(text)) return py::object();
        const std::string named = bytes(text), renamed = whole_name ? name(named) : message(named);
        if (renamed == bytes(file_)) return file_;  // in the caller's own type (bytes for bytes)
        if (renamed == named) return py::object();
        return py::isinstance<py::bytes>(text) ? py::object(py::bytes(renamed)) : files::text(os_, renamed);
    }

    // A text, or a list or tuple holding texts at any depth, mapped as a message; unset where
    // nothing changes.
    py::object mapped_value(py::handle value, int depth) const {
        if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) return mapped(value, false);
        const bool tuple = PyTuple_CheckExact(value.ptr());
        if ((!tuple && !PyList_CheckExact(value.ptr())) || depth > 16) return py::object();
        py::list renamed;
        bool changed = false;
        for (py::handle item : value) {
            py::object now = mapped_value(item, depth + 1);
            changed = changed || bool(now);
            renamed.append(now ? now : py::reinterpret_borrow<py::object>(item));
        }
        if (!changed) return py::object();
        return tuple ? py::object(py::tuple(renamed)) : py::object(renamed);
    }

    void map(py::handle value, int depth) const {
        if (!value || value.is_none() || depth > 16) return;
        if (PyObject_IsInstance(value.ptr(), PyExc_OSError) == 1) {
            for (const char* attribute : {"filename", "filename2", "strerror"}) {
                py::object now = mapped(value.attr(attribute), attribute[0] == 'f');
                if (now) value.attr(attribute) = now;
            }
        }
        // Its arguments: a message of its own (pandas names the folder it cannot save into).
        if (py::object args = mapped_value(value.attr("args"), 0)) value.attr("args") = args;
        // Its own attributes: a path it keeps and shows in its text, its notes.
        py::object own = py::getattr(value, "__dict__", py::none());
        if (PyDict_Check(own.ptr()))
            for (py::handle item : py::list(own.attr("items")())) {
                py::object now = mapped_value(item[py::int_(1)], 0);
                if (now) own[item[py::int_(0)]] = now;
            }
        map(value.attr("__cause__"), depth + 1);
        map(value.attr("__context__"), depth + 1);
    }

    // A file name: a handed path itself, or a path below it.
    std::string name(const std::string& named) const {
        for (const auto& [handed, instead] : pairs_)
            if (named == handed) return instead;
            else if (named.rfind(handed + "/", 0) == 0) return instead + named.substr(handed.size());
        return named;
    }
    // A text: each whole path that is a handed one, or below one.
    std::string message(std::string text) const {
        static const std::string before = " '\"(:=\n\t", after = " '\"),:;\n\t";
        for (const auto& [handed, instead] : pairs_) {
            for (size_t at = text.find(handed); at != std::string::npos; at = text.find(handed, at + 1)) {
                const size_t end = at + handed.size();
                if ((at > 0 && before.find(text[at - 1]) == std::string::npos) ||
                    (end < text.size() && text[end] != '/' && after.find(text[end]) == std::string::npos))
                    continue;
                text.replace(at, handed.size(), instead);
                at += instead.size() - 1;
            }
        }
        return text;
    }

    py::object os_, file_;
    std::string folder_;
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// `write` in place, its errors naming the caller's file where they name the path it was handed.
void write_in_place(py::handle os, py::handle path, const Place& place, const std::function<void(py::handle)>& write) {
    Names names(os, path);
    if (place.given) names.add(os.attr("fsencode")(place.given).cast<std::string>(), true);  // a name of bytes as text
    if (place.folder) {
        const std::string entry = proc_entry(place.folder.fd.get());
        if (!entry.empty()) names.add(entry + "/" + place.target, true), names.add(entry, false);
    }
    try {
        in_place(os, place, write, [&](const std::string& handed) { names.add(handed, true); });
    } catch (py::error_already_set& e) {
        names.map(e);
        throw;
    }
}

// The error of a write that left no new file: FileNotFoundError naming the caller's file, with
// what it wrote instead where it wrote another name.
[[noreturn]] void wrote_no_file(py::handle os, py::handle caller, int folder) {
    std::vector<std::string> left;
    if (!entries(folder, left) || left.empty()) fail(ENOENT, caller);
    std::sort(left.begin(), left.end());
    py::list listed;
    for (const std::string& name : left) listed.append(text(os, name));
    py::object error = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
        ENOENT, py::str("the writer wrote {}, not this file").attr("format")(py::str(", ").attr("join")(listed)),
        caller);
    PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
    throw py::error_already_set();
}

// Writes a new file in a temporary folder beside the target and renames it over the target,
// every step relative to the folder the resolve holds.
void replace(py::handle os, py::handle path, const Place& place, const std::function<void(py::handle)>& write,
             Handed handed) {
    const Folder& folder = place.folder;
    const py::object caller = os.attr("fspath")(path);
    // The new file has the name the writer is asked to write (a link's own, not its target's),
    // so that a writer that picks its format by the name picks the same one.
    const std::string& base = place.asked;
    Scratch scratch(folder, form_of(os, place.target));
    int taken;
    try {
        taken = scratch.take();
    } catch (...) {
        scratch.remove();
        throw;
    }
    if (const int code = taken) {
        // A folder that takes no new entry (by permission or by its file system) or no folder at
        // all: in place, where the writer reports what stops it. Anything else (no room, no
        // descriptor) stops the write: in place it would cut the old file and fail the same way.
        if (!one_of(code, {EACCES, EPERM, EROFS, ENOENT, ENOTDIR, ENOSYS, EOPNOTSUPP})) fail(code, caller);
        write_in_place(os, path, place, write);
        return;
    }
    try {
        // Where the user's write is handed: through the temporary folder's descriptor, or where
        // /proc is not mounted by a path unique to this write (a folder of random name inside it),
        // so that a text that leads elsewhere once folders are moved reaches no other write's file.
        std::string inside = base, handed_path, own;
        const std::string entry = proc_entry(scratch.held.get());
        Names names(os, path);
        if (!entry.empty()) {
            handed_path = entry + "/" + base;
            names.add(entry, false);
        } else {
            scratch.inner = random_part();
            if (const int code = make_folder(scratch.held.get(), scratch.inner)) fail(code, caller);
            inside = scratch.inner + "/" + base;
            own = clean_path((folder.text.empty() ? "" : folder.text + "/") + scratch.name + "/" + scratch.inner);
            handed_path = own + "/" + base;
            names.add(own, false);
        }
        names.add(handed_path, true);
        Descriptor fd;
        try {
            if (handed == Handed::file) {
                fd = open_at(scratch.held.get(), inside, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
                if (!fd) fail(errno, caller);
                py::object file = import("io").attr("open")(fd.get(), "w+b", py::arg("closefd") = false);
                try {
                    write(file);
                } catch (...) {
                    // Closed without its buffer's flush, which could fail and take the place of
                    // the write's own error (and never later, into a number reused by then):
                    // the raw file's close, with the descriptor left open, makes no call.
                    try {
                        file.attr("raw").attr("close")();
                    } catch (py::error_already_set&) {  // a buffer the write detached
                    }
                    throw;
                }
                file.attr("close")();
                // An empty file is no file a writer of whole files wrote.
                struct stat written;
                if (stat_of(fd.get(), written) == 0 && written.st_size == 0) fail(ENOENT, caller);
                fd.reset();  // opened again once the old file is read: four descriptors at a time
            } else {
                write(text(os, handed_path));
            }
        } catch (py::error_already_set& e) {
            names.map(e);
            // Without /proc: an error that names no errno (pandas' for a folder that is not
            // there) where the handed path no longer leads to this write's folder is that.
            struct stat there, ours;
            if (!own.empty() && e.matches(PyExc_OSError) && e.value().attr("errno").is_none() &&
                (call([&] { return ::stat(own.c_str(), &there); }) != 0 ||
                 call([&] { return ::fstatat(scratch.held.get(), scratch.inner.c_str(), &ours, AT_SYMLINK_NOFOLLOW); }) !=
                     0 ||
                 !same_file(there, ours)))
                e.value().attr("errno") = ENOENT;
            throw;
        }
        // What the old file is to its readers as it is now (another program's chmod during the
        // write counts), given before the flush so that it is on the disk with the bytes.
        OldFile old;
        const bool existed = place.existed && read_old_file(place, old, caller);
        fd = open_lent(scratch.held.get(), inside, O_RDWR | O_NONBLOCK, S_IRUSR | S_IWUSR, false);
        struct stat status {};
        if (!fd && errno != ENOENT && errno != ELOOP) fail(errno, caller);
        if (!fd || stat_of(fd.get(), status) != 0 || !S_ISREG(status.st_mode)) {
            const Descriptor where = scratch.inner.empty()
                                         ? Descriptor()
                                         : open_at(scratch.held.get(), scratch.inner, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            wrote_no_file(os, caller, where ? where.get() : scratch.held.get());
        }
        const bool given = !existed || (may_stand_in(old.status) && give_attributes(old, fd.get(), status, caller));
        if (existed && given) take_what_a_write_takes(fd.get(), old.status);
        // On the disk before it takes the name: after a power loss the target is either file whole.
        if (call([&] { return ::fsync(fd.get()); }, "fsync") != 0) fail(errno, caller);
        int code = 0;
        if (given &&
            call([&] { return ::renameat(scratch.held.get(), inside.c_str(), folder.fd.get(), place.target.c_str()); },
                 "rename", place.target.c_str()) != 0)
            code = errno;
        if (given && code != 0) {
            // A mount point (a file mounted on its own, as a container mounts one) cannot be
            // replaced, nor a file of a file system that renames nothing: the old file gets the
            // bytes, and a new one is written in place.
            const bool renames_nothing = one_of(code, {EPERM, ENOSYS, EOPNOTSUPP});
            if (!renames_nothing && !one_of(code, {EBUSY, EXDEV})) fail(code, caller);
            if (!place.existed) {
                if (!renames_nothing) fail(code, caller);
                fd.reset();
                scratch.remove();
                write_in_place(os, path, place, write);
                return;
            }
        }
        if (!given || code != 0) {
            // Copies into one file take turns by a folder of the file's that only these writes
            // make and lock (never a lock of the file's own, which another program may hold), so
            // that the last is left whole.
            // Where the turn cannot be had, the write stops before the old file is touched.
            Scratch lock(folder, scratch.form);
            try {
                if (const int refused = lock.take("copy")) fail(refused, caller);
                if (const int failed = copy_in_place(fd.get(), place)) fail(failed, caller);
            } catch (...) {
                lock.remove();
                throw;
            }
            lock.remove();
        }
    } catch (...) {
        scratch.remove();
        throw;
    }
    // Only a signal that kept interrupting stops the write now: the new file has the name, and
    // what will not go is left to a later write.
    if (scratch.remove() == EINTR) fail(EINTR, caller);
    // The rename itself on the disk, where the folder can be read.
    if (folder.readable && call([&] { return ::fsync(folder.fd.get()); }, "fsync") != 0 && errno == EINTR)
        fail(EINTR, caller);
}

}  // namespace

}  // namespace files

void write_replacing(py::handle path, const std::function<void(py::handle)>& write, Handed handed) {
    py::object os = import("os");
    const files::Place place = files::place_of(os, path);
    switch (place.way) {
        case files::Way::alone:
            write(path);
            return;
        case files::Way::in_place:
            files::write_in_place(os, path, place, write);
            return;
        case files::Way::replace:
            files::replace(os, path, place, write, handed);
            return;
    }
}

}  // namespace kit
