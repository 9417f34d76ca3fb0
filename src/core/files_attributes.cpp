// What a new file takes from the file it replaces, so that it is the same to its readers: the
// group, the mode and the extended attributes, less what a write of the old file takes away.
#include "files_parts.h"

#include "kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace kit::files {

namespace {

// What a file system answers for an extended attribute it does not keep (or not for this user):
// an attribute a careful copy skips.
bool refused_attribute(long code) { return one_of(code, {ENOTSUP, EOPNOTSUPP, ENODATA, EINVAL, EPERM, EACCES}); }

bool starts(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

// Attributes the kernel removes or recomputes on every write of a file (its capabilities, the
// hashes of its content): a plain write leaves the old file without them, so the new one never
// takes them.
bool taken_by_a_write(const std::string& name) {
    return name == "security.capability" || name == "security.ima" || name == "security.evm";
}

// Attributes that decide who may read the file: its access list and its security labels. The new
// file has them exactly as the old one, or does not take the name.
bool decides_readers(const std::string& name) {
    return name == "system.posix_acl_access" || (starts(name, "security.") && !taken_by_a_write(name));
}

// A list or a value of the file open at `fd`, by `get(buffer, size)`, sized by asking first:
// false with errno where it cannot be read.
template <class Get>
bool read_sized(std::string& out, const char* what, const char* name, Get get) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = call([&] { return get(nullptr, 0); }, what, name);
        if (size < 0) return false;
        out.assign(static_cast<size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : call([&] { return get(out.data(), out.size()); });
        if (got >= 0) {
            out.resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;  // grown since it was sized: asked again
    }
    errno = ERANGE;
    return false;
}

// The names of a file's extended attributes, by `get(buffer, size)`; none where its file system
// keeps none.
template <class Get>
bool attribute_names(Get get, std::vector<std::string>& names) {
    std::string list;
    if (!read_sized(list, "listxattr", nullptr, get)) return one_of(errno, {ENOTSUP, EOPNOTSUPP});
    for (size_t at = 0; at < list.size();) {
        const std::string name(list.c_str() + at);
        if (!name.empty()) names.push_back(name);
        at += name.size() + 1;
    }
    return true;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

bool value_of(int fd, const std::string& name, std::string& value) {
    return read_sized(value, "getxattr", name.c_str(),
                      [&](char* b, size_t n) { return ::fgetxattr(fd, name.c_str(), b, n); });
}

bool set_value(int fd, const std::string& name, const std::string& value) {
    return call([&] { return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0); }, "setxattr",
                name.c_str()) == 0;
}

}  // namespace

bool read_old_file(const Place& place, OldFile& old, py::handle caller) {
    // Through its descriptor's /proc entry (a write-only file's labels and access list all the
    // same, its user attributes not); without /proc, the file at its name where it is that file.
    const std::string entry = proc_entry(place.file.get());
    Descriptor fd;
    if (entry.empty()) {
        fd = open_at(place.folder.fd.get(), place.target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!fd && errno == EACCES) fd = open_at(place.folder.fd.get(), place.target, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!fd && for_want(errno)) fail(errno, caller);
        if (!fd) return false;
    }
    if (stat_of(fd ? fd.get() : place.file.get(), old.status) != 0) fail(errno, caller);
    if (old.status.st_nlink == 0 || !same_file(old.status, place.old)) return false;  // renamed over or removed
    const int at = fd ? fd.get() : -1;
    const auto list = [&](char* b, size_t n) {
        return at >= 0 ? ::flistxattr(at, b, n) : ::listxattr(entry.c_str(), b, n);
    };
    if (!attribute_names(list, old.names)) {
        old.complete = false;
        return true;
    }
    for (const std::string& name : old.names) {
        if (taken_by_a_write(name)) continue;
        std::string value;
        if (read_sized(value, "getxattr", name.c_str(), [&](char* b, size_t n) {
                return at >= 0 ? ::fgetxattr(at, name.c_str(), b, n) : ::getxattr(entry.c_str(), name.c_str(), b, n);
            })) {
            old.values.push_back({name, value});
            continue;
        }
        // What decides the readers must be had; another attribute the file system keeps from
        // this user is skipped, as a careful copy skips it.
        if (decides_readers(name)) old.complete = false;
        else if (!refused_attribute(errno)) fail(errno, caller);
    }
    return true;
}

bool give_attributes(const OldFile& old, int fd, const struct stat& now, py::handle caller) {
    if (!old.complete) return false;  // no telling what the old file's readers are
    // The old group, which the owner may give (a shared folder's group, above all). Before the
    // mode: a change of group can clear the set-group-ID bit.
    const bool regrouped = now.st_gid != old.status.st_gid;
    if (regrouped && call([&] { return ::fchown(fd, static_cast<uid_t>(-1), old.status.st_gid); }, "fchown") != 0)
        return false;
    std::vector<std::string> new_names;
    if (!attribute_names([&](char* b, size_t n) { return ::flistxattr(fd, b, n); }, new_names)) return false;
    // What decides the readers and the new file has but the old one lacks: an access list the
    // temporary folder passed on from the folder's default, a label the new file was given.
    for (const std::string& name : new_names)
        if (decides_readers(name) && !holds(old.names, name) &&
            call([&] { return ::fremovexattr(fd, name.c_str()); }, "removexattr", name.c_str()) != 0)
            return false;
    if ((regrouped || (now.st_mode & 07777) != (old.status.st_mode & 07777)) &&
        call([&] { return ::fchmod(fd, old.status.st_mode & 07777); }, "fchmod") != 0)
        return false;
    for (const auto& [name, value] : old.values) {
        if (decides_readers(name)) {
            // A label the new file was given as the old one has it needs no setting, which would
            // take a privilege the owner may lack.
            std::string same;
            if ((holds(new_names, name) && value_of(fd, name, same) && same == value) || set_value(fd, name, value))
                continue;
            return false;
        }
        if (!set_value(fd, name, value) && !refused_attribute(errno)) fail(errno, caller);
    }
    return true;
}

void take_what_a_write_takes(int fd, const struct stat& old) {
    if (!(old.st_mode & (S_ISUID | S_ISGID))) return;
    // A truncation to its own length is a write to the kernel: it clears the bits as it would on
    // the old file, unless this process may keep them (CAP_FSETID, or the group's own for S_ISGID).
    struct stat now;
    if (stat_of(fd, now) == 0 && call([&] { return ::ftruncate(fd, now.st_size); }, "ftruncate") == 0) return;
    // Where it cannot truncate, the bits go as for a process without that privilege.
    const mode_t mode = old.st_mode & 07777;
    const mode_t kept = mode & ~(S_ISUID | ((mode & S_IXGRP) ? S_ISGID : 0));
    if (kept != mode) (void)call([&] { return ::fchmod(fd, kept); }, "fchmod");
}

}  // namespace kit::files
