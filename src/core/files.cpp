// Writing a file so that whatever stops the write leaves the file that was there or the whole
// new one: the system-call layer, the errors that name the caller's file, and the steps.
#include "files.h"

#include "files_parts.h"
#include "kit.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

namespace kit {

namespace files {

long error_number(py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) return 0;
    py::object code = py::getattr(e.value(), "errno", py::none());
    return code.is_none() ? 0 : code.cast<long>();
}

bool one_of(long code, std::initializer_list<long> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

void fail(int code, py::handle filename) {
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

int flag(py::handle os, const char* name) { return py::getattr(os, name, py::int_(0)).cast<int>(); }

// ---- descriptors a forked child must not keep ---------------------------------------------

namespace {

// The descriptors the writes of this process hold (each stored plus one: zero is a free place).
// A child forked while a write runs (a data loader's worker, a pool started by another thread)
// would otherwise share the hidden folder's lock and keep it after the writer dies.
std::atomic<int> enrolled[256];

void in_a_forked_child() {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // async-signal-safe, as after fork
    for (std::atomic<int>& place : enrolled) {
        const int fd = place.load(std::memory_order_relaxed) - 1;
        if (fd < 0) continue;
        // The number stays open (a write the child goes on with fails instead of reaching
        // another file), but no longer shares the parent's open file or its lock.
        if (null < 0 || ::dup3(null, fd, O_CLOEXEC) < 0) ::close(fd);
    }
    if (null >= 0) ::close(null);
}

void enrol(int fd) {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, in_a_forked_child) == 0;
    if (!registered) return;
    for (std::atomic<int>& place : enrolled) {
        int free = 0;
        if (place.compare_exchange_strong(free, fd + 1)) return;
    }
}

void withdraw(int fd) {
    for (std::atomic<int>& place : enrolled) {
        int mine = fd + 1;
        if (place.compare_exchange_strong(mine, 0)) return;
    }
}

}  // namespace

Descriptor::Descriptor(int fd) : fd_(fd) {
    if (fd_ >= 0) enrol(fd_);
}

void Descriptor::reset() {
    if (fd_ < 0) return;
    withdraw(fd_);  // before the close: the number may be another's right after it
    const int fd = fd_;
    fd_ = -1;
    (void)call([&] { return ::close(fd), 0; });  // a file system's flush, outside the lock; never again
}

// ---- files and folders, by descriptor -----------------------------------------------------

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_entry(int folder, const std::string& name, int fd) {
    struct stat entry, open;
    return call([&] { return ::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW); }) == 0 &&
           stat_of(fd, open) == 0 && same_file(entry, open);
}

std::string proc_entry(int fd) {
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    struct stat by_name, open;
    const bool reaches = call([&] { return ::stat(entry.c_str(), &by_name); }) == 0 && stat_of(fd, open) == 0 &&
                         same_file(by_name, open);
    return reaches ? entry : std::string();
}

py::object text(py::handle os, const std::string& bytes) { return os.attr("fsdecode")(py::bytes(bytes)); }

std::string Folder::where() const {
    const std::string entry = proc_entry(fd.get());
    return entry.empty() ? absolute : entry;
}

Folder hold_folder(int at, const std::string& name, const std::string& absolute) {
    Folder folder;
    folder.fd = Descriptor(call([&] { return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    folder.readable = bool(folder.fd);
#if defined(O_PATH)
    // A drop folder: held by its path alone (a flush of its entries needs a read it forbids).
    if (!folder.fd && errno == EACCES)
        folder.fd = Descriptor(call([&] { return ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
#endif
    folder.absolute = absolute;
    return folder;
}

long lend(int fd, mode_t bits) {
    struct stat status;
    if (stat_of(fd, status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & bits) == bits) return -1;
    const mode_t mode = status.st_mode & 07777;
    if (call([&] { return ::fchmod(fd, mode | bits); }) == 0) return mode;
    if (errno != EBADF) return -1;
    const std::string entry = proc_entry(fd);
    if (!entry.empty() && call([&] { return ::chmod(entry.c_str(), mode | bits); }) == 0) return mode;
    return -1;
}

Descriptor open_lent(int at, const std::string& name, int flags, mode_t bits, bool keep) {
    flags |= O_CLOEXEC | O_NOFOLLOW;
    Descriptor fd(call([&] { return ::openat(at, name.c_str(), flags); }));
    long mode = -1;
    if (fd) {
        if (keep) mode = lend(fd.get(), bits);
        return fd;
    }
#if defined(O_PATH)
    if (errno != EACCES) return fd;
    // A umask that took the owner's bits: lent through a descriptor of the entry itself, which
    // is then opened again through that descriptor.
    const Descriptor entry(call([&] { return ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (entry) mode = lend(entry.get(), bits);
    if (mode < 0) {
        errno = EACCES;
        return fd;
    }
    // Without /proc no descriptor of the path alone takes a chmod: nothing was lent.
    const std::string through = proc_entry(entry.get());
    fd = Descriptor(call([&] { return ::open(through.c_str(), flags & ~O_NOFOLLOW); }));
    const int code = errno;
    if (!fd || !keep) (void)call([&] { return ::chmod(through.c_str(), static_cast<mode_t>(mode)); });
    errno = code;
#endif
    return fd;
}

namespace {

// ---- errors that name the caller's file -------------------------------------------------

// The texts that stood in for the caller's file in this write, each with what a plain write's
// error names instead: the caller's file, or the folder it lies in.
class StandIns {
public:
    StandIns(py::handle os, py::handle path)
        : os_(py::reinterpret_borrow<py::object>(os)), file_(os.attr("fspath")(path)) {
        const std::string file = bytes(file_), folder = file.substr(0, file.rfind('/') + 1);
        folder_ = folder.empty() ? "." : folder.size() == 1 ? folder : folder.substr(0, folder.size() - 1);
    }
    // An entry of a held folder as the write's own steps name it: only ever a whole file name.
    void entry(const std::string& name) { texts_.push_back({name, true, true}); }
    // A descriptor of the write's, as calls that take one name it.
    void descriptor(int fd) { fds_.push_back(fd); }
    // A held descriptor by each path that reaches it (told at the error: /proc/self/fd/N, what
    // that resolves to, its absolute path), with `below` it the caller's file; where `folder`,
    // the descriptor itself stands for the caller's folder.
    void held(const Descriptor& fd, const std::string& absolute, const std::string& below, bool folder) {
        fds_.push_back(fd.get());
        held_.push_back({fd.get(), absolute, below, folder});
    }

    // An OSError of the write names the caller's file (or its folder) wherever it named a
    // stand-in, in its file names and in its message; one of the write's own steps that names
    // no file names the caller's.
    void name_the_callers_file(py::error_already_set& e, bool own_step) {
        if (!e.matches(PyExc_OSError)) return;
        quietly([&] {
            for (const Held& h : held_) {
                std::vector<std::string> roots = {"/proc/self/fd/" + std::to_string(h.fd), h.absolute};
                char resolved[PATH_MAX];
                const ssize_t got = ::readlink(roots[0].c_str(), resolved, sizeof resolved);
                if (got > 0) roots.emplace_back(resolved, static_cast<size_t>(got));
                for (const std::string& root : roots) {
                    if (root.empty()) continue;
                    if (!h.below.empty()) texts_.push_back({root + "/" + h.below, true, false});
                    if (h.folder) texts_.push_back({root, false, false});
                }
            }
            // Longest first: a hidden file's path before its folder's.
            std::stable_sort(texts_.begin(), texts_.end(),
                             [](auto& a, auto& b) { return a.text.size() > b.text.size(); });
            py::object value = e.value();
            for (const char* attribute : {"filename", "filename2"}) {
                py::object name = value.attr(attribute);
                if (name.is_none() && own_step && attribute[8] == '\0') value.attr(attribute) = file_;
                if (name.is_none()) continue;
                if (PyLong_Check(name.ptr())) {
                    if (std::find(fds_.begin(), fds_.end(), name.cast<long>()) != fds_.end())
                        value.attr(attribute) = file_;
                    continue;
                }
                const std::string named = bytes(name), renamed = replaced(named);
                if (renamed == bytes(file_)) value.attr(attribute) = file_;
                else if (renamed != named) value.attr(attribute) = text(os_, renamed);
            }
            // A message of the error's own (pandas names the folder it cannot save into).
            py::tuple args = value.attr("args");
            if (py::len(args) == 1 && py::isinstance<py::str>(args[0]))
                value.attr("args") = py::make_tuple(text(os_, replaced(bytes(args[0]))));
        });
    }

private:
    struct Text {
        std::string text;
        bool file, whole;  // stands for the caller's file (else its folder); only ever whole
    };
    struct Held {
        int fd;
        std::string absolute, below;
        bool folder;
    };

    std::string bytes(py::handle name) const { return os_.attr("fsencode")(name).cast<std::string>(); }

    // `named` with every stand-in replaced where it stands whole: the whole text for an entry,
    // else a path not followed by more of a name (not /proc/self/fd/7 of /proc/self/fd/71).
    std::string replaced(std::string named) const {
        for (const Text& t : texts_) {
            const std::string by = t.file ? bytes(file_) : folder_;
            if (t.whole) {
                if (named == t.text) return by;
                continue;
            }
            for (size_t at = named.find(t.text); at != std::string::npos; at = named.find(t.text, at)) {
                const size_t end = at + t.text.size();
                if (end < named.size() && std::string("/'\" ,:)\n").find(named[end]) == std::string::npos) {
                    at = end;
                    continue;
                }
                named.replace(at, t.text.size(), by);
                at += by.size();
            }
        }
        return named;
    }

    py::object os_, file_;
    std::string folder_;
    std::vector<Text> texts_;
    std::vector<long> fds_;
    std::vector<Held> held_;
};

// `write` in place, its errors naming the caller's file where they name the path it was handed.
void write_in_place(py::handle os, py::handle path, const Place& place, const std::function<void(py::handle)>& write) {
    StandIns stand_ins(os, path);
    if (place.given) stand_ins.entry(os.attr("fsencode")(place.given).cast<std::string>());
    if (place.folder) stand_ins.held(place.folder.fd, place.folder.absolute, place.target, false);
    try {
        in_place(os, place, write);
    } catch (py::error_already_set& e) {
        stand_ins.name_the_callers_file(e, false);
        throw;
    }
}

// The error of a write that left no new file in its folder: FileNotFoundError naming the
// caller's file, with what it wrote instead where it wrote another name.
[[noreturn]] void wrote_no_file(py::handle os, py::handle path, int hidden) {
    py::list left;
    quietly([&] { left = os.attr("listdir")(py::int_(hidden)); });
    if (py::len(left) == 0) fail(ENOENT, os.attr("fspath")(path));
    left.attr("sort")();
    py::object error = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
        ENOENT, py::str("the writer wrote {}, not this file").attr("format")(py::str(", ").attr("join")(left)),
        os.attr("fspath")(path));
    PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
    throw py::error_already_set();
}

// Writes a new file in a hidden folder beside the target and renames it over the target, every
// step relative to the folder the look holds.
void replace(py::handle os, py::handle path, const Place& place, const std::function<void(py::handle)>& write,
             Handed handed) {
    const Folder& folder = place.folder;
    // The new file has the name the writer is asked to write (a link's own, not its target's),
    // so that a writer that picks its format by the name picks the same one.
    const std::string& base = place.asked;
    const std::string form = form_of(os, place.target);
    // Through /proc the handed path is short whatever the folder's is; by an absolute path (no
    // process file system) it must fit what a system call takes. Never a path built from a
    // working folder that could not be told.
    if (proc_entry(folder.fd.get()).empty() &&
        (folder.absolute.empty() ||
         folder.absolute.size() + 1 + form.size() + 12 + 1 + base.size() >= static_cast<size_t>(PATH_MAX)))
        fail(ENAMETOOLONG, os.attr("fspath")(path));
    StandIns stand_ins(os, path);
    stand_ins.entry(place.target);
    stand_ins.held(folder.fd, folder.absolute, place.target, true);

    // The write holds a lock on its folder while it runs, so that a later write of the file can
    // tell the folders killed writes left (which it removes) from those of writes still running.
    Scratch scratch(os, folder, form);
    try {
        scratch.take();
    } catch (py::error_already_set& e) {
        // A folder that takes no new entry (by permission or by its file system) or no folder at
        // all, or no such folder: in place, where the writer reports what stops it. Any other
        // error (no room on a full disk or under a quota, no descriptor) stops the write: in
        // place, it would cut the old file short and then fail the same way.
        if (one_of(error_number(e), {EACCES, EPERM, EROFS, ENOENT, ENOTDIR, ENOSYS, EOPNOTSUPP})) {
            scratch.remove();
            write_in_place(os, path, place, write);
            return;
        }
        stand_ins.entry(scratch.trying);
        stand_ins.name_the_callers_file(e, true);
        throw;
    }
    // A new file of a set-group-ID folder whose group the hidden folder lost (to the chmod that
    // gave the owner its bits back) and this process cannot give: in place, where a plain open
    // gives it the folder's group.
    if (scratch.lost_group >= 0 && !place.existed && !may_give_group(static_cast<gid_t>(scratch.lost_group))) {
        scratch.remove();
        write_in_place(os, path, place, write);
        return;
    }
    const std::string hidden_entry = proc_entry(scratch.held.get());
    const std::string hidden_absolute = folder.absolute.empty() ? std::string() : folder.absolute + "/" + scratch.name;
    stand_ins.entry(scratch.name);
    stand_ins.entry(scratch.name + "/" + base);
    stand_ins.held(scratch.held, hidden_absolute, base, true);
    stand_ins.held(folder.fd, folder.absolute, scratch.name + "/" + base, false);
    stand_ins.held(folder.fd, folder.absolute, scratch.name, false);
    Descriptor fd;  // the new file, for the flush and a copy
    try {
        // The user's write reaches this write's own new file and no other: through the hidden
        // folder's descriptor, or by its absolute path where /proc is not mounted (a write that
        // lands elsewhere then leaves nothing here, and fails below).
        if (handed == Handed::file) {
            fd = Descriptor(call([&] {
                const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
                return ::openat(scratch.held.get(), base.c_str(), flags, 0666);
            }));
            if (!fd) fail(errno, text(os, base));
            py::object file = import("io").attr("open")(fd.number(), "w+b", py::arg("closefd") = false);
            try {
                write(file);
            } catch (...) {
                quietly([&] { file.attr("close")(); });
                throw;
            }
            file.attr("close")();
            // An empty file is no file a writer of whole files wrote: as for a name it never opened.
            struct stat written;
            if (stat_of(fd.get(), written) == 0 && written.st_size == 0) fail(ENOENT, os.attr("fspath")(path));
            fd.reset();  // opened again below, once the old file is read: no more descriptors than a path's write
        } else {
            write(text(os, (hidden_entry.empty() ? hidden_absolute : hidden_entry) + "/" + base));
        }
    } catch (py::error_already_set& e) {
        stand_ins.name_the_callers_file(e, false);
        throw;
    }
    try {
        // What the old file is to its readers as it is now (another program's chmod or chown
        // during the write counts), read from the file checked and given before the flush, so
        // that it is on the disk with the bytes. One this process cannot stand in for any more
        // (another owner, a group it cannot give) gets the bytes in place, as a plain write
        // keeps both.
        OldFile old;
        const bool gone = !place.existed || !read_old_file(os, folder, place.target, old, os.attr("fspath")(path));
        fd = open_lent(scratch.held.get(), base, O_RDWR | O_NONBLOCK, S_IRUSR | S_IWUSR, false);
        if (!fd && errno == ENOENT) wrote_no_file(os, path, scratch.held.get());
        if (!fd) fail(errno, text(os, base));
        stand_ins.descriptor(fd.get());
        struct stat status;
        if (stat_of(fd.get(), status) != 0 || !S_ISREG(status.st_mode)) wrote_no_file(os, path, scratch.held.get());
        bool given = true;
        if (!gone) {
            given = may_stand_in(old.status) && give_attributes(os, old, fd.get());
            if (given) take_what_a_write_takes(fd.get(), old.status);
        } else {
            old.status = place.old;
            if (scratch.lost_group >= 0)  // the group a plain open in that folder gives
                (void)call([&] {
                    return ::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(scratch.lost_group));
                });
        }
        // On the disk before it takes the name: after a power loss the target is either file whole.
        again([&] { return os.attr("fsync")(fd.number()); });
        auto rename = [&] {
            again([&] {
                return os.attr("replace")(text(os, base), text(os, place.target),
                                          py::arg("src_dir_fd") = scratch.held.get(),
                                          py::arg("dst_dir_fd") = folder.fd.get());
            });
        };
        bool renamed = given, refused_by_folder = false;
        if (renamed) {
            try {
                rename();
            } catch (py::error_already_set& e) {
                // A mount point (a file mounted on its own, as a container mounts one) cannot be
                // replaced, nor a file of a folder that lets no entry go or a file system that
                // renames nothing: the old file gets the bytes, a new one is written in place.
                const long code = error_number(e);
                const bool by_folder = one_of(code, {EPERM, ENOSYS, EOPNOTSUPP});
                if (!by_folder && !one_of(code, {EBUSY, EXDEV})) throw;
                if (!place.existed) {
                    if (!by_folder) throw;
                    fd.reset();
                    scratch.remove();
                    write_in_place(os, path, place, write);
                    return;
                }
                renamed = false;
                refused_by_folder = by_folder;
            }
        }
        if (!renamed) {
            // Copies into one file take turns, by a folder of the file's that only its writes
            // make and lock (never a lock on the file, which another program, the caller or a
            // forked child may hold), so that the last is left whole. None in a folder that lets
            // no entry go, where that folder could not go again.
            Scratch turn(os, folder, form);
            if (!refused_by_folder) quietly([&] { turn.take("copy"); });
            try {
                copy_in_place(os, fd.get(), folder, place.target, old.status);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileNotFoundError)) throw;
                rename();  // the old file gone before its copy began: the new file takes the name
            }
        }
    } catch (py::error_already_set& e) {
        stand_ins.name_the_callers_file(e, true);
        throw;
    }
    scratch.remove();
    // The rename itself on the disk, where the folder can be read (a drop folder cannot).
    if (folder.readable) quietly([&] { again([&] { return os.attr("fsync")(folder.fd.number()); }); });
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
