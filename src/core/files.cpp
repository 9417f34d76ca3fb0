// Writing a file so that whatever stops the write leaves the file that was there or the whole
// new one.
#include "files.h"

#include "kit.h"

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

int flag(py::handle os, const char* name) { return py::getattr(os, name, py::int_(0)).cast<int>(); }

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
    // would without this. A file with other names (hard links) or another owner or group is
    // written in place too: a new file would keep neither.
    py::object old_status;
    if (existed) {
        bool replaceable = truth(ospath.attr("isfile")(target)) && truth(os.attr("access")(target, os.attr("W_OK")));
        if (replaceable) {
            old_status = os.attr("stat")(target);
            replaceable = old_status.attr("st_nlink").cast<long long>() == 1 &&
                          compare(old_status.attr("st_uid"), os.attr("geteuid")(), Py_EQ) &&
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
    if (!truth(base) || !truth(ospath.attr("basename")(target))) {  // a folder's name: the writer's to refuse
        in_place(os, path, target, existed, write);
        return;
    }

    // A hidden folder of this call alone beside the target (made exclusively, open to its
    // owner only), so that the final rename stays on one file system; its name begins with
    // the file's, cut short so that a long name still leaves room for the rest.
    py::object scratch, lead = get_item(base, slice(py::none(), py::int_(40)));
    for (int attempt = 0;; ++attempt) {
        py::object hidden = py::str(".") + lead + py::str(".") + os.attr("urandom")(8).attr("hex")() + py::str(".tmp");
        scratch = truth(folder) ? ospath.attr("join")(folder, hidden) : hidden;
        try {
            os.attr("mkdir")(scratch, 0700);
            quietly([&] { os.attr("chmod")(scratch, 0700); });  // whatever the umask takes away
            break;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
            if (!e.matches(PyExc_OSError)) throw;
            // No new entry in the folder (read-only, no such folder, a name too long): in
            // place, where the writer reports what stops it.
            in_place(os, path, target, existed, write);
            return;
        }
    }
    auto remove_scratch = [&] {
        quietly([&] { import("shutil").attr("rmtree")(scratch, py::arg("ignore_errors") = true); });
    };
    py::object file = ospath.attr("join")(scratch, base);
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
