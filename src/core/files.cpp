// Writing a file so that whatever stops the write leaves the file that was there or the whole
// new one: the steps. Where a path is written, the hidden folders and what the new file takes
// from the old one each have a file of their own (files_parts.h).
#include "files.h"

#include "files_parts.h"
#include "kit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

void raise_os_error(PyObject* type, int code, py::handle filename) {
    py::object error = py::reinterpret_borrow<py::object>(type)(code, import("os").attr("strerror")(code), filename);
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

int flag(py::handle os, const char* name) { return py::getattr(os, name, py::int_(0)).cast<int>(); }

void Descriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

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

// os.fsync of the target's folder, where a rename's entry is kept.
void sync_folder(py::handle os, py::handle folder) {
    const Descriptor fd(os.attr("open")(truth(folder) ? folder : py::str("."),
                                        flag(os, "O_RDONLY") | flag(os, "O_DIRECTORY") | flag(os, "O_CLOEXEC")));
    os.attr("fsync")(fd.number());
}

// The folder of the target's new file and the form of its name. Unset where not even the
// shortest hidden folder's name leaves room for the file in a path a system call takes.
struct Spot {
    py::object folder, form, other_form;
};

Spot spot_of(py::handle os, py::handle target, py::handle base, const Forms& forms) {
    py::object ospath = os.attr("path");
    py::object folder = ospath.attr("dirname")(target);
    long path_max = 4096;
    quietly([&] { path_max = os.attr("pathconf")(truth(folder) ? folder : py::str("."), "PC_PATH_MAX").cast<long>(); });
    for (const py::object* form : {&forms.full, &forms.brief}) {
        py::object file = ospath.attr("join")(hidden_path(os, folder, *form, "0"), base);
        if (static_cast<long>(py::len(os.attr("fsencode")(file))) < path_max)
            return {folder, *form, form == &forms.full ? forms.brief : forms.full};
    }
    return {};
}

// The names a write left in its hidden folder, where the new file was to be: what it wrote
// under another name than the one it was handed.
py::list left_in(py::handle os, py::handle folder) {
    py::list left;
    quietly([&] { left = os.attr("listdir")(folder); });
    return left;
}

// `write` in place, its errors naming the caller's file where they name the fixed path.
void write_in_place(py::handle os, py::handle path, const Place& place, const std::function<void(py::handle)>& write) {
    try {
        in_place(place, write);
    } catch (py::error_already_set& e) {
        name_the_callers_file(e, os, path, {place.name});
        throw;
    }
}

// Writes a new file in a hidden folder beside `place.target` and renames it over the target.
void replace(py::handle os, py::handle path, const Place& place, const std::function<void(py::handle)>& write) {
    py::object ospath = os.attr("path");
    // The new file has the name the writer is asked to write (a link's own, not its target's),
    // so that a writer that picks its format by the name picks the same one.
    py::object base = ospath.attr("basename")(place.name), target_base = ospath.attr("basename")(place.target);
    const Spot spot = spot_of(os, place.target, base, forms_of(os, target_base));
    // The error a plain open of a path too long gives, and the old file stays.
    if (!spot.folder) raise_os_error(PyExc_OSError, ENAMETOOLONG, os.attr("fspath")(path));
    const py::object& target = place.target;

    // The write holds a lock on its folder while it runs, so that a later write of the file can
    // tell the folders killed writes left (which it removes) from those of writes still running.
    // Where there are no such locks, nothing is removed.
    Scratch scratch;
    scratch.os = py::reinterpret_borrow<py::object>(os);
    quietly([&] { scratch.fcntl = import("fcntl"); });
    scratch.folder = spot.folder, scratch.form = spot.form, scratch.other_form = spot.other_form;
    try {
        scratch.take();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // A folder that takes no new entry (by permission or by its file system), or no such
        // folder: in place, where the writer reports what stops it. Any other error (no room for
        // a new entry on a full disk or under a quota, above all) stops the write: in place, it
        // would cut the old file short and then fail the same way.
        if (one_of(error_number(e), {EACCES, EPERM, EROFS, ENOENT, ENOTDIR})) {
            scratch.remove();
            write_in_place(os, path, place, write);
            return;
        }
        name_the_callers_file(e, os, path, {scratch.trying});
        throw;
    }
    py::object file;
    try {
        file = ospath.attr("join")(scratch.path, base);
        write(file);
        if (!truth(ospath.attr("lexists")(file))) {
            // Nothing of the name: a writer that wrote nothing (a stand-in that only records its
            // call) leaves the old file; one that wrote another name did not write this file.
            py::list left = left_in(os, scratch.path);
            scratch.remove(file);
            if (py::len(left) == 0) return;
            py::object what = py::str(", ").attr("join")(left);
            py::object error = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
                ENOENT, py::str("the writer wrote {}, not this file").attr("format")(what), os.attr("fspath")(path));
            PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
            throw py::error_already_set();
        }
        // What the old file was to its readers, given before the flush so that it is on the
        // disk with the bytes; where it cannot be given, the bytes go into the old file.
        const Given given = place.existed ? give_attributes(os, place.old, target, file) : Given::gone;
        bool renamed = given != Given::refused;
        {
            const bool set_id = given == Given::given && (place.old.st_mode & (S_ISUID | S_ISGID));
            const Descriptor fd = open_new_file(os, file, set_id);  // for the flush and a copy
            if (set_id) take_what_a_write_takes(os, fd.get(), file, place.old);
            // On the disk before it takes the name: after a power loss the target is either file whole.
            os.attr("fsync")(fd.number());
            if (renamed) {
                try {
                    os.attr("replace")(file, target);
                } catch (py::error_already_set& e) {
                    // A mount point (a file mounted on its own, as a container mounts one) cannot be
                    // replaced, nor a file of a folder that lets no entry go: its bytes are written
                    // into it, as a plain write would.
                    if (!place.existed || !one_of(error_number(e), {EBUSY, EXDEV, EPERM})) {
                        // The kernel's refusal of a rename may name no file: it names the caller's.
                        if (e.matches(PyExc_OSError) && e.value().attr("filename").is_none())
                            quietly([&] { e.value().attr("filename") = os.attr("fspath")(path); });
                        throw;
                    }
                    renamed = false;
                }
            }
            if (!renamed) {
                try {
                    copy_in_place(os, fd.get(), target);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_FileNotFoundError)) throw;
                    os.attr("replace")(file, target);  // the old file gone before its copy began
                }
            }
        }
    } catch (py::error_already_set& e) {
        scratch.remove(file);
        name_the_callers_file(e, os, path, {file, scratch.path, target, place.name});
        throw;
    }
    scratch.remove(file);
    // The rename itself on the disk, where the folder can be synced.
    if (py::hasattr(os, "O_DIRECTORY"))
        quietly([&] { sync_folder(os, spot.folder); });
}

}  // namespace

}  // namespace files

void write_replacing(py::handle path, const std::function<void(py::handle)>& write) {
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
            files::replace(os, path, place, write);
            return;
    }
}

}  // namespace kit
