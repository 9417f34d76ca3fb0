// Writing a file so that whatever stops the write leaves the file that was there or the whole
// new one: the steps. Where a path is written, the hidden folders and what the new file takes
// from the old one each have a file of their own (files_parts.h).
#include "files.h"

#include "files_parts.h"
#include "kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// The names that stood in for the caller's file in this write: the paths handed to the user's
// write and those the writer's own steps took (entries of the held folders, by name).
using StandIns = std::vector<py::object>;

bool names_one_of(py::handle os, py::handle name, const StandIns& stand_ins) {
    if (name.is_none()) return false;
    try {
        // A descriptor's number: the new file's, where a step took it by its descriptor.
        py::object named = PyLong_Check(name.ptr()) ? py::reinterpret_borrow<py::object>(name) : os.attr("fsdecode")(name);
        for (const py::object& p : stand_ins)
            if (p && compare(named, p, Py_EQ)) return true;
        return false;
    } catch (py::error_already_set&) {
        return false;  // no path (a descriptor's number)
    }
}

// An OSError of the write names the file the caller asked for, as a plain open of `path` would,
// not what stood in for it: the hidden file or its folder, the target's entry, the path through
// a held folder.
void name_the_callers_file(py::error_already_set& e, py::handle os, py::handle path, const StandIns& stand_ins) {
    if (!e.matches(PyExc_OSError)) return;
    quietly([&] {
        py::object value = e.value(), asked = os.attr("fspath")(path);
        for (const char* attribute : {"filename", "filename2"})
            if (names_one_of(os, value.attr(attribute), stand_ins)) value.attr(attribute) = asked;
    });
}

// The rename itself on the disk: a flush of the folder's entries, where the folder can be read.
void sync_folder(py::handle os, const Folder& folder) {
    if (folder.readable) {
        os.attr("fsync")(folder.fd.number());
        return;
    }
    const Descriptor fd(os.attr("open")(".", flag(os, "O_RDONLY") | flag(os, "O_DIRECTORY") | flag(os, "O_CLOEXEC"),
                                        py::arg("dir_fd") = folder.fd.get()));
    os.attr("fsync")(fd.number());
}

// The form of the hidden folder's name: the full one where the path the user's write is handed
// fits what a system call takes, else the brief one; empty where not even that fits.
bool choose_form(const Place& place, const Forms& forms, Scratch& scratch) {
    // Through /proc/self/fd the path is short whatever the folder's own is; by an absolute path
    // (no process file system) the longest the hidden folder's name can make it counts.
    for (const std::string* form : {&forms.full, &forms.brief}) {
        const size_t length = place.folder.name.size() + 1 + form->size() + 12 + 1 + place.asked.size();
        if (length < static_cast<size_t>(PATH_MAX)) {
            scratch.form = *form;
            scratch.other_form = form == &forms.full ? forms.brief : forms.full;
            return true;
        }
    }
    return false;
}

// `write` in place, its errors naming the caller's file where they name the path it was handed.
void write_in_place(py::handle os, py::handle path, const Place& place, const std::function<void(py::handle)>& write) {
    try {
        in_place(os, place, write);
    } catch (py::error_already_set& e) {
        name_the_callers_file(e, os, path, {place.handed(os)});
        throw;
    }
}

// The file now at the target's name, as it is just before the new file takes it: its status in
// `now`, or false where it is gone (renamed away meanwhile) or no longer a regular file.
bool old_file_now(const Place& place, struct stat& now) {
    return ::fstatat(place.folder.fd.get(), place.target.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(now.st_mode);
}

// Writes a new file in a hidden folder beside the target and renames it over the target, every
// step relative to the folder the look holds.
void replace(py::handle os, py::handle path, const Place& place, const std::function<void(py::handle)>& write) {
    const Folder& folder = place.folder;
    // The new file has the name the writer is asked to write (a link's own, not its target's),
    // so that a writer that picks its format by the name picks the same one.
    const std::string& base = place.asked;
    const Forms forms = forms_of(os, place.target);

    // The write holds a lock on its folder while it runs, so that a later write of the file can
    // tell the folders killed writes left (which it removes) from those of writes still running.
    // Where there are no such locks, nothing is removed.
    Scratch scratch;
    scratch.os = py::reinterpret_borrow<py::object>(os);
    quietly([&] { scratch.fcntl = import("fcntl"); });
    scratch.folder = &folder;
    // The error a plain open of a path too long gives, and the old file stays.
    if (!choose_form(place, forms, scratch)) raise_os_error(PyExc_OSError, ENAMETOOLONG, os.attr("fspath")(path));
    const py::object target = text(os, place.target);
    StandIns stand_ins{target, folder.path(os, place.target)};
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
        stand_ins.push_back(text(os, scratch.trying));
        name_the_callers_file(e, os, path, stand_ins);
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
    const py::object hidden = text(os, scratch.name), file = scratch.path(base), entry = text(os, base);
    stand_ins.insert(stand_ins.end(), {hidden, file, entry, folder.path(os, scratch.name)});
    try {
        write(file);
        struct stat written;
        if (::fstatat(scratch.held.get(), base.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0) {
            // Nothing of the name: a writer that wrote nothing (a stand-in that only records its
            // call) leaves the old file; one that wrote another name did not write this file.
            py::list left;
            quietly([&] { left = os.attr("listdir")(scratch.held.number()); });
            scratch.remove();
            if (py::len(left) == 0) return;
            left.attr("sort")();
            py::object what = py::str(", ").attr("join")(left);
            py::object error = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
                ENOENT, py::str("the writer wrote {}, not this file").attr("format")(what), os.attr("fspath")(path));
            PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
            throw py::error_already_set();
        }
        const Descriptor fd = open_new_file(os, scratch.held.get(), base);  // for the flush and a copy
        stand_ins.push_back(fd.number());
        // What the old file is to its readers as it is now (another program's chmod or chown
        // during the write counts), given before the flush so that it is on the disk with the
        // bytes. One this process cannot stand in for any more (another owner, a group it cannot
        // give) gets the bytes in place, as a plain write would keep both.
        struct stat now;
        Given given = Given::gone;
        if (place.existed && old_file_now(place, now)) {
            given = may_stand_in(now) ? give_attributes(os, now, folder, place.target, fd.get()) : Given::refused;
            if (given == Given::given) take_what_a_write_takes(os, fd.get(), now);
        } else if (scratch.lost_group >= 0) {
            // The group a plain open in that folder gives.
            quietly([&] { os.attr("chown")(fd.number(), -1, scratch.lost_group); });
        }
        // On the disk before it takes the name: after a power loss the target is either file whole.
        os.attr("fsync")(fd.number());
        auto rename = [&] {
            try {
                os.attr("replace")(entry, target, py::arg("src_dir_fd") = scratch.held.get(),
                                   py::arg("dst_dir_fd") = folder.fd.get());
            } catch (py::error_already_set& e) {
                // The kernel's refusal of a rename may name no file: it names the caller's.
                if (e.matches(PyExc_OSError) && e.value().attr("filename").is_none())
                    quietly([&] { e.value().attr("filename") = os.attr("fspath")(path); });
                throw;
            }
        };
        bool renamed = given != Given::refused, refused_by_folder = false;
        if (renamed) {
            try {
                rename();
            } catch (py::error_already_set& e) {
                // A mount point (a file mounted on its own, as a container mounts one) cannot be
                // replaced, nor a file of a folder that lets no entry go: its bytes are written
                // into it, as a plain write would.
                if (!place.existed || !one_of(error_number(e), {EBUSY, EXDEV, EPERM})) throw;
                renamed = false;
                refused_by_folder = error_number(e) == EPERM;
            }
        }
        if (!renamed) {
            // Copies into one file take turns, by a folder of the file's that only its writes
            // make and lock (never a lock on the file, which another program, the caller or a
            // forked child may hold), so that the last is left whole. None in a folder that lets
            // no entry go (the rename's EPERM), where that folder could not go again.
            Scratch turn;
            turn.os = scratch.os, turn.fcntl = scratch.fcntl, turn.folder = &folder;
            turn.form = scratch.form, turn.part = "copy";
            if (!refused_by_folder) quietly([&] { turn.take_turn(); });
            try {
                copy_in_place(os, fd.get(), folder, place.target);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileNotFoundError)) throw;
                rename();  // the old file gone before its copy began: the new file takes the name
            }
        }
    } catch (py::error_already_set& e) {
        scratch.remove();
        name_the_callers_file(e, os, path, stand_ins);
        throw;
    }
    scratch.remove();
    quietly([&] { sync_folder(os, folder); });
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
