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
        for (py::handle name : again([&] { return os.attr("listxattr")(file); }))
            found.push_back(py::reinterpret_borrow<py::object>(name));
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

// Calls fn() (again where it was interrupted): whether it ran without an OSError.
template <class F>
bool done(F fn) {
    try {
        again([&] { return fn(), py::object(); });
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

}  // namespace

bool read_old_file(py::handle os, const Folder& folder, const std::string& target, OldFile& old, py::handle caller) {
    const int at = folder.fd.get();
    Descriptor fd(call([&] { return ::openat(at, target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
#if defined(O_PATH)
    if (!fd && errno == EACCES)  // a write-only file: its labels and access list all the same
        fd = Descriptor(call([&] { return ::openat(at, target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
#endif
    if (!fd && one_of(errno, {EMFILE, ENFILE, ENOMEM})) fail(errno, caller);
    if (!fd || stat_of(fd.get(), old.status) != 0 || !S_ISREG(old.status.st_mode)) return false;
    // Read through the descriptor, or through its /proc entry where it holds the path alone (the
    // user attributes of a write-only file cannot be read without the read permission).
    py::object file = fd.number();
#if defined(O_PATH)
    if (::fcntl(fd.get(), F_GETFL) & O_PATH) {
        const std::string entry = proc_entry(fd.get());
        if (entry.empty()) return old.complete = false, true;
        file = text(os, entry);
    }
#endif
    if (!done([&] { old.names = attribute_names(os, file); })) return old.complete = false, true;
    for (const py::object& name : old.names) {
        if (taken_by_a_write(name)) continue;
        try {
            old.attributes.push_back({name, again([&] { return os.attr("getxattr")(file, name); })});
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            // What decides the readers must be had; another attribute the file system keeps from
            // this user is skipped, as a careful copy skips it.
            if (decides_readers(name)) old.complete = false;
            else if (!refused_attribute(error_number(e))) throw;
        }
    }
    return true;
}

bool give_attributes(py::handle os, const OldFile& old, int file) {
    if (!old.complete) return false;  // no telling what the old file's readers are
    const py::int_ fd(file);
    // The old group, which the owner may give (a shared folder's group, above all). Before the
    // mode: a change of group can clear the set-group-ID bit.
    if (!done([&] {
            struct stat now;
            if (stat_of(file, now) == 0 && now.st_gid != old.status.st_gid)
                os.attr("chown")(fd, -1, static_cast<long long>(old.status.st_gid));
        }))
        return false;
    std::vector<py::object> new_names;
    if (!done([&] { new_names = attribute_names(os, fd); })) return false;
    // What decides the readers and the new file has but the old one lacks: an access list the
    // hidden folder passed on from the folder's default, a label the new file was given.
    for (const py::object& name : new_names)
        if (decides_readers(name) && !holds(old.names, name) && !done([&] { os.attr("removexattr")(fd, name); }))
            return false;
    if (!done([&] { os.attr("chmod")(fd, static_cast<int>(old.status.st_mode & 07777)); })) return false;
    for (const auto& [name, value] : old.attributes) {
        if (decides_readers(name)) {
            // A label the new file was given as the old one has it needs no setting, which
            // would take a privilege the owner may lack.
            bool same = false;
            if (holds(new_names, name))
                quietly([&] { same = compare(again([&] { return os.attr("getxattr")(fd, name); }), value, Py_EQ); });
            if (!same && !done([&] { os.attr("setxattr")(fd, name, value); })) return false;
            continue;
        }
        try {
            again([&] { return os.attr("setxattr")(fd, name, value); });
        } catch (py::error_already_set& e) {
            if (!refused_attribute(error_number(e))) throw;
        }
    }
    return true;
}

void take_what_a_write_takes(int descriptor, const struct stat& old) {
    if (!(old.st_mode & (S_ISUID | S_ISGID))) return;
    // A truncation to its own length is a write to the kernel: it clears the bits as it would on
    // the old file, unless this process may keep them (CAP_FSETID, or the group's own for S_ISGID).
    struct stat now;
    if (stat_of(descriptor, now) == 0 && call([&] { return ::ftruncate(descriptor, now.st_size); }) == 0) return;
    // Where it cannot truncate, the bits go as for a process without that privilege.
    const int mode = old.st_mode & 07777;
    const int kept = mode & ~(S_ISUID | ((mode & S_IXGRP) ? S_ISGID : 0));
    if (kept != mode) (void)call([&] { return ::fchmod(descriptor, static_cast<mode_t>(kept)); });
}

}  // namespace kit::files
