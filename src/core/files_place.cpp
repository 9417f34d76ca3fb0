// Where the writer writes a path: replaced by a new file, written in place as a plain write
// would, or copied into once the rename is refused. Each answer comes from what the kernel says
// of what the path reaches, never from the path's text; the resolve holds the folder it found
// and every later step is taken relative to it.
#include "files_parts.h"

#include "kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace kit::files {

namespace {

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool a_folder_s_own(const std::string& base) { return base.empty() || base == "." || base == ".."; }

// A resolve refused for the name itself (no such file or folder, no permission, a file where a
// folder belongs, too many links or too long) leaves the write to the writer's own open, which
// reports it; any other error (one of the file system's, a signal's, a want of descriptors or
// memory) stops the write, where in place it could cut the old file short.
void stop_unless_refused(int code, py::handle name) {
    if (!one_of(code, {ENOENT, ENOTDIR, EACCES, EPERM, ELOOP, ENAMETOOLONG})) fail(code, name);
}

unsigned file_system_of(int fd) {
#if defined(__linux__)
    struct statfs fs;
    if (call([&] { return ::fstatfs(fd, &fs); }) == 0)
        return static_cast<unsigned>(static_cast<unsigned long>(fs.f_type) & 0xffffffffu);
#endif
    (void)fd;
    return 0;
}

constexpr unsigned kProc = 0x9fa0;

// Whether the file open at `fd` lies on one of the kernel's own file systems, where a file is a
// setting and a new entry a new kernel object (a mkdir in a control group makes one). Asked of
// the file itself, since such a file can be mounted onto a plain folder's file.
bool on_a_kernel_file_system(int fd) {
    static const unsigned kinds[] = {
        kProc,       0x62656572,  // sysfs
        0x27e0eb,    0x63677270,  // cgroup, cgroup2
        0x64626720,  0x74726163,  // debugfs, tracefs
        0x73636673,  0x62656570,  // securityfs, configfs
        0xcafe4a11,  0x6165676c,  // bpf, pstore
        0xde5e81e4,  0xf97cff8c,  // efivarfs, selinuxfs
        0x43415d53,  0x65735543,  // smackfs, fusectl
        0x42494e4d,  0x1cd1,      // binfmt_misc, devpts
        0x6e736673,               // nsfs
    };
    const unsigned kind = file_system_of(fd);
    for (unsigned k : kinds)
        if (k == kind) return true;
    return false;
}

// Whether the folder takes new entries but lets none be renamed over or removed (append-only),
// as statx tells it without reading the folder. Where it does not say (some file systems, a
// filter that refuses it), the write goes on: a temporary folder that cannot go stays there.
bool append_only(const Folder& folder) {
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
    struct statx status;
    return call([&] { return ::statx(folder.fd.get(), "", AT_EMPTY_PATH, 0, &status); }) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_APPEND) && (status.stx_attributes & STATX_ATTR_APPEND);
#else
    (void)folder;
    return false;
#endif
}

// The text of the link open at `fd` (O_PATH): empty where it cannot be read.
std::string link_text(int fd) {
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t got = call([&] { return ::readlinkat(fd, "", text.data(), text.size()); });
    if (got <= 0 || static_cast<size_t>(got) >= text.size()) return std::string();
    return std::string(text.data(), static_cast<size_t>(got));
}

// Where the links from `name` of the held `start` lead, each link's text followed from the folder
// it lies in (held on the way): the folder and name they end at, a file or a name that does not
// exist. Not `ok` where the kernel's own open is the one to resolve them: a link of the process
// file system (/dev/stdout, /proc/self/fd/N), a text that names a folder, too many links.
struct End {
    Folder folder;  // unset where the end lies in `start`
    std::string name;
    Descriptor fd;  // the file it ends at (O_PATH), where it exists
    struct stat status {};
    bool ok = false;
};

End follow(const Folder& start, std::string name, py::handle caller) {
    End end;
    const Folder* at = &start;
    for (int hop = 0; hop < 40; ++hop) {
        end.fd = open_at(at->fd.get(), name, O_PATH | O_NOFOLLOW);
        if (!end.fd) {
            stop_unless_refused(errno, caller);
            end.name = name;
            end.ok = errno == ENOENT;
            return end;
        }
        if (stat_of(end.fd.get(), end.status) != 0) return end;
        if (!S_ISLNK(end.status.st_mode)) {
            end.name = name;
            end.ok = true;
            return end;
        }
        if (file_system_of(at->fd.get()) == kProc) return end;
        const std::string link = link_text(end.fd.get());
        end.fd.reset();
        if (link.empty() || a_folder_s_own(base_of(link))) return end;
        const std::string dir = folder_of(link);
        name = base_of(link);
        if (dir.empty() || dir == ".") continue;
        Folder next = hold_folder(at->fd.get(), dir, dir[0] == '/' || at->text.empty() ? dir : at->text + "/" + dir);
        if (!next) {
            stop_unless_refused(errno, caller);
            return end;
        }
        end.folder = std::move(next);
        at = &end.folder;
    }
    return end;
}

// The new file a write in place makes, made first by this write and held open until the write
// ends: what a failure removes is this inode in this folder, and no other file can come to have
// its inode meanwhile.
struct Made {
    int folder = -1;
    std::string name;
    Descriptor file;
    struct stat made {};
    long lent = -1;  // the mode it was made with, where the owner's read and write bits are lent

    bool ours(const std::string& entry) const {
        struct stat now;
        return call([&] { return ::fstatat(folder, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW); }) == 0 &&
               same_file(now, made);
    }
    // Moves the file aside to a name of this write's own, removes it there once checked to be
    // the file made here, and puts back another program's file that took the name meanwhile.
    void remove(py::handle os) const {
        if (!file || !ours(name)) return;
        const std::string aside = form_of(os, name) + random_part() + ".tmp";
        auto move = [&](const std::string& from, const std::string& to) {
            return call([&] {
                return static_cast<int>(
                    ::syscall(SYS_renameat2, folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE));
            });
        };
        if (move(name, aside) != 0) {
            // A file system without such a rename: removed where it is, once checked.
            if (one_of(errno, {EINVAL, ENOSYS}) && ours(name))
                (void)call([&] { return ::unlinkat(folder, name.c_str(), 0); }, "unlink", name.c_str());
            return;
        }
        if (ours(aside)) (void)call([&] { return ::unlinkat(folder, aside.c_str(), 0); }, "unlink", aside.c_str());
        else (void)move(aside, name);
    }
    // After a write that returned: whether it wrote the file (its time is no longer the one it
    // was made with); one it wrote gets back the mode a plain open gives it.
    bool written() const {
        struct stat now;
        if (!file || stat_of(file.get(), now) != 0) return true;
        if (lent >= 0) (void)call([&] { return ::fchmod(file.get(), static_cast<mode_t>(lent)); }, "fchmod");
        return now.st_size != 0 || now.st_mtim.tv_sec != made.st_mtim.tv_sec ||
               now.st_mtim.tv_nsec != made.st_mtim.tv_nsec;
    }
};

Made make_first(const Place& place) {
    Made made;
    if (!place.make) return made;
    made.folder = place.folder.fd.get();
    // Made here or not at all: where a file took the name since, or the folder refuses, the
    // write's own open decides and nothing is removed after it.
    made.file = open_at(made.folder, place.target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!made.file) return made;
    // A time no write leaves (the start of the epoch), which any write's open or truncation replaces.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    (void)call([&] { return ::futimens(made.file.get(), times); });
    if (stat_of(made.file.get(), made.made) != 0) {
        made.file.reset();  // cannot be told apart later: left to the write
        return made;
    }
    // A umask without the owner's write bit: a plain open that makes the file writes it all the
    // same, so the write's own open of the file made here must too.
    const mode_t mode = made.made.st_mode & 07777;
    if ((mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR) &&
        call([&] { return ::fchmod(made.file.get(), mode | S_IRUSR | S_IWUSR); }, "fchmod") == 0)
        made.lent = mode;
    made.name = place.target;
    return made;
}

}  // namespace

bool may_give_group(gid_t gid) {
    if (gid == ::getegid() || ::geteuid() == 0) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == gid) return true;
    return false;
}

bool may_stand_in(const struct stat& old) { return old.st_uid == ::geteuid() && may_give_group(old.st_gid); }

py::object Place::handed(py::handle os) const {
    const std::string entry = folder ? proc_entry(folder.fd.get()) : std::string();
    if (target.empty() || (entry.empty() && target == asked && folder.text.empty())) return given;
    const std::string where = !entry.empty() ? entry : folder.text;
    if (where.empty()) return given;
    return text(os, clean_path(where + "/" + target));
}

Place place_of(py::handle os, py::handle path) {
    Place place;
    py::object name;
    try {
        name = os.attr("fsdecode")(os.attr("fspath")(path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        place.way = Way::alone;  // a file object, or what the writer refuses in its own words
        return place;
    }
    place.given = name;
    place.caller = os.attr("fspath")(path);
    const py::object& caller = place.caller;
    const std::string given = os.attr("fsencode")(name).cast<std::string>();
    // What no open takes (an empty name, a NUL in it) or a folder's name: the writer's own open
    // reports it.
    if (given.empty() || given.find('\0') != std::string::npos || given.back() == '/') return place;
    const std::string base = base_of(given);
    if (a_folder_s_own(base)) return place;
    const std::string folder_name = folder_of(given);
    Folder asked = hold_folder(AT_FDCWD, folder_name.empty() ? "." : folder_name, folder_name);
    // No such folder, or none this process may search: the writer's own open gives the error.
    if (!asked) {
        stop_unless_refused(errno, caller);
        return place;
    }
    place.asked = base;

    // One resolve: the name opened without following it, and asked of that descriptor.
    Descriptor reached = open_at(asked.fd.get(), base, O_PATH | O_NOFOLLOW);
    struct stat status {};
    if (!reached && errno != ENOENT) {
        stop_unless_refused(errno, caller);
        return place;  // a name through a file, no permission: the writer's own open refuses
    }
    if (reached && stat_of(reached.get(), status) != 0) fail(errno, caller);
    if (reached && S_ISLNK(status.st_mode)) {
        // A link: followed from the folder each link lies in, and checked against the kernel's
        // own open of the name (its rules for links in sticky folders, a nosymfollow mount).
        for (int attempt = 0;; ++attempt) {
            if (attempt == 100) return place;
            Descriptor kernel = open_at(asked.fd.get(), base, O_PATH);
            if (!kernel && errno != ENOENT) {
                stop_unless_refused(errno, caller);
                return place;
            }
            End end = follow(asked, base, caller);
            if (!end.ok) return place;
            struct stat by_kernel {};
            if (kernel && stat_of(kernel.get(), by_kernel) != 0) return place;
            if (bool(kernel) != bool(end.fd) || (kernel && !same_file(by_kernel, end.status))) continue;  // moved since
            reached = std::move(end.fd);
            status = end.status;
            place.folder = end.folder ? std::move(end.folder) : std::move(asked);
            place.target = end.name;
            break;
        }
    } else {
        place.folder = std::move(asked);
        place.target = base;
    }
    if (!reached) {
        // A new file, or a dangling link's target: written beside it and renamed into place.
        place.make = true;
    } else {
        if (!S_ISREG(status.st_mode)) return place;  // a device, a pipe, a folder: the writer's to open
        // One this process may not write (asked for its effective ids, as its open asks) is the
        // writer's to refuse; one of another owner, or of a group this process cannot give, is
        // written in place: a new file would keep neither.
        if (call([&] { return ::faccessat(reached.get(), "", W_OK, AT_EMPTY_PATH | AT_EACCESS); }) != 0)
            return place;
        if (!may_stand_in(status)) return place;
        place.existed = true;
        place.old = status;
    }
    place.file = std::move(reached);
    if (on_a_kernel_file_system(place.folder.fd.get()) || (place.file && on_a_kernel_file_system(place.file.get())))
        return place;
    if (append_only(place.folder)) {
        place.make = false;  // nothing a write makes there can go again
        return place;
    }
    place.way = Way::replace;
    return place;
}

void in_place(py::handle os, const Place& place, const std::function<void(py::handle)>& write,
              const std::function<void(const std::string&)>& handing) {
    const Made made = make_first(place);
    // The file made first is handed through its own descriptor: the write reaches that file
    // even where another program saved its own under the name meanwhile.
    const std::string own = made.file ? proc_entry(made.file.get()) : std::string();
    if (!own.empty()) handing(own);
    const py::object handed = own.empty() ? place.handed(os) : text(os, own);
    try {
        write(handed);
    } catch (...) {
        made.remove(os);
        throw;
    }
    // A write that wrote nothing leaves nothing, and says so; one whose file lost the name to
    // another program's file meanwhile did not take the name either.
    if (made.written() && (!made.file || made.ours(made.name))) return;
    made.remove(os);
    fail(ENOENT, place.caller);
}

int copy_in_place(int source, const Place& place) {
    struct stat new_status, status;
    if (stat_of(source, new_status) != 0) return errno;
    // The file the resolve found and no other: never a link, a pipe or a file put in its place since.
    const Descriptor out =
        open_at(place.folder.fd.get(), place.target, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!out) return errno;
    const int fd = out.get();
    if (stat_of(fd, status) != 0) return errno;
    if (!S_ISREG(status.st_mode) || !same_file(status, place.old)) return ESTALE;
    // A truncation to its own length first: where the file cannot be cut, nothing is written.
    if (call([&] { return ::ftruncate(fd, status.st_size); }, "ftruncate") != 0) return errno;
    int failed = 0;
#if defined(FALLOC_FL_KEEP_SIZE)
    // Room for the whole new file first, so that a full disk stops the write before any of the
    // old file is lost.
    if (new_status.st_size > 0 &&
        call([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, new_status.st_size); }, "fallocate") != 0 &&
        !one_of(errno, {EOPNOTSUPP, ENOSYS, EINVAL}))
        failed = errno;
#endif
    // A failed or interrupted copy gives back the room it took past the old end (a truncation to
    // the file's own length frees what was reserved beyond it). Its calls run no signal handler:
    // the error that stopped the copy is the one that reaches the caller.
    auto give_back = [&] {
        const detail::Unlocked unlocked;
        struct stat now;
        int got = -1;
        for (int tries = 0; tries < 100 && (got = ::fstat(fd, &now)) != 0 && errno == EINTR; ++tries) {
        }
        for (int tries = 0; got == 0 && tries < 100 && ::ftruncate(fd, now.st_size) != 0 && errno == EINTR; ++tries) {
        }
    };
    // A call cut short (by a signal that came once some bytes were through) runs the handlers, as
    // a plain read or write does: a Ctrl-C ends the copy there.
    auto cut_short = [](ssize_t got, size_t asked) {
        if (got >= 0 && static_cast<size_t>(got) < asked && detail::holds_lock() && PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    };
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    try {
        while (!failed) {
            const ssize_t got = call([&] { return ::pread(source, buffer.data(), buffer.size(), offset); });
            if (got < 0) failed = errno;
            if (got <= 0) break;
            cut_short(got, buffer.size());
            for (ssize_t done = 0; done < got && !failed;) {
                const size_t asked = static_cast<size_t>(got - done);
                const ssize_t put = call([&] { return ::pwrite(fd, buffer.data() + done, asked, offset + done); });
                if (put < 0) failed = errno;
                else if (put == 0) failed = EIO;  // no progress: never asked again
                else done += put;
                cut_short(put, asked);
            }
            offset += got;
        }
    } catch (...) {
        give_back();
        throw;
    }
    if (!failed && call([&] { return ::ftruncate(fd, offset); }, "ftruncate") != 0) failed = errno;
    if (failed) {
        give_back();
        return failed;
    }
    return call([&] { return ::fsync(fd); }, "fsync") == 0 ? 0 : errno;
}

}  // namespace kit::files
