// Writing a file so that whatever stops the write leaves the file that was there or the whole
// new one.
#include "files.h"

#include "kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kit {

namespace {

// Hidden folders a file can have at once, one for each write of it still running.
constexpr int kSlots = 8;

// Calls fn(), swallowing a Python error: for clean-up after a failure, whose own error is
// the one to report, and for what only makes a write better where it works.
template <class F>
void quietly(F fn) {
    try {
        fn();
    } catch (py::error_already_set&) {
    }
}

// Calls fn(), swallowing an error but not an interrupt or an exit: for what only makes a write
// better where it works and may take a while (a left-over folder to remove).
template <class F>
void quietly_unless_stopped(F fn) {
    try {
        fn();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

int flag(py::handle os, const char* name) { return py::getattr(os, name, py::int_(0)).cast<int>(); }

// How a hidden folder is opened to hold its lock: the folder itself, never what a link names.
int folder_flags(py::handle os) {
    return flag(os, "O_RDONLY") | flag(os, "O_DIRECTORY") | flag(os, "O_CLOEXEC") | flag(os, "O_NOFOLLOW");
}

// A stable hash (FNV-1a, 32 bits) of a file's name as 8 hex digits: in the name of a hidden
// folder it tells the folders of this file from those of another with the same 40 first
// characters.
std::string name_hash(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h ^= c;
        h *= 16777619u;
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
    return hex;
}

// What a probe of a hidden folder's name found there.
enum class Found { nothing, removed, running, kept };

// Removes the hidden folder at `path` when it is a folder of this user's whose lock can be
// taken: the write that made it holds the lock while it runs, and the kernel drops it when the
// process dies, so a folder that can be locked is one a killed write left.
Found remove_if_left(py::handle os, py::handle fcntl, py::handle path) {
    py::object status;
    try {
        status = os.attr("lstat")(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return Found::nothing;
        throw;
    }
    if (!truth(import("stat").attr("S_ISDIR")(status.attr("st_mode"))) ||
        !compare(status.attr("st_uid"), os.attr("geteuid")(), Py_EQ))
        return Found::kept;
    py::object fd = os.attr("open")(path, folder_flags(os));
    Found found = Found::kept;
    try {
        try {
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX").cast<int>() | fcntl.attr("LOCK_NB").cast<int>());
            // Still the folder locked, not one that took its name since.
            if (truth(os.attr("path").attr("samestat")(os.attr("fstat")(fd), os.attr("lstat")(path)))) {
                import("shutil").attr("rmtree")(path);
                found = Found::removed;
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_BlockingIOError)) throw;
            found = Found::running;
        }
    } catch (...) {
        quietly([&] { os.attr("close")(fd); });
        throw;
    }
    os.attr("close")(fd);
    return found;
}

// The probe of one name, for clean-up: what cannot be looked at or removed is kept.
Found probe(py::handle os, py::handle fcntl, py::handle path) {
    if (!fcntl) return Found::kept;  // no locks: no telling a killed write's folder from a running one
    Found found = Found::kept;
    quietly_unless_stopped([&] { found = remove_if_left(os, fcntl, path); });
    return found;
}

// Makes `scratch` this write's folder and takes its lock: false where the name stays taken (by
// a running write, which sets `running`, or by what no write removes). An error making it
// other than the name's being taken goes on to the caller.
bool claim(py::handle os, py::handle fcntl, py::handle scratch, py::object& lock, bool& running) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            os.attr("mkdir")(scratch, 0700);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
            const Found found = probe(os, fcntl, scratch);
            if (found == Found::removed || found == Found::nothing) continue;
            running = running || found == Found::running;
            return false;
        }
        quietly([&] { os.attr("chmod")(scratch, 0700); });  // whatever the umask takes away
        if (!fcntl) return true;
        try {
            lock = os.attr("open")(scratch, folder_flags(os));
            // Where the file system takes no lock, no later write takes one to remove the folder.
            quietly_unless_stopped([&] { fcntl.attr("flock")(lock, fcntl.attr("LOCK_EX")); });
            // A later write's clean-up may have removed the folder between the mkdir and the lock.
            if (truth(os.attr("path").attr("samestat")(os.attr("fstat")(lock), os.attr("lstat")(scratch))))
                return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) {
                // No descriptor for the lock (none free): the folder goes, the error goes on.
                if (!lock.is_none()) quietly([&] { os.attr("close")(lock); });
                lock = py::none();
                quietly([&] { os.attr("rmdir")(scratch); });
                throw;
            }
        }
        if (!lock.is_none()) quietly([&] { os.attr("close")(lock); });
        lock = py::none();
    }
    return false;
}

// The path of a hidden folder: `form` (the start of its name) and `part` (its slot), in `folder`.
py::object hidden_path(py::handle os, py::handle folder, py::handle form, const std::string& part) {
    py::object hidden = py::reinterpret_borrow<py::object>(form) + py::str(part + ".tmp");
    return truth(folder) ? os.attr("path").attr("join")(folder, hidden) : hidden;
}

// An OSError's errno, or 0 for any other error.
long error_number(py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) return 0;
    py::object code = py::getattr(e.value(), "errno", py::none());
    return code.is_none() ? 0 : code.cast<long>();
}

bool one_of(long code, std::initializer_list<long> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

[[noreturn]] void raise_os_error(PyObject* type, int code, py::handle filename) {
    py::object error = py::reinterpret_borrow<py::object>(type)(code, import("os").attr("strerror")(code), filename);
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

// Takes this write's hidden folder: the first slot of `form` that no running write holds,
// removing on the way what killed writes left in every slot, so that they are found by their
// names, whatever else the folder holds. Waits while running writes hold every slot. `taken`
// is set as soon as the folder is this write's; `trying` is the name being made when an error
// stops it.
void take_folder(py::handle os, py::handle fcntl, py::handle folder, py::handle form, py::object& taken,
                 py::object& lock, py::object& trying) {
    double pause = 0.001;
    for (;;) {
        bool running = false;
        for (int k = 0; k < kSlots; ++k) {
            trying = hidden_path(os, folder, form, std::to_string(k));
            if (!taken) {
                if (claim(os, fcntl, trying, lock, running)) taken = trying;
            } else if (truth(os.attr("path").attr("lexists")(trying))) {
                probe(os, fcntl, trying);
            }
        }
        if (taken) return;
        if (!running) {
            // Every slot taken by what no write removes (or no locks to tell): a name of this
            // write's own, which no later write finds.
            for (int attempt = 0; attempt < 100; ++attempt) {
                trying = hidden_path(os, folder, form, os.attr("urandom")(4).attr("hex")().cast<std::string>());
                bool unused = false;
                if (claim(os, fcntl, trying, lock, unused)) {
                    taken = trying;
                    return;
                }
            }
            raise_os_error(PyExc_FileExistsError, EEXIST, trying);
        }
        import("time").attr("sleep")(pause);  // one of the running writes ends soon
        pause = std::min(pause * 2, 0.05);
    }
}

// Whether `name` (an OSError's filename) names one of `paths`.
bool names_one_of(py::handle os, py::handle name, std::initializer_list<py::handle> paths) {
    if (name.is_none()) return false;
    try {
        py::object abspath = os.attr("path").attr("abspath");
        py::object named = abspath(os.attr("fsdecode")(name));
        for (py::handle p : paths)
            if (p && compare(named, abspath(p), Py_EQ)) return true;
        return false;
    } catch (py::error_already_set&) {
        return false;  // no path (a descriptor's number)
    }
}

// An OSError of the write names the file the caller asked for, as the writer's own open of
// `path` would, not what stood in for it: the hidden file or its folder, or the file a link
// names where that file itself was written.
void name_the_callers_file(py::error_already_set& e, py::handle os, py::handle path,
                           std::initializer_list<py::handle> stand_ins) {
    if (!e.matches(PyExc_OSError)) return;
    quietly([&] {
        py::object value = e.value(), asked = os.attr("fspath")(path);
        for (const char* attribute : {"filename", "filename2"})
            if (names_one_of(os, value.attr(attribute), stand_ins)) value.attr(attribute) = asked;
    });
}

// `write` at `path` itself, as without write_replacing: a file that did not exist is removed
// again when `write` raises, so that no partial file stays.
void in_place(py::handle os, py::handle path, py::handle target, bool existed,
              const std::function<void(py::handle)>& write) {
    if (existed) {
        write(path);
        return;
    }
    try {
        write(path);
    } catch (...) {
        quietly([&] {
            if (truth(os.attr("path").attr("isfile")(target))) os.attr("remove")(target);
        });
        throw;
    }
}

// A descriptor of the folder the target is in (the working folder for a bare name).
py::object open_folder(py::handle os, py::handle folder) {
    return os.attr("open")(truth(folder) ? folder : py::str("."),
                           flag(os, "O_RDONLY") | flag(os, "O_DIRECTORY") | flag(os, "O_CLOEXEC"));
}

// os.fsync of the target's folder, where a rename's entry is kept.
void sync_folder(py::handle os, py::handle folder) {
    py::object fd = open_folder(os, folder);
    try {
        os.attr("fsync")(fd);
    } catch (...) {
        quietly([&] { os.attr("close")(fd); });
        throw;
    }
    os.attr("close")(fd);
}

// A descriptor that reads this write's new file. Where its mode keeps even its owner from
// reading it (a umask without the owner's read bit, or the old file's mode), the owner's read
// bit is lent for the open alone: a plain write needs no read, so neither may this.
py::object open_new_file(py::handle os, py::handle file) {
    const int flags = flag(os, "O_RDONLY") | flag(os, "O_CLOEXEC");
    try {
        return os.attr("open")(file, flags);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_PermissionError)) throw;
    }
    py::object mode = import("stat").attr("S_IMODE")(os.attr("stat")(file).attr("st_mode"));
    os.attr("chmod")(file, mode | py::int_(S_IRUSR));
    py::object fd;
    try {
        fd = os.attr("open")(file, flags);
        os.attr("chmod")(file, mode);
    } catch (...) {
        if (fd) quietly([&] { os.attr("close")(fd); });
        quietly([&] { os.attr("chmod")(file, mode); });
        throw;
    }
    return fd;
}

// What a file system answers for an extended attribute it does not keep (or not for this
// user): an attribute a careful copy skips.
bool refused_attribute(long code) { return one_of(code, {ENOTSUP, EOPNOTSUPP, ENODATA, EINVAL, EPERM, EACCES}); }

constexpr const char* kAccessAcl = "system.posix_acl_access";

// The names of a file's extended attributes; none where its file system keeps none.
std::vector<py::object> attribute_names(py::handle os, py::handle path) {
    std::vector<py::object> found;
    if (!py::hasattr(os, "listxattr")) return found;
    try {
        for (py::handle name : os.attr("listxattr")(path)) found.push_back(py::reinterpret_borrow<py::object>(name));
    } catch (py::error_already_set& e) {
        if (!one_of(error_number(e), {ENOTSUP, EOPNOTSUPP})) throw;
    }
    return found;
}

bool holds(const std::vector<py::object>& names, const char* name) {
    for (const py::object& n : names)
        if (compare(n, py::str(name), Py_EQ)) return true;
    return false;
}

// Gives the new file what the old one was to its readers beyond its bytes: its group, its
// permission bits and its extended attributes (its access ACL above all, and the user's own),
// as a careful copy does, skipping those the file system refuses. False where the new file
// cannot be made the same to its readers (the old file's ACL refused, or one the folder's
// default gave the new file that cannot be taken away): the new file must not take the name
// then, as it would widen or narrow who can read.
bool give_attributes(py::handle os, py::handle old_status, py::handle target, py::handle file) {
    // A folder that gives its group to new files may have given this one another. (Before the
    // mode: a change of group can clear the set-group-ID bit.)
    quietly([&] {
        if (!compare(os.attr("stat")(file).attr("st_gid"), old_status.attr("st_gid"), Py_EQ))
            os.attr("chown")(file, -1, old_status.attr("st_gid"));
    });
    std::vector<py::object> old_names, new_names;
    try {
        old_names = attribute_names(os, target);
        new_names = attribute_names(os, file);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;  // no telling what the old file's readers are
    }
    // An ACL the hidden folder passed on from the folder's default, which the old file, made
    // before it or given another since, does not have.
    if (holds(new_names, kAccessAcl) && !holds(old_names, kAccessAcl)) {
        try {
            os.attr("removexattr")(file, kAccessAcl);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return false;
        }
    }
    try {
        os.attr("chmod")(file, import("stat").attr("S_IMODE")(old_status.attr("st_mode")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    for (const py::object& name : old_names) {
        const bool acl = compare(name, py::str(kAccessAcl), Py_EQ);
        try {
            os.attr("setxattr")(file, name, os.attr("getxattr")(target, name));
        } catch (py::error_already_set& e) {
            if (acl && e.matches(PyExc_OSError)) return false;
            if (!refused_attribute(error_number(e))) throw;
        }
    }
    return true;
}

// Whether the folder takes new entries but lets none be renamed over or removed (an
// append-only folder): there the new file could not take the name, nor its hidden folder go.
// False where the file system does not say.
bool append_only(py::handle os, py::handle fcntl, py::handle folder) {
#if defined(FS_IOC_GETFLAGS) && defined(FS_APPEND_FL)
    if (!fcntl) return false;
    bool found = false;
    quietly_unless_stopped([&] {
        py::object fd = open_folder(os, folder);
        try {
            // The kernel writes an int, whatever size the request's number says.
            py::bytes answer = fcntl.attr("ioctl")(fd, py::int_(static_cast<unsigned long>(FS_IOC_GETFLAGS)),
                                                   py::bytes(std::string(sizeof(long), '\0')));
            const std::string raw = answer;
            int flags = 0;
            std::memcpy(&flags, raw.data(), std::min(raw.size(), sizeof flags));
            found = (flags & FS_APPEND_FL) != 0;
        } catch (...) {
            quietly([&] { os.attr("close")(fd); });
            throw;
        }
        os.attr("close")(fd);
    });
    return found;
#else
    (void)os, (void)fcntl, (void)folder;
    return false;
#endif
}

// Writes the finished new file (open at `source`) into the target itself, for a target that
// cannot be replaced: a plain write's open of it, truncating it. Room for the whole new file
// is taken first where the file system can, so that a full disk stops the write before any of
// the old file is lost.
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
        }
        if (failed) raise_os_error(PyExc_OSError, failed, target);
        os.attr("fsync")(out);
    } catch (...) {
        quietly([&] { os.attr("close")(out); });
        throw;
    }
    os.attr("close")(out);
}

// Whether `name` is, or leads through links to, a path under /dev or /proc: an open file or a
// device (standard output and its names /dev/stdout, /dev/fd/N, /proc/self/fd/N), which a new
// file must not replace: whoever holds it open would go on writing to the old one.
bool names_device_or_process(py::handle os, py::handle name) {
    py::object ospath = os.attr("path");
    auto under = [&](py::handle p) {
        for (const char* root : {"/dev", "/proc"}) {
            py::str r(root);
            if (compare(p, r, Py_EQ) || truth(p.attr("startswith")(r + py::str("/")))) return true;
        }
        return false;
    };
    py::object p = ospath.attr("abspath")(name);
    for (int hop = 0; hop < 40; ++hop) {
        if (under(p)) return true;
        if (!truth(ospath.attr("islink")(p))) return false;  // a file's own name (the common case)
        // A link, whose folder may itself be reached through one (a link to /dev/fd).
        py::object folder = ospath.attr("realpath")(ospath.attr("dirname")(p));
        if (under(folder)) return true;
        p = ospath.attr("normpath")(ospath.attr("join")(folder, os.attr("readlink")(p)));
    }
    return false;  // a loop of links: the writer reports it
}

}  // namespace

void write_replacing(py::handle path, const std::function<void(py::handle)>& write) {
    py::object os = import("os");
    py::object ospath = os.attr("path");
    py::object name;
    try {
        name = os.attr("fsdecode")(os.attr("fspath")(path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        write(path);  // a file object, or what the writer refuses in its own words
        return;
    }
    // Standard output, a descriptor's name, a device: written in place, as by a plain write.
    bool special = false;
    quietly_unless_stopped([&] { special = names_device_or_process(os, name); });
    if (special) {
        write(path);
        return;
    }
    // The file that writing `path` replaces: a link's target, not the link.
    py::object target = truth(ospath.attr("islink")(name)) ? ospath.attr("realpath")(name) : name;
    const bool existed = truth(ospath.attr("lexists")(target));
    // A file that cannot be written (or is no regular file) is the writer's to refuse, as it
    // would without this. A file of another owner or group is written in place too: a new
    // file would keep neither. A file with other names (hard links) is replaced like any
    // other: the other names keep the old file, as a snapshot made by links should.
    py::object old_status;
    if (existed) {
        bool replaceable = truth(ospath.attr("isfile")(target)) && truth(os.attr("access")(target, os.attr("W_OK")));
        if (replaceable) {
            old_status = os.attr("stat")(target);
            replaceable = compare(old_status.attr("st_uid"), os.attr("geteuid")(), Py_EQ) &&
                          compare(old_status.attr("st_gid"), os.attr("getegid")(), Py_EQ);
        }
        if (!replaceable) {
            write(path);
            return;
        }
    }
    // The new file goes beside the file it replaces and has the name the writer is asked to
    // write (a link's own, not its target's).
    py::object folder = ospath.attr("dirname")(target), base = ospath.attr("basename")(name);
    py::object target_base = ospath.attr("basename")(target);
    if (!truth(base) || !truth(target_base)) {  // a folder's name: the writer's to refuse
        in_place(os, path, target, existed, write);
        return;
    }

    py::object fcntl;
    quietly_unless_stopped([&] { fcntl = import("fcntl"); });
    // A folder whose entries cannot be renamed over or removed: a plain write works there, and
    // the hidden folder could not go again.
    if (append_only(os, fcntl, folder)) {
        in_place(os, path, target, existed, write);
        return;
    }

    // The new file goes into a hidden folder of this call alone beside the target (made
    // exclusively, open to its owner only), so that the final rename stays on one file system.
    // The folder is named after the file it replaces, so that a write of any of its names finds
    // what a killed write of another left: ".<its name cut to 40 characters>.<hash of its
    // name>.<slot>.tmp", or ".<hash>.<slot>.tmp" where the path is too long for the first.
    py::object hash = py::str(name_hash(os.attr("fsencode")(target_base).cast<std::string>()));
    py::object full = py::str(".") + get_item(target_base, slice(py::none(), py::int_(40))) + py::str(".") + hash +
                      py::str(".");
    py::object brief = py::str(".") + hash + py::str(".");
    long path_max = 4096;
    quietly([&] { path_max = os.attr("pathconf")(truth(folder) ? folder : py::str("."), "PC_PATH_MAX").cast<long>(); });
    auto fits = [&](py::handle form) {
        py::object file = ospath.attr("join")(hidden_path(os, folder, form, "0"), base);
        return static_cast<long>(py::len(os.attr("fsencode")(file))) < path_max;
    };
    py::object form = fits(full) ? full : fits(brief) ? brief : py::object();
    // Not even the shortest name leaves room for the file: the error a plain open of a path too
    // long gives, and the old file stays.
    if (!form) raise_os_error(PyExc_OSError, ENAMETOOLONG, os.attr("fspath")(path));

    // The write holds a lock on its folder while it runs, so that a later write of the file
    // can tell the folders killed writes left (which it removes) from those of writes still
    // running. Where there are no such locks, nothing is removed (fcntl, imported above).
    py::object scratch, file, lock = py::none(), trying;
    auto remove_scratch = [&] {
        // Empty once the new file took its name; what the writer left in it goes with rmtree.
        bool removed = false;
        quietly([&] {
            os.attr("rmdir")(scratch);
            removed = true;
        });
        if (!removed) {
            quietly([&] { import("shutil").attr("rmtree")(scratch, py::arg("ignore_errors") = true); });
            // rmtree needs descriptors; with none free the file and the folder go by name.
            if (truth(ospath.attr("lexists")(scratch))) {
                if (file) quietly([&] { os.attr("remove")(file); });
                quietly([&] { os.attr("rmdir")(scratch); });
            }
        }
        // Only once the folder is gone, so that no write finds it unlocked while this one runs.
        if (!lock.is_none()) quietly([&] { os.attr("close")(lock); });
    };
    try {
        take_folder(os, fcntl, folder, form, scratch, lock, trying);
        // The other form's slots: what a killed write of a name of the other length left.
        for (int k = 0; k < kSlots; ++k) {
            py::object other = hidden_path(os, folder, form.is(full) ? brief : full, std::to_string(k));
            if (truth(ospath.attr("lexists")(other))) probe(os, fcntl, other);
        }
    } catch (py::error_already_set& e) {
        if (scratch) remove_scratch();
        if (!e.matches(PyExc_OSError)) throw;
        // A folder that takes no new entry (by permission or by its file system), or no such
        // folder: in place, where the writer reports what stops it. Any other error (no room
        // for a new entry on a full disk or under a quota, above all) stops the write: in
        // place, it would cut the old file short and then fail the same way.
        if (one_of(error_number(e), {EACCES, EPERM, EROFS, ENOENT, ENOTDIR})) {
            in_place(os, path, target, existed, write);
            return;
        }
        name_the_callers_file(e, os, path, {trying});
        throw;
    } catch (...) {
        if (scratch) remove_scratch();
        throw;
    }
    file = ospath.attr("join")(scratch, base);
    py::object fd;  // the new file, open for its flush and for a copy into the target
    auto close_fd = [&] {
        if (fd) quietly([&] { os.attr("close")(fd); });
        fd = py::object();
    };
    try {
        write(file);
        if (!truth(ospath.attr("lexists")(file))) {
            // The writer wrote nothing (a stand-in that only records its call): the old file stays.
            remove_scratch();
            return;
        }
        // What the old file was to its readers, given before the flush so that it is on the
        // disk with the bytes.
        bool replace = !existed || give_attributes(os, old_status, target, file);
        // On the disk before it takes the name: after a power loss the target is either file whole.
        fd = open_new_file(os, file);
        os.attr("fsync")(fd);
        if (replace) {
            try {
                os.attr("replace")(file, target);
            } catch (py::error_already_set& e) {
                // A mount point (a file mounted on its own, as a container mounts one) cannot be
                // replaced, nor a file of a folder that lets no entry go: its bytes are written
                // into it, as a plain write would.
                if (!existed || !one_of(error_number(e), {EBUSY, EXDEV, EPERM})) {
                    // The kernel's refusal of a rename may name no file: it names the caller's.
                    if (e.matches(PyExc_OSError) && e.value().attr("filename").is_none())
                        quietly([&] { e.value().attr("filename") = os.attr("fspath")(path); });
                    throw;
                }
                replace = false;
            }
        }
        if (!replace) copy_in_place(os, fd, target);
        close_fd();
    } catch (py::error_already_set& e) {
        close_fd();
        remove_scratch();
        name_the_callers_file(e, os, path, {file, scratch, target});
        throw;
    } catch (...) {
        close_fd();
        remove_scratch();
        throw;
    }
    remove_scratch();
    // The rename itself on the disk, where the folder can be synced.
    if (py::hasattr(os, "O_DIRECTORY"))
        quietly([&] { sync_folder(os, folder); });
}

}  // namespace kit
