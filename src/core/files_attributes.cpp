// What a new file takes from the file it replaces, so that it is the same to its readers: the
// group, the mode and the extended attributes, less what a write of the old file takes away.
#include "files_parts.h"

#include "kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace kit::files {

namespace {

// What a file system answers for an extended attribute it does not keep (or not for this
// user): an attribute a careful copy skips.
bool refused_attribute(long code) { return one_of(code, {ENOTSUP, EOPNOTSUPP, ENODATA, EINVAL, EPERM, EACCES}); }

bool named(py::handle name, const char* text) { return compare(name, py::str(text), Py_EQ); }

// Attributes the kernel removes or recomputes on every write of a file (its capabilities, the
// hashes of its content): a plain write leaves the old file without them, so the new one never
// takes them.
bool taken_by_a_write(py::handle name) {
    return named(name, "security.capability") || named(name, "security.ima") || named(name, "security.evm");
}

// Attributes that decide who may read the file: its access list and its security labels.
// The new file has them exactly as the old one, or does not take the name.
bool decides_readers(py::handle name) {
    return named(name, "system.posix_acl_access") ||
           (truth(name.attr("startswith")("security.")) && !taken_by_a_write(name));
}

// The names of a file's extended attributes; none where its file system keeps none.
std::vector<py::object> attribute_names(py::handle os, py::handle file) {
    std::vector<py::object> found;
    if (!py::hasattr(os, "listxattr")) return found;
    try {
        for (py::handle name : os.attr("listxattr")(file)) found.push_back(py::reinterpret_borrow<py::object>(name));
    } catch (py::error_already_set& e) {
        if (!one_of(error_number(e), {ENOTSUP, EOPNOTSUPP})) throw;
    }
    return found;
}

bool holds(const std::vector<py::object>& names, py::handle name) {
    for (const py::object& n : names)
        if (compare(n, name, Py_EQ)) return true;
    return false;
}

// Calls fn(): 0, or the errno of the OSError it raised (-1 for one without).
template <class F>
long failure_of(F fn) {
    try {
        fn();
        return 0;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        const long code = error_number(e);
        return code ? code : -1;
    }
}

}  // namespace

Given give_attributes(py::handle os, const struct stat& old, const Folder& folder, const std::string& target,
                      int file) {
    // A step that fails for want of the old file (renamed away while the write ran) has nothing
    // to give, and nothing to copy into: the new file takes the name.
    Given refused = Given::refused;
    auto done = [&](auto fn) {
        const long code = failure_of(fn);
        if (code == ENOENT) refused = Given::gone;
        return code == 0;
    };
    // The new file by its descriptor, the old one through the held folder: no step looks up the
    // caller's path again.
    const py::int_ fd(file);
    const py::object old_file = folder.path(os, target);
    // The old group, which the owner may give (a shared folder's group, above all). Before the
    // mode: a change of group can clear the set-group-ID bit.
    if (!done([&] {
            struct stat now;
            if (::fstat(file, &now) == 0 && now.st_gid != old.st_gid)
                os.attr("chown")(fd, -1, static_cast<long long>(old.st_gid));
        }))
        return refused;
    std::vector<py::object> old_names, new_names;
    if (!done([&] {
            old_names = attribute_names(os, old_file);
            new_names = attribute_names(os, fd);
        }))
        return refused;  // no telling what the old file's readers are
    // What decides the readers and the new file has but the old one lacks: an access list the
    // hidden folder passed on from the folder's default, a label the new file was given.
    for (const py::object& name : new_names)
        if (decides_readers(name) && !holds(old_names, name) && !done([&] { os.attr("removexattr")(fd, name); }))
            return refused;
    if (!done([&] { os.attr("chmod")(fd, static_cast<int>(old.st_mode & 07777)); })) return refused;
    for (const py::object& name : old_names) {
        if (taken_by_a_write(name)) continue;
        if (decides_readers(name)) {
            py::object value;
            if (!done([&] { value = os.attr("getxattr")(old_file, name); })) return refused;
            // A label the new file was given as the old one has it needs no setting, which
            // would take a privilege the owner may lack.
            bool same = false;
            if (holds(new_names, name)) quietly([&] { same = compare(os.attr("getxattr")(fd, name), value, Py_EQ); });
            if (!same && !done([&] { os.attr("setxattr")(fd, name, value); })) return refused;
            continue;
        }
        try {
            os.attr("setxattr")(fd, name, os.attr("getxattr")(old_file, name));
        } catch (py::error_already_set& e) {
            if (!refused_attribute(error_number(e)) && error_number(e) != ENOENT) throw;
        }
    }
    return Given::given;
}

Descriptor open_new_file(py::handle os, int folder, const std::string& name) {
    const int flags = flag(os, "O_RDWR") | flag(os, "O_CLOEXEC") | flag(os, "O_NOFOLLOW");
    const py::object entry = text(os, name);
    try {
        return Descriptor(os.attr("open")(entry, flags, py::arg("dir_fd") = folder));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_PermissionError)) throw;
    }
    // A mode that keeps even the owner from reading or writing (a umask without the owner's
    // bits): a plain write needs neither once the file is made, so neither may this.
    struct stat status;
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) raise_os_error(PyExc_OSError, errno, entry);
    const int mode = status.st_mode & 07777;
    os.attr("chmod")(entry, mode | S_IRUSR | S_IWUSR, py::arg("dir_fd") = folder);
    Descriptor fd;
    try {
        fd = Descriptor(os.attr("open")(entry, flags, py::arg("dir_fd") = folder));
    } catch (...) {
        quietly([&] { os.attr("chmod")(entry, mode, py::arg("dir_fd") = folder); });
        throw;
    }
    os.attr("chmod")(fd.number(), mode);
    return fd;
}

void take_what_a_write_takes(py::handle os, int descriptor, const struct stat& old) {
    if (!(old.st_mode & (S_ISUID | S_ISGID))) return;
    // A truncation to its own length is a write to the kernel: it clears the bits as it would on
    // the old file, unless this process may keep them (CAP_FSETID, or the group's own for S_ISGID).
    struct stat now;
    if (::fstat(descriptor, &now) == 0 && ::ftruncate(descriptor, now.st_size) == 0) return;
    // Where it cannot truncate, the bits go as for a process without that privilege.
    const int mode = old.st_mode & 07777;
    const int kept = mode & ~(S_ISUID | ((mode & S_IXGRP) ? S_ISGID : 0));
    if (kept != mode) quietly([&] { os.attr("chmod")(py::int_(descriptor), kept); });
}

}  // namespace kit::files
