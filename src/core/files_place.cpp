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
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace kit::files {

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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
// folder, which a drop folder forbids; false where the file system does not say.
bool append_only(const std::string& folder) {
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
    struct statx status;
    return ::statx(AT_FDCWD, folder.c_str(), 0, 0, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_APPEND) && (status.stx_attributes & STATX_ATTR_APPEND);
#else
    (void)folder;
    return false;
#endif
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

}  // namespace

Place place_of(py::handle os, py::handle path) {
    Place place;
    try {
        place.name = os.attr("fsdecode")(os.attr("fspath")(path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        place.way = Way::alone;  // a file object, or what the writer refuses in its own words
        return place;
    }
    const std::string encoded = os.attr("fsencode")(place.name).cast<std::string>();
    // What no open takes (an empty name, a NUL in it) or a folder's name (a slash at its end):
    // the writer's own open reports it.
    if (encoded.empty() || encoded.find('\0') != std::string::npos || encoded.back() == '/') return place;
    auto decoded = [&](const std::string& bytes) { return os.attr("fsdecode")(py::bytes(bytes)); };
    std::string target;
    struct stat reached, own;
    // A look that another write's rename overtook (the link's target replaced between the open
    // and the look at its name) is taken again.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100) return place;
        place.target = place.name, target = encoded;
        if (const int refused = reach(encoded, reached)) {
            // Refused (a link the kernel does not follow here, a name through a file, no
            // permission): the writer's own open gives the error. No such file: a new one, but
            // for a dangling link, whose target the kernel's own open makes or refuses to make.
            if (refused != ENOENT) return place;
            if (::lstat(encoded.c_str(), &own) == 0) {
                if (!S_ISLNK(own.st_mode)) continue;  // made since
                const std::string named = dangling_target(encoded);
                if (!named.empty()) place.made = decoded(named);
                return place;
            }
            if (errno != ENOENT) return place;
            place.made = place.name;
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
        // One that cannot be written is the writer's to refuse; one of another owner, or of a
        // group this process cannot give, is written in place: a new file would keep neither.
        if (::access(target.c_str(), W_OK) != 0 || own.st_uid != ::geteuid() || !may_give_group(own.st_gid))
            return place;
        place.existed = true;
        place.old = own;
        break;
    }
    if (append_only(folder_of(target))) return place;
    place.way = Way::replace;
    return place;
}

void in_place(py::handle os, py::handle path, py::handle made, const std::function<void(py::handle)>& write) {
    if (made.is_none()) {
        write(path);
        return;
    }
    try {
        write(path);
    } catch (...) {
        quietly([&] {
            if (truth(os.attr("path").attr("isfile")(made))) os.attr("remove")(made);
        });
        throw;
    }
}

void copy_in_place(py::handle os, py::handle source, py::handle target) {
    const int in = source.cast<int>();
    struct stat new_status;
    if (::fstat(in, &new_status) != 0) raise_os_error(PyExc_OSError, errno, target);
    py::object out = os.attr("open")(target, flag(os, "O_WRONLY") | flag(os, "O_CLOEXEC"));
    try {
        const int fd = out.cast<int>();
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
                const ssize_t got = ::pread(in, buffer.data(), buffer.size(), offset);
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
        os.attr("fsync")(out);
    } catch (...) {
        quietly([&] { os.attr("close")(out); });
        throw;
    }
    os.attr("close")(out);
}

}  // namespace kit::files
