// Writing a file so that whatever stops the write leaves the file that was there or the whole
// new one.
#include "files.h"

#include "kit.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace kit {

namespace {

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

bool is_hex(const std::string& text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Removes the hidden folder at `path` when it is a folder of this user's whose lock can be
// taken: the write that made it holds the lock while it runs, and the kernel drops it when the
// process dies, so a folder that can be locked is one a killed write left.
void remove_if_left(py::handle os, py::handle fcntl, py::handle path) {
    py::object status = os.attr("lstat")(path);
    if (!truth(import("stat").attr("S_ISDIR")(status.attr("st_mode"))) ||
        !compare(status.attr("st_uid"), os.attr("geteuid")(), Py_EQ))
        return;
    py::object fd = os.attr("open")(path, folder_flags(os));
    try {
        bool running = false;
        try {
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX").cast<int>() | fcntl.attr("LOCK_NB").cast<int>());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_BlockingIOError)) throw;
            running = true;
        }
        // Still the folder locked, not one that took its name since.
        if (!running && truth(os.attr("path").attr("samestat")(os.attr("fstat")(fd), os.attr("lstat")(path))))
            import("shutil").attr("rmtree")(path);
    } catch (...) {
        quietly([&] { os.attr("close")(fd); });
        throw;
    }
    os.attr("close")(fd);
}

// Removes the hidden folders of this file (`prefix`: the start of their names, encoded) that
// killed writes left in `folder`; an entry of another name costs a comparison alone.
void remove_left_folders(py::handle os, py::handle fcntl, py::handle folder, const std::string& prefix) {
    py::object listed = os.attr("fsencode")(truth(folder) ? folder : py::str("."));
    const size_t size = prefix.size() + 8 + 4;  // the random part, ".tmp"
    for (py::handle entry : os.attr("listdir")(listed)) {
        char* data = nullptr;
        Py_ssize_t length = 0;
        if (PyBytes_AsStringAndSize(entry.ptr(), &data, &length) != 0) throw py::error_already_set();
        if (static_cast<size_t>(length) != size) continue;
        const std::string name(data, size);
        if (name.compare(0, prefix.size(), prefix) != 0 || name.compare(size - 4, 4, ".tmp") != 0 ||
            !is_hex(name.substr(prefix.size(), 8)))
            continue;
        quietly_unless_stopped([&] { remove_if_left(os, fcntl, os.attr("path").attr("join")(listed, entry)); });
    }
}

// Whether `name` (an OSError's filename) names the hidden file or its folder.
bool names_hidden(py::handle os, py::handle name, py::handle file, py::handle scratch) {
    if (name.is_none()) return false;
    try {
        py::object abspath = os.attr("path").attr("abspath");
        py::object named = abspath(os.attr("fsdecode")(name));
        return compare(named, abspath(file), Py_EQ) || compare(named, abspath(scratch), Py_EQ);
    } catch (py::error_already_set&) {
        return false;  // no path (a descriptor's number)
    }
}

// An OSError of the write names the file the caller asked for, as the writer's own open of
// `path` would, not the hidden file that stood in for it.
void name_the_callers_file(py::error_already_set& e, py::handle os, py::handle path, py::handle file,
                           py::handle scratch) {
    if (!e.matches(PyExc_OSError)) return;
    quietly([&] {
        py::object value = e.value(), asked = os.attr("fspath")(path);
        for (const char* attribute : {"filename", "filename2"})
            if (names_hidden(os, value.attr(attribute), file, scratch)) value.attr(attribute) = asked;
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

// os.fsync of the file or folder at `path`, opened for reading only.
void sync(py::handle os, py::handle path, int flags) {
    py::object fd = os.attr("open")(path, flag(os, "O_RDONLY") | flag(os, "O_CLOEXEC") | flags);
    try {
        os.attr("fsync")(fd);
    } catch (...) {
        quietly([&] { os.attr("close")(fd); });
        throw;
    }
    os.attr("close")(fd);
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

    // A hidden folder of this call alone beside the target (made exclusively, open to its
    // owner only), so that the final rename stays on one file system. Its name begins with
    // the file's, cut short so that a long name still leaves room for the rest, then a hash
    // of the target's name and a random part: ".<name>.<hash><random>.tmp".
    py::object lead = get_item(base, slice(py::none(), py::int_(40)));
    py::object prefix = py::str(".") + lead + py::str(".") +
                        py::str(name_hash(os.attr("fsencode")(target_base).cast<std::string>()));
    // The write holds a lock on its folder while it runs, so that a later write of the file
    // can tell the folders killed writes left (which it removes) from those of writes still
    // running. Where there are no such locks, nothing is removed.
    py::object fcntl;
    quietly_unless_stopped([&] { fcntl = import("fcntl"); });
    if (fcntl)
        quietly_unless_stopped([&] {
            remove_left_folders(os, fcntl, folder, os.attr("fsencode")(prefix).cast<std::string>());
        });
    py::object scratch, file, lock = py::none();
    for (int attempt = 0;; ++attempt) {
        py::object hidden = prefix + os.attr("urandom")(4).attr("hex")() + py::str(".tmp");
        scratch = truth(folder) ? ospath.attr("join")(folder, hidden) : hidden;
        file = ospath.attr("join")(scratch, base);
        try {
            os.attr("mkdir")(scratch, 0700);
            quietly([&] { os.attr("chmod")(scratch, 0700); });  // whatever the umask takes away
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
            if (!e.matches(PyExc_OSError)) throw;
            // No new entry in the folder (read-only, no such folder, a name too long): in
            // place, where the writer reports what stops it.
            in_place(os, path, target, existed, write);
            return;
        }
        if (!fcntl) break;
        try {
            lock = os.attr("open")(scratch, folder_flags(os));
            // Where the file system takes no lock, no later write takes one to remove the folder.
            quietly_unless_stopped([&] { fcntl.attr("flock")(lock, fcntl.attr("LOCK_EX")); });
            // A later write's clean-up may have removed the folder between its mkdir and the lock.
            if (truth(ospath.attr("samestat")(os.attr("fstat")(lock), os.attr("lstat")(scratch)))) break;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError) || attempt >= 100) {
                // No descriptor for the lock (none free): the folder goes, the error names the file.
                if (!lock.is_none()) quietly([&] { os.attr("close")(lock); });
                quietly([&] { os.attr("rmdir")(scratch); });
                name_the_callers_file(e, os, path, file, scratch);
                throw;
            }
        }
        if (!lock.is_none()) quietly([&] { os.attr("close")(lock); });
        lock = py::none();
    }
    auto remove_scratch = [&] {
        quietly([&] { import("shutil").attr("rmtree")(scratch, py::arg("ignore_errors") = true); });
        // rmtree needs descriptors; with none free the file and the folder go by name.
        if (truth(ospath.attr("lexists")(scratch))) {
            quietly([&] { os.attr("remove")(file); });
            quietly([&] { os.attr("rmdir")(scratch); });
        }
        // Only once the folder is gone, so that no write finds it unlocked while this one runs.
        if (!lock.is_none()) quietly([&] { os.attr("close")(lock); });
    };
    try {
        write(file);
        if (!truth(ospath.attr("lexists")(file))) {
            // The writer wrote nothing (a stand-in that only records its call): the old file stays.
            remove_scratch();
            return;
        }
        // On the disk before it takes the name: after a power loss the target is either file whole.
        sync(os, file, 0);
        if (existed) {
            quietly([&] { os.attr("chmod")(file, import("stat").attr("S_IMODE")(old_status.attr("st_mode"))); });
            // A folder that gives its group to new files may have given this one another.
            quietly([&] {
                if (!compare(os.attr("stat")(file).attr("st_gid"), old_status.attr("st_gid"), Py_EQ))
                    os.attr("chown")(file, -1, old_status.attr("st_gid"));
            });
        }
        os.attr("replace")(file, target);
    } catch (py::error_already_set& e) {
        remove_scratch();
        name_the_callers_file(e, os, path, file, scratch);
        throw;
    } catch (...) {
        remove_scratch();
        throw;
    }
    remove_scratch();
    // The rename itself on the disk, where the folder can be synced.
    if (py::hasattr(os, "O_DIRECTORY"))
        quietly([&] { sync(os, truth(folder) ? folder : py::str("."), flag(os, "O_DIRECTORY")); });
}

}  // namespace kit
