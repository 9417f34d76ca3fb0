// Where the writer writes a path: replaced by a new file, written in place as a plain write
// would, or copied into once the rename is refused. Each answer comes from what the kernel
// says of the path (what its own open reaches, the file system a link lies on, the owner and
// group, the folder's flags), never from the path's text.
#include "files_parts.h"

#include "kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif
#include <sys/file.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kit::files {

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the link at `path` leads: its text, a relative one from the folder the link lies in, as
// the kernel resolves it; empty where the text cannot be read.
std::string followed(const std::string& path) {
    std::vector<char> text(4097);
    const ssize_t got = ::readlink(path.c_str(), text.data(), text.size());
    if (got <= 0 || static_cast<size_t>(got) >= text.size()) return std::string();
    const std::string next(text.data(), static_cast<size_t>(got));
    return next[0] == '/' ? next : folder_of(path) + "/" + next;
}

// What the kernel's own open of `path` reaches, following links as it follows them (its rules
// for links in sticky folders, a nosymfollow mount), without opening the file itself (no side
// effect on a FIFO or a device, no permission needed): 0, or the errno of the refusal.
int reach(const std::string& path, struct stat& reached) {
#if defined(O_PATH)
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno;
    const int failed = ::fstat(fd, &reached) == 0 ? 0 : errno;
    ::close(fd);
    return failed;
#else
    return ::stat(path.c_str(), &reached) == 0 ? 0 : errno;
#endif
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
        const std::string folder = folder_of(path);
        struct statfs fs;
        if (::statfs(folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return true;
        path = followed(path);
        if (path.empty()) return false;
    }
#else
    (void)path;
#endif
    return false;
}

// Whether the folder takes new entries but lets none be renamed over or removed (append-only):
// there no new file could take the name, nor its hidden folder go. Asked without reading the
// folder, which a drop folder forbids; where statx does not answer (a filter that refuses it,
// a file system that does not say), the folder's flags, where it opens; false where neither says.
bool append_only(const std::string& folder) {
#if defined(__linux__)
#if defined(STATX_ATTR_APPEND)
    struct statx status;
    if (::statx(AT_FDCWD, folder.c_str(), 0, 0, &status) == 0 && (status.stx_attributes_mask & STATX_ATTR_APPEND))
        return status.stx_attributes & STATX_ATTR_APPEND;
#endif
    Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    return opened && ::ioctl(opened.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL);
#else
    (void)folder;
    return false;
#endif
}

// The folders where a hidden folder could not be removed once its file took the name, by device
// and inode: for the rest of the process their writes are made in place, so that no write leaves
// another folder there.
std::mutex kept_lock;
std::set<std::pair<dev_t, ino_t>> kept_folders;

// Whether `folder` lies on one of the kernel's own file systems (processes, devices, control
// groups, tracing, security modules and the like), where a file is a setting of the kernel's and
// a new entry a new object of its (a mkdir in a control group makes one): written in place.
bool on_a_kernel_file_system(const std::string& folder) {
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
    if (::statfs(folder.c_str(), &fs) != 0) return false;
    const uint32_t kind = static_cast<uint32_t>(static_cast<unsigned long>(fs.f_type) & 0xffffffffu);
    for (uint32_t k : kinds)
        if (k == kind) return true;
#else
    (void)folder;
#endif
    return false;
}

// Whether this process may give a file of its own the group `gid` (one of its groups, or any
// as root): only then is the new file of the old one's group.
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

// The path of `path`, every link in it resolved by its text; empty where that fails.
std::string resolved(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string out(real);
    std::free(real);
    return out;
}

// What a dangling link names, where a write through it would make that file: the file a failed
// write removes again. Empty where the link leads to another link or no folder.
std::string dangling_target(const std::string& link) {
    const std::string named = followed(link);
    struct stat status;
    if (named.empty() || ::lstat(named.c_str(), &status) == 0 || errno != ENOENT) return std::string();
    return named;
}

// The path a write of `name` opens, fixed once: absolute, so that no later chdir (another
// thread's, the writer's own) moves any step of the write to another file; as given only where
// the absolute form, with the hidden folder in it, is past what a system call takes, or where
// the working folder is gone (a plain open of a relative name still works there).
py::object fixed(py::handle os, py::handle name) {
    py::object ospath = os.attr("path");
    py::object given = py::reinterpret_borrow<py::object>(name);
    if (truth(ospath.attr("isabs")(name))) return given;
    py::object absolute;
    try {
        absolute = ospath.attr("join")(os.attr("getcwd")(), name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return given;
    }
    // The shortest hidden file's path: ".<hash>.<slot>.tmp/" (16 characters) beside the name.
    return py::len(os.attr("fsencode")(absolute)) + 16 < static_cast<size_t>(PATH_MAX) ? absolute : given;
}

// The new file a write in place makes, made first by this write with its folder held open:
// what a failure removes is this inode in this folder, whatever the path leads to by then.
struct Made {
    Descriptor folder;
    std::string name;
    struct stat made {};

    // Whether the file of the name in the folder is still the one made here (its status in `now`).
    bool still_ours(struct stat& now) const {
        return folder && ::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, made);
    }
    void remove() const {
        struct stat now;
        if (still_ours(now)) (void)::unlinkat(folder.get(), name.c_str(), 0);
    }
    // After a write that returned: a file it never opened to write (still empty, still of the
    // time it was made with) goes, as a write that wrote nothing leaves nothing.
    void remove_if_unwritten() const {
        struct stat now;
        if (still_ours(now) && now.st_size == 0 && now.st_mtim.tv_sec == made.st_mtim.tv_sec &&
            now.st_mtim.tv_nsec == made.st_mtim.tv_nsec)
            (void)::unlinkat(folder.get(), name.c_str(), 0);
    }
};

Made make_first(const NewEntry& entry) {
    Made made;
    if (!entry) return made;
#if defined(O_PATH)
    made.folder = Descriptor(::open(entry.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
#else
    made.folder = Descriptor(::open(entry.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
    if (!made.folder) return made;
    // Made here or not at all: where a file took the name since, or the folder refuses, the
    // write's own open decides and nothing is removed after it.
    Descriptor file(::openat(made.folder.get(), entry.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0666));
    if (!file) {
        made.folder.reset();
        return made;
    }
    // A time no write leaves (the start of the epoch), which any write's open or truncation replaces.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    (void)::futimens(file.get(), times);
    if (::fstat(file.get(), &made.made) != 0) {
        made.folder.reset();  // cannot be told apart later: left to the write
        return made;
    }
    made.name = entry.name;
    return made;
}

}  // namespace

bool keeps_its_entries(const std::string& folder) {
    {
        std::lock_guard<std::mutex> hold(kept_lock);
        if (kept_folders.empty()) return false;  // the usual case: no look at the folder
    }
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0) return false;
    std::lock_guard<std::mutex> hold(kept_lock);
    return kept_folders.count({status.st_dev, status.st_ino}) > 0;
}

void remember_kept_entries(const std::string& folder) {
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0) return;
    std::lock_guard<std::mutex> hold(kept_lock);
    kept_folders.insert({status.st_dev, status.st_ino});
}

Place place_of(py::handle os, py::handle path) {
    Place place;
    py::object text;
    try {
        text = os.attr("fsdecode")(os.attr("fspath")(path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        place.way = Way::alone;  // a file object, or what the writer refuses in its own words
        return place;
    }
    const std::string given = os.attr("fsencode")(text).cast<std::string>();
    place.name = text;
    // What no open takes (an empty name, a NUL in it) or a folder's name (a slash at its end):
    // the writer's own open reports it.
    if (given.empty() || given.find('\0') != std::string::npos || given.back() == '/') return place;
    place.name = fixed(os, text);
    const std::string encoded = os.attr("fsencode")(place.name).cast<std::string>();
    auto decoded = [&](const std::string& bytes) { return os.attr("fsdecode")(py::bytes(bytes)); };
    std::string target;
    struct stat reached, own;
    // A look that another program's rename overtook (the target replaced or renamed away between
    // the open and the look at its name, or before the permission check) is taken again.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100) return place;
        place.target = place.name, target = encoded;
        place.made = NewEntry();
        if (const int refused = reach(encoded, reached)) {
            // Refused (a link the kernel does not follow here, a name through a file, no
            // permission): the writer's own open gives the error. No such file: a new one, but
            // for a dangling link, whose target the kernel's own open makes or refuses to make.
            if (refused != ENOENT) return place;
            if (::lstat(encoded.c_str(), &own) == 0) {
                if (!S_ISLNK(own.st_mode)) continue;  // made since
                // (Nothing made in an append-only folder could go again.)
                const std::string named = dangling_target(encoded);
                if (!named.empty() && !append_only(folder_of(named))) place.made = {folder_of(named), base_of(named)};
                return place;
            }
            if (errno != ENOENT) return place;
            place.made = {folder_of(encoded), base_of(encoded)};
            break;
        }
        if (!S_ISREG(reached.st_mode)) return place;  // a device, a pipe, a folder: the writer's to open
        if (::lstat(encoded.c_str(), &own) != 0) continue;
        if (S_ISLNK(own.st_mode)) {
            if (through_a_descriptor(encoded)) return place;  // standard output by a name
            // The file the open reached, by the name it has in its own folder.
            target = resolved(encoded);
            if (target.empty() || ::lstat(target.c_str(), &own) != 0 || !same_file(own, reached)) continue;
            place.target = decoded(target);
        } else if (!S_ISREG(own.st_mode)) {
            continue;
        }
        // One this process may not write (asked for its effective ids, as its open is) is the
        // writer's to refuse; one of another owner, or of a group this process cannot give, is
        // written in place: a new file would keep neither.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            if (errno == ENOENT) continue;  // renamed away since the look
            return place;
        }
        if (own.st_uid != ::geteuid() || !may_give_group(own.st_gid)) return place;
        place.existed = true;
        place.old = own;
        break;
    }
    const std::string folder = folder_of(target);
    if (on_a_kernel_file_system(folder)) return place;
    if (append_only(folder) || keeps_its_entries(folder)) {
        place.made = NewEntry();  // nothing a write makes there can go again
        return place;
    }
    place.way = Way::replace;
    return place;
}

void in_place(const Place& place, const std::function<void(py::handle)>& write) {
    const Made made = make_first(place.made);
    try {
        write(place.name);
    } catch (...) {
        made.remove();
        throw;
    }
    made.remove_if_unwritten();
}

void copy_in_place(py::handle os, int source, py::handle target) {
    struct stat new_status;
    if (::fstat(source, &new_status) != 0) raise_os_error(PyExc_OSError, errno, target);
    const Descriptor out(os.attr("open")(target, flag(os, "O_WRONLY") | flag(os, "O_CLOEXEC")));
    const int fd = out.get();
    // One copy into the file at a time: a second waits for the first to finish, so that the
    // file is left as the last copy, whole (not one copy's bytes cut or padded by another's
    // truncation). The lock goes with the descriptor. Where the file system takes no lock, the
    // copies are not ordered.
    for (;;) {
        int locked, code;
        {
            py::gil_scoped_release release;
            locked = ::flock(fd, LOCK_EX);
            code = errno;
        }
        if (locked == 0 || code != EINTR) break;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // a Ctrl-C while it waits
    }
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
    if (failed) raise_os_error(PyExc_OSError, failed, target);
    os.attr("fsync")(out.number());
}

}  // namespace kit::files
