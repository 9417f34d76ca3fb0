// Where the writer writes a path: replaced by a new file, written in place as a plain write
// would, or copied into once the rename is refused. Each answer comes from what the kernel
// says of what the path reaches (what its own open reaches, the file system that lies on, the
// owner and group, the folder's flags), never from the path's text; the look holds the folder
// it found, and every later step is taken relative to it.
#include "files_parts.h"

#include "kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kit::files {

namespace {

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool a_folder_s_own(const std::string& base) { return base.empty() || base == "." || base == ".."; }

// A look that fails for want of what the process has (descriptors, memory) stops the write: in
// place, a write that then fails the same way would cut the old file short.
void stop_for_want(int code, py::handle name) {
    if (one_of(code, {EMFILE, ENFILE, ENOMEM})) fail(code, name);
}

// The text of the link `name` of `folder`; empty where it cannot be read.
std::string link_text(int folder, const std::string& name) {
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t got = call([&] { return ::readlinkat(folder, name.c_str(), text.data(), text.size()); });
    if (got <= 0 || static_cast<size_t>(got) >= text.size()) return std::string();
    return std::string(text.data(), static_cast<size_t>(got));
}

#if defined(__linux__)
unsigned file_system_of(int fd) {
    struct statfs fs;
    if (call([&] { return ::fstatfs(fd, &fs); }) != 0) return 0;
    return static_cast<unsigned>(static_cast<unsigned long>(fs.f_type) & 0xffffffffu);
}
#endif

// Whether the file open at `fd` lies on one of the kernel's own file systems (processes,
// devices, control groups, tracing, security modules and the like), where a file is a setting
// of the kernel's and a new entry a new object of its (a mkdir in a control group makes one):
// written in place. Asked of the file itself, since such a file can be mounted onto a plain
// folder's file.
bool on_a_kernel_file_system(int fd) {
#if defined(__linux__)
    static const unsigned kinds[] = {
        0x9fa0,      // proc
        0x62656572,  // sysfs
        0x27e0eb,    // cgroup
        0x63677270,  // cgroup2
        0x64626720,  // debugfs
        0x74726163,  // tracefs
        0x73636673,  // securityfs
        0x62656570,  // configfs
        0xcafe4a11,  // bpf
        0x6165676c,  // pstore
        0xde5e81e4,  // efivarfs
        0xf97cff8c,  // selinuxfs
        0x43415d53,  // smackfs
        0x65735543,  // fusectl
        0x42494e4d,  // binfmt_misc
        0x1cd1,      // devpts
        0x6e736673,  // nsfs
    };
    const unsigned kind = file_system_of(fd);
    for (unsigned k : kinds)
        if (k == kind) return true;
#else
    (void)fd;
#endif
    return false;
}

// Whether the folder takes new entries but lets none be renamed over or removed (append-only):
// there no new file could take the name, nor its hidden folder go. Asked without reading the
// folder, which a drop folder forbids; where statx does not answer (a filter that refuses it,
// a file system that does not say), the folder's flags where it can be read; false where
// neither says.
bool append_only(const Folder& folder) {
#if defined(__linux__)
#if defined(STATX_ATTR_APPEND)
    struct statx status;
    if (call([&] { return ::statx(folder.fd.get(), "", AT_EMPTY_PATH, 0, &status); }) == 0 &&
        (status.stx_attributes_mask & STATX_ATTR_APPEND))
        return status.stx_attributes & STATX_ATTR_APPEND;
#endif
    int flags = 0;
    return folder.readable && call([&] { return ::ioctl(folder.fd.get(), FS_IOC_GETFLAGS, &flags); }) == 0 &&
           (flags & FS_APPEND_FL);
#else
    (void)folder;
    return false;
#endif
}

// The folders where a hidden folder could not be removed once its file took the name, held
// open: for the rest of the process their writes are made in place, so that no write leaves
// another folder there. Held, so that no other folder can come to have their inode.
struct Kept {
    Descriptor fd;
    struct stat status;
};
std::mutex kept_lock;
std::vector<Kept> kept_folders;

// Where the links from `name` of the held `start` lead, followed as the kernel's open follows
// them, each folder on the way held (by the link's text, relative to the folder the link lies
// in): the folder and name they end at, a file or a name that does not exist. Not `ok` where
// the kernel's open is the one to resolve them: a link of the process file system (an open
// file's name: /dev/stdout, /proc/self/fd/N), a text that names a folder, too many links.
struct End {
    Folder folder;  // unset where the end lies in `start`
    std::string name;
    struct stat status {};
    bool exists = false, ok = false;
};

End follow(const Folder& start, std::string name, py::handle caller) {
    End end;
    const Folder* at = &start;
    for (int hop = 0; hop < 40; ++hop) {
        if (call([&] { return ::fstatat(at->fd.get(), name.c_str(), &end.status, AT_SYMLINK_NOFOLLOW); }) != 0) {
            if (errno != ENOENT) return end;
            end.name = name;
            end.ok = true;
            return end;
        }
        if (!S_ISLNK(end.status.st_mode)) {
            end.name = name;
            end.exists = end.ok = true;
            return end;
        }
#if defined(__linux__)
        if (file_system_of(at->fd.get()) == 0x9fa0) return end;  // proc
#endif
        const std::string link = link_text(at->fd.get(), name);
        if (link.empty() || a_folder_s_own(base_of(link))) return end;
        const std::string dir = folder_of(link);
        name = base_of(link);
        if (dir == ".") continue;
        const std::string absolute =
            dir[0] == '/' ? dir : at->absolute.empty() ? std::string() : at->absolute + "/" + dir;
        Folder next = hold_folder(at->fd.get(), dir, absolute);
        if (!next) {
            stop_for_want(errno, caller);
            return end;
        }
        end.folder = std::move(next);
        at = &end.folder;
    }
    return end;
}

// The new file a write in place makes, made first by this write and held open until the write
// ends: what a failure removes is this inode in this folder, whatever the path leads to by then,
// and no other file can come to have its inode meanwhile.
struct Made {
    int folder = -1;
    std::string name;
    Descriptor file;
    struct stat made {};
    long lent = -1;  // the mode it was made with, where the owner's read and write bits are lent

    // Moves the file aside to a name of this write's own, then removes it there once it is
    // checked to be the file made here; another program's file that took the name meanwhile is
    // put back.
    void remove(py::handle os) const {
        struct stat now;
        if (!file || !ours(name, now)) return;  // another program's file took the name: never moved
        const std::string aside = slot_name(form_of(os, name), random_part(os));
        const long moved = call([&] {
            return ::syscall(SYS_renameat2, folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE);
        });
        if (moved != 0) {
            // A file system without such a rename: removed where it is, once checked.
            if (one_of(errno, {EINVAL, ENOSYS}) && ours(name, now))
                (void)call([&] { return ::unlinkat(folder, name.c_str(), 0); });
            return;
        }
        if (ours(aside, now)) {
            (void)call([&] { return ::unlinkat(folder, aside.c_str(), 0); });
            return;
        }
        (void)call([&] {
            return ::syscall(SYS_renameat2, folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
        });
    }
    bool ours(const std::string& entry, struct stat& now) const {
        return call([&] { return ::fstatat(folder, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW); }) == 0 &&
               same_file(now, made);
    }
    // After a write that returned: whether it wrote the file (opened it to write: its time is no
    // longer the one it was made with); one it wrote gets back the mode a plain open gives it.
    bool written() const {
        struct stat now;
        if (!file || stat_of(file.get(), now) != 0) return true;
        if (lent >= 0) (void)call([&] { return ::fchmod(file.get(), static_cast<mode_t>(lent)); });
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
    made.file = Descriptor(call([&] {
        return ::openat(made.folder, place.target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }));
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
    made.lent = lend(made.file.get(), S_IRUSR | S_IWUSR);
    made.name = place.target;
    return made;
}

}  // namespace

bool may_stand_in(const struct stat& old) { return old.st_uid == ::geteuid() && may_give_group(old.st_gid); }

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

bool keeps_its_entries(int folder) {
    {
        std::lock_guard<std::mutex> hold(kept_lock);
        if (kept_folders.empty()) return false;  // the usual case: no look at the folder
    }
    struct stat status;
    if (stat_of(folder, status) != 0) return false;
    std::lock_guard<std::mutex> hold(kept_lock);
    for (const Kept& kept : kept_folders)
        if (same_file(kept.status, status)) return true;
    return false;
}

void remember_kept_entries(int folder) {
    Kept kept;
    kept.fd = Descriptor(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!kept.fd || stat_of(kept.fd.get(), kept.status) != 0) return;
    std::lock_guard<std::mutex> hold(kept_lock);
    for (const Kept& other : kept_folders)
        if (same_file(other.status, kept.status)) return;
    kept_folders.push_back(std::move(kept));
}

py::object Place::handed(py::handle os) const {
    const std::string where = folder ? folder.where() : std::string();
    return where.empty() || target.empty() ? given : text(os, where + "/" + target);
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
    const py::object caller = os.attr("fspath")(path);
    const std::string given = os.attr("fsencode")(name).cast<std::string>();
    // What no open takes (an empty name, a NUL in it) or a folder's name (a slash at its end, a
    // last part "." or ".."): the writer's own open reports it.
    if (given.empty() || given.find('\0') != std::string::npos || given.back() == '/') return place;
    const std::string base = base_of(given);
    if (a_folder_s_own(base)) return place;
    // The folder the name lies in, resolved once, as an open of the name resolves it; its
    // absolute path only names it where /proc does not, and never from a working folder that
    // cannot be told.
    const std::string folder_name = folder_of(given);
    Folder asked = hold_folder(AT_FDCWD, folder_name, folder_name[0] == '/' ? folder_name : std::string());
    // No such folder, or none this process may search: the writer's own open gives the error.
    if (!asked) {
        stop_for_want(errno, caller);
        return place;
    }
    if (asked.absolute.empty() && proc_entry(asked.fd.get()).empty()) {
        std::vector<char> cwd(PATH_MAX + 1);
        if (call([&] { return ::getcwd(cwd.data(), cwd.size()) ? 0 : -1; }) == 0)
            asked.absolute = std::string(cwd.data()) + "/" + folder_name;
    }
    place.asked = base;

    Descriptor reached_fd;
    struct stat reached;
    // A look that another program's rename overtook (the target replaced or renamed away between
    // the open and the look at its name, or before the permission check) is taken again.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100) return place;
#if defined(O_PATH)
        // What the kernel's own open reaches, following links as it follows them (its rules for
        // links in sticky folders, a nosymfollow mount), without opening the file itself (no
        // side effect on a FIFO or a device, no permission needed).
        reached_fd = Descriptor(call([&] { return ::openat(asked.fd.get(), base.c_str(), O_PATH | O_CLOEXEC); }));
#else
        reached_fd = Descriptor(
            call([&] { return ::openat(asked.fd.get(), base.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
#endif
        // Refused (a link the kernel does not follow here, a name through a file, no
        // permission): the writer's own open gives the error.
        if (!reached_fd && errno != ENOENT) {
            stop_for_want(errno, caller);
            return place;
        }
        if (reached_fd && (stat_of(reached_fd.get(), reached) != 0 || !S_ISREG(reached.st_mode)))
            return place;  // a device, a pipe, a folder: the writer's to open
        End end = follow(asked, base, caller);
        if (!end.ok) return place;
        Folder& folder = end.folder ? end.folder : asked;
        if (!reached_fd) {
            if (end.exists) continue;  // made since
            // A new file, or a dangling link's target (the kernel's open follows the link here,
            // or the look above was refused): a new file beside it, as for any new file, so that
            // nothing is ever at the name but the whole new file.
            place.folder = std::move(folder);
            place.target = end.name;
            place.make = true;
            break;
        }
        if (!end.exists || !same_file(end.status, reached)) continue;
        // One this process may not write (asked for its effective ids, as its open is) is the
        // writer's to refuse; one of another owner, or of a group this process cannot give, is
        // written in place: a new file would keep neither.
        if (call([&] { return ::faccessat(folder.fd.get(), end.name.c_str(), W_OK, AT_EACCESS); }) != 0) {
            if (errno == ENOENT) continue;  // renamed away since the look
            return place;
        }
        place.folder = std::move(folder);
        place.target = end.name;
        if (!may_stand_in(end.status)) return place;
        place.existed = true;
        place.old = end.status;
        break;
    }
    if (on_a_kernel_file_system(place.folder.fd.get()) || (place.existed && on_a_kernel_file_system(reached_fd.get())))
        return place;
    if (append_only(place.folder) || keeps_its_entries(place.folder.fd.get())) {
        place.make = false;  // nothing a write makes there can go again
        return place;
    }
    place.way = Way::replace;
    return place;
}

void in_place(py::handle os, const Place& place, const std::function<void(py::handle)>& write) {
    const Made made = make_first(place);
    // The file made first is handed through its own descriptor: the write reaches that file
    // even where another program saved its own under the name meanwhile.
    const std::string own = made.file ? proc_entry(made.file.get()) : std::string();
    const py::object handed = own.empty() ? place.handed(os) : text(os, own);
    try {
        write(handed);
    } catch (py::error_already_set& e) {
        made.remove(os);
        if (!own.empty() && e.matches(PyExc_OSError))
            quietly([&] {
                if (compare(e.value().attr("filename"), handed, Py_EQ)) e.value().attr("filename") = place.given;
            });
        throw;
    } catch (...) {
        made.remove(os);
        throw;
    }
    struct stat now;
    // A write that wrote nothing leaves nothing, and says so; one whose file lost the name to
    // another program's file meanwhile did not take the name either.
    if (made.written() && (!made.file || made.ours(made.name, now))) return;
    made.remove(os);
    fail(ENOENT, place.given);
}

void copy_in_place(py::handle os, int source, const Folder& folder, const std::string& target,
                   const struct stat& checked) {
    struct stat new_status, status;
    if (stat_of(source, new_status) != 0) fail(errno, text(os, target));
    // The file checked and no other: never a link or a pipe put in its place since.
    const Descriptor out(os.attr("open")(
        text(os, target),
        flag(os, "O_WRONLY") | flag(os, "O_CLOEXEC") | flag(os, "O_NOFOLLOW") | flag(os, "O_NONBLOCK"),
        py::arg("dir_fd") = folder.fd.get()));
    const int fd = out.get();
    if (stat_of(fd, status) != 0 || !S_ISREG(status.st_mode) || !same_file(status, checked))
        fail(ESTALE, text(os, target));
    int failed = 0;
#if defined(FALLOC_FL_KEEP_SIZE)
    // Room for the whole new file first, so that a full disk stops the write before any of the
    // old file is lost.
    if (new_status.st_size > 0 &&
        call([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, new_status.st_size); }) != 0 &&
        !one_of(errno, {EOPNOTSUPP, ENOSYS, EINVAL}))
        failed = errno;
#endif
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    while (!failed) {
        const ssize_t got = call([&] { return ::pread(source, buffer.data(), buffer.size(), offset); });
        if (got < 0) failed = errno;
        if (got <= 0) break;
        for (ssize_t done = 0; done < got && !failed;) {
            const ssize_t put = call([&] {
                return ::pwrite(fd, buffer.data() + done, static_cast<size_t>(got - done), offset + done);
            });
            if (put < 0) failed = errno;
            else done += put;
        }
        offset += got;
    }
    if (!failed && call([&] { return ::ftruncate(fd, offset); }) != 0) failed = errno;
    // A failed copy gives back the room it took past the old end (a truncation to the file's
    // own length frees what was reserved beyond it).
    if (failed && stat_of(fd, status) == 0) (void)call([&] { return ::ftruncate(fd, status.st_size); });
    if (failed) fail(failed, text(os, target));
    again([&] { return os.attr("fsync")(out.number()); });
}

}  // namespace kit::files
