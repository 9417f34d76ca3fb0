// Where the writer writes a path: replaced by a new file, written in place as a plain write
// would, or copied into once the rename is refused. Each answer comes from what the kernel
// says of what the path reaches (what its own open reaches, the file system that lies on, the
// owner and group, the folder's flags), never from the path's text; the look holds the folder
// it found, and every later step is taken relative to it.
#include "files_parts.h"

#include "kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace kit::files {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_entry(int folder, const std::string& name, int fd) {
    struct stat entry, open;
    return ::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           same_file(entry, open);
}

py::object text(py::handle os, const std::string& bytes) { return os.attr("fsdecode")(py::bytes(bytes)); }

py::object Folder::path(py::handle os, const std::string& entry) const { return text(os, name + "/" + entry); }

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
    if (code == EMFILE || code == ENFILE || code == ENOMEM) raise_os_error(PyExc_OSError, code, name);
}

// The name of the descriptor `fd` under /proc/self/fd, where that is the file open at `fd`.
std::string descriptor_entry(int fd) {
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    struct stat by_name, open;
    if (::stat(entry.c_str(), &by_name) == 0 && ::fstat(fd, &open) == 0 && same_file(by_name, open)) return entry;
    return std::string();
}

Folder held(int fd, const std::string& absolute) {
    Folder folder;
    folder.fd = Descriptor(fd);
    if (!folder.fd) return folder;
    folder.name = descriptor_entry(fd);
    if (folder.name.empty()) folder.name = absolute;
    return folder;
}

// The folder opened to read where it may be read (a flush of its entries needs that), else
// by its path alone (a drop folder: search and write, no read).
int open_folder(int at, const std::string& name, bool& readable) {
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    readable = fd >= 0;
#if defined(O_PATH)
    if (fd < 0 && errno == EACCES) fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    return fd;
}

// The text of the link `name` of `folder`; empty where it cannot be read.
std::string link_text(int folder, const std::string& name) {
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t got = ::readlinkat(folder, name.c_str(), text.data(), text.size());
    if (got <= 0 || static_cast<size_t>(got) >= text.size()) return std::string();
    return std::string(text.data(), static_cast<size_t>(got));
}

// Where the link at `path` leads: its text, a relative one from the folder the link lies in, as
// the kernel resolves it; empty where the text cannot be read.
std::string followed(const std::string& path) {
    const std::string next = link_text(AT_FDCWD, path);
    if (next.empty()) return next;
    return next[0] == '/' ? next : folder_of(path) + "/" + next;
}

// Whether the links `path` leads through pass a folder of the process file system: an open
// file reached through a descriptor's name (/proc/self/fd/N, and /dev/stdout or /dev/fd/N,
// which lead there, wherever /proc is mounted). A new file must not replace it: whoever holds
// it open would go on writing to the old one.
bool through_a_descriptor(std::string path) {
#if defined(__linux__)
    for (int hop = 0; hop < 40; ++hop) {
        struct stat own;
        if (::lstat(path.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) return false;
        struct statfs fs;
        if (::statfs(folder_of(path).c_str(), &fs) == 0 && fs.f_type == 0x9fa0) return true;  // proc
        path = followed(path);
        if (path.empty()) return false;
    }
#else
    (void)path;
#endif
    return false;
}

// The path the kernel gives the file open at `fd`; `fallback` resolved by its text where the
// kernel's is not to be had. Empty where neither names a file.
std::string kernel_path(int fd, const std::string& fallback) {
    const std::string named = link_text(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd));
    if (!named.empty()) return named[0] == '/' ? named : std::string();
    char* real = ::realpath(fallback.c_str(), nullptr);
    if (!real) return std::string();
    std::string out(real);
    std::free(real);
    return out;
}

// Whether the folder takes new entries but lets none be renamed over or removed (append-only):
// there no new file could take the name, nor its hidden folder go. Asked without reading the
// folder, which a drop folder forbids; where statx does not answer (a filter that refuses it,
// a file system that does not say), the folder's flags, where it opens; false where neither says.
bool append_only(const Folder& folder) {
#if defined(__linux__)
#if defined(STATX_ATTR_APPEND)
    struct statx status;
    if (::statx(folder.fd.get(), "", AT_EMPTY_PATH, 0, &status) == 0 &&
        (status.stx_attributes_mask & STATX_ATTR_APPEND))
        return status.stx_attributes & STATX_ATTR_APPEND;
#endif
    Descriptor opened;
    int fd = folder.fd.get();
    if (!folder.readable) {
        opened = Descriptor(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        fd = opened.get();
    }
    int flags = 0;
    return fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL);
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

// Whether the file open at `fd` lies on one of the kernel's own file systems (processes,
// devices, control groups, tracing, security modules and the like), where a file is a setting
// of the kernel's and a new entry a new object of its (a mkdir in a control group makes one):
// written in place. Asked of the file itself, since such a file can be mounted onto a plain
// folder's file.
bool on_a_kernel_file_system(int fd) {
#if defined(__linux__)
    static const uint32_t kinds[] = {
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
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    const uint32_t kind = static_cast<uint32_t>(static_cast<unsigned long>(fs.f_type) & 0xffffffffu);
    for (uint32_t k : kinds)
        if (k == kind) return true;
#else
    (void)fd;
#endif
    return false;
}

// The new file a write in place makes, made first by this write and held open until the write
// ends: what a failure removes is this inode in this folder, whatever the path leads to by then,
// and no other file can come to have its inode meanwhile.
struct Made {
    int folder = -1;
    std::string name;
    Descriptor file;
    struct stat made {};
    bool lent = false;  // the owner's read and write bits, lent while the write opens the file

    // Whether the file of the name in the folder is still the one made here (its status in `now`).
    bool still_ours(struct stat& now) const {
        return file && ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, made);
    }
    void remove() const {
        struct stat now;
        if (still_ours(now)) (void)::unlinkat(folder, name.c_str(), 0);
    }
    // After a write that returned: a file it never opened to write (still empty, still of the
    // time it was made with) goes, as a write that wrote nothing leaves nothing; one it wrote
    // gets back the mode a plain open gives it.
    void finish() const {
        struct stat now;
        if (still_ours(now) && now.st_size == 0 && now.st_mtim.tv_sec == made.st_mtim.tv_sec &&
            now.st_mtim.tv_nsec == made.st_mtim.tv_nsec) {
            (void)::unlinkat(folder, name.c_str(), 0);
            return;
        }
        if (lent) (void)::fchmod(file.get(), made.st_mode & 07777);
    }
};

Made make_first(const Place& place) {
    Made made;
    if (!place.made) return made;
    made.folder = place.made.own ? place.made.own.fd.get() : place.folder.fd.get();
    // Made here or not at all: where a file took the name since, or the folder refuses, the
    // write's own open decides and nothing is removed after it.
    made.file = Descriptor(::openat(made.folder, place.made.name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!made.file) return made;
    // A time no write leaves (the start of the epoch), which any write's open or truncation replaces.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    (void)::futimens(made.file.get(), times);
    if (::fstat(made.file.get(), &made.made) != 0) {
        made.file.reset();  // cannot be told apart later: left to the write
        return made;
    }
    // A umask without the owner's write bit: a plain open that makes the file writes it all the
    // same, so the write's own open of the file made here must too.
    if ((made.made.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
        made.lent = ::fchmod(made.file.get(), (made.made.st_mode & 07777) | S_IRUSR | S_IWUSR) == 0;
    made.name = place.made.name;
    return made;
}

}  // namespace

Folder hold_folder(const std::string& path, const std::string& absolute) {
    bool readable = false;
    const int fd = open_folder(AT_FDCWD, path, readable);
    Folder folder = held(fd, absolute);
    folder.readable = readable;
    return folder;
}

Folder hold_folder_in(const Folder& parent, const std::string& name) {
    bool readable = false;
    const int fd = open_folder(parent.fd.get(), name, readable);
    Folder folder = held(fd, name[0] == '/' ? name : parent.name + "/" + name);
    folder.readable = readable;
    return folder;
}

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
    if (::fstat(folder, &status) != 0) return false;
    std::lock_guard<std::mutex> hold(kept_lock);
    for (const Kept& kept : kept_folders)
        if (same_file(kept.status, status)) return true;
    return false;
}

void remember_kept_entries(int folder) {
    Kept kept;
    kept.fd = Descriptor(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!kept.fd || ::fstat(kept.fd.get(), &kept.status) != 0) return;
    std::lock_guard<std::mutex> hold(kept_lock);
    for (const Kept& other : kept_folders)
        if (same_file(other.status, kept.status)) return;
    kept_folders.push_back(std::move(kept));
}

py::object Place::handed(py::handle os) const {
    if (made && made.own) return made.own.path(os, made.name);
    if (through_folder) return folder.path(os, target);
    return given;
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
    const std::string given = os.attr("fsencode")(name).cast<std::string>();
    // What no open takes (an empty name, a NUL in it) or a folder's name (a slash at its end, a
    // last part "." or ".."): the writer's own open reports it.
    if (given.empty() || given.find('\0') != std::string::npos || given.back() == '/') return place;
    const std::string base = base_of(given);
    if (a_folder_s_own(base)) return place;
    // The folder the name lies in, resolved once, as an open of the name resolves it; its
    // absolute path only names it where /proc/self/fd does not.
    const std::string folder_name = folder_of(given);
    std::string absolute = folder_name;
    if (folder_name[0] != '/') {
        std::vector<char> cwd(PATH_MAX + 1);
        absolute = ::getcwd(cwd.data(), cwd.size()) ? std::string(cwd.data()) + "/" + folder_name : std::string();
    }
    Folder asked = hold_folder(folder_name, absolute);
    // No such folder, or none this process may search: the writer's own open gives the error.
    if (!asked) {
        const int code = errno;
        stop_for_want(code, os.attr("fspath")(path));
        return place;
    }
    place.asked = base;

    Descriptor reached_fd;
    struct stat reached, own;
    // A look that another program's rename overtook (the target replaced or renamed away between
    // the open and the look at its name, or before the permission check) is taken again.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100) return place;
        place.made = NewEntry();
#if defined(O_PATH)
        // What the kernel's own open reaches, following links as it follows them (its rules for
        // links in sticky folders, a nosymfollow mount), without opening the file itself (no
        // side effect on a FIFO or a device, no permission needed).
        reached_fd = Descriptor(::openat(asked.fd.get(), base.c_str(), O_PATH | O_CLOEXEC));
#else
        reached_fd = Descriptor(::openat(asked.fd.get(), base.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
#endif
        if (!reached_fd) {
            // Refused (a link the kernel does not follow here, a name through a file, no
            // permission): the writer's own open gives the error. No such file: a new one, but
            // for a dangling link, whose target the kernel's own open makes or refuses to make.
            if (errno != ENOENT) {
                const int code = errno;
                stop_for_want(code, os.attr("fspath")(path));
                return place;
            }
            if (::fstatat(asked.fd.get(), base.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0) {
                if (!S_ISLNK(own.st_mode)) continue;  // made since
                const std::string named = link_text(asked.fd.get(), base);
                place.folder = std::move(asked);
                place.target = base;
                place.through_folder = true;
                if (named.empty() || a_folder_s_own(base_of(named))) return place;
                // The folder it leads to, from the link's own folder (a relative text).
                Folder leads_to = hold_folder_in(place.folder, folder_of(named));
                struct stat there;
                // (Nothing made in an append-only folder could go again; a link to a link is the
                // kernel's to follow.)
                if (leads_to && ::fstatat(leads_to.fd.get(), base_of(named).c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 &&
                    errno == ENOENT && !append_only(leads_to)) {
                    place.made.own = std::move(leads_to);
                    place.made.name = base_of(named);
                    place.folder = Folder();  // the write is handed the made file's folder: one descriptor less
                }
                return place;
            }
            if (errno != ENOENT) return place;
            place.made.name = base;
            place.folder = std::move(asked);
            place.target = base;
            place.through_folder = true;
            break;
        }
        if (::fstat(reached_fd.get(), &reached) != 0) return place;
        if (!S_ISREG(reached.st_mode)) return place;  // a device, a pipe, a folder: the writer's to open
        if (::fstatat(asked.fd.get(), base.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Folder leads_to;
        std::string target = base;
        if (S_ISLNK(own.st_mode)) {
            if (through_a_descriptor(asked.name + "/" + base)) return place;  // standard output by a name
            // The file the open reached, by the name the kernel gives it in its own folder.
            const std::string where = kernel_path(reached_fd.get(), absolute + "/" + base);
            if (where.empty()) return place;
            leads_to = hold_folder(folder_of(where), folder_of(where));
            target = base_of(where);
            if (!leads_to || ::fstatat(leads_to.fd.get(), target.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 ||
                !same_file(own, reached))
                continue;
        } else if (!S_ISREG(own.st_mode)) {
            continue;
        }
        Folder& folder = leads_to ? leads_to : asked;
        // One this process may not write (asked for its effective ids, as its open is) is the
        // writer's to refuse; one of another owner, or of a group this process cannot give, is
        // written in place: a new file would keep neither.
        if (::faccessat(folder.fd.get(), target.c_str(), W_OK, AT_EACCESS) != 0) {
            if (errno == ENOENT) continue;  // renamed away since the look
            return place;
        }
        place.folder = std::move(folder);
        place.target = target;
        place.through_folder = true;
        if (!may_stand_in(own)) return place;
        place.existed = true;
        place.old = own;
        break;
    }
    if (on_a_kernel_file_system(place.folder.fd.get()) ||
        (place.existed && on_a_kernel_file_system(reached_fd.get())))
        return place;
    if (append_only(place.folder) || keeps_its_entries(place.folder.fd.get())) {
        place.made = NewEntry();  // nothing a write makes there can go again
        return place;
    }
    place.way = Way::replace;
    return place;
}

void in_place(py::handle os, const Place& place, const std::function<void(py::handle)>& write) {
    const Made made = make_first(place);
    try {
        write(place.handed(os));
    } catch (...) {
        made.remove();
        throw;
    }
    made.finish();
}

void copy_in_place(py::handle os, int source, const Folder& folder, const std::string& target) {
    struct stat new_status;
    if (::fstat(source, &new_status) != 0) raise_os_error(PyExc_OSError, errno, text(os, target));
    const Descriptor out(os.attr("open")(text(os, target), flag(os, "O_WRONLY") | flag(os, "O_CLOEXEC"),
                                         py::arg("dir_fd") = folder.fd.get()));
    const int fd = out.get();
    int failed = 0;
    {
        py::gil_scoped_release release;
#if defined(FALLOC_FL_KEEP_SIZE)
        // Room for the whole new file first, so that a full disk stops the write before any
        // of the old file is lost.
        if (new_status.st_size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, new_status.st_size) != 0 &&
            !(errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL))
            failed = errno;
#endif
        std::vector<char> buffer(1 << 20);
        off_t offset = 0;
        while (!failed) {
            const ssize_t got = ::pread(source, buffer.data(), buffer.size(), offset);
            if (got < 0) {
                if (errno != EINTR) failed = errno;
                continue;
            }
            if (got == 0) break;
            for (ssize_t done = 0; done < got && !failed;) {
                const ssize_t put = ::pwrite(fd, buffer.data() + done, static_cast<size_t>(got - done), offset + done);
                if (put < 0) {
                    if (errno != EINTR) failed = errno;
                } else {
                    done += put;
                }
            }
            offset += got;
        }
        if (!failed && ::ftruncate(fd, offset) != 0) failed = errno;
        // A failed copy gives back the room it took past the old end (a truncation to the
        // file's own length frees what was reserved beyond it).
        struct stat now;
        if (failed && ::fstat(fd, &now) == 0) (void)::ftruncate(fd, now.st_size);
    }
    if (failed) raise_os_error(PyExc_OSError, failed, text(os, target));
    os.attr("fsync")(out.number());
}

}  // namespace kit::files
