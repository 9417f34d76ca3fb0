// The writer's hidden folders: their names, the slots a file's writes take one each, the lock
// a running write holds on its folder, and the clean-up of what killed writes left. Every step
// is taken relative to the held folder of the target, and a folder is removed only while this
// write holds it open and locked, once its name is checked to be that folder.
#include "files_parts.h"

#include "kit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kit::files {

namespace {

// How a hidden folder is opened to be held: the folder itself, never what a link names.
constexpr int kHeld = O_RDONLY | O_DIRECTORY;  // open_lent adds O_NOFOLLOW and O_CLOEXEC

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

// Takes the lock of the folder open at `fd`, without waiting: true where a running write holds it.
bool held_by_another(py::handle fcntl, const Descriptor& fd) {
    try {
        fcntl.attr("flock")(fd.number(), fcntl.attr("LOCK_EX").cast<int>() | fcntl.attr("LOCK_NB").cast<int>());
        return false;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_BlockingIOError)) throw;
        return true;
    }
}

// Removes what the folder open at `fd` holds, every step relative to it (links are removed, never
// followed). What will not go stays.
void empty(int fd, int depth = 0) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return;
    }
    ::rewinddir(dir);  // the copy shares the held descriptor's offset: from the first entry
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        if (call([&] { return ::unlinkat(fd, name.c_str(), 0); }) == 0 || (errno != EISDIR && errno != EPERM) ||
            depth > 64)
            continue;
        const Descriptor sub = open_lent(fd, name, kHeld, S_IRWXU, true);
        if (!sub) continue;
        empty(sub.get(), depth + 1);
        if (is_entry(fd, name, sub.get())) (void)call([&] { return ::unlinkat(fd, name.c_str(), AT_REMOVEDIR); });
    }
}

// What a probe of a hidden folder's name found there.
enum class Found { nothing, removed, running, kept };

// Removes the hidden folder `name` of `folder` when it is a folder of this user's whose lock can
// be taken: the write that made it holds the lock while it runs, and the kernel drops it when the
// process dies, so a folder that can be locked is one a killed write left. One a umask left
// without its owner's bits gets them back first.
Found remove_if_left(py::handle fcntl, const Folder& folder, const std::string& name) {
    struct stat status;
    if (call([&] { return ::fstatat(folder.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW); }) != 0)
        return errno == ENOENT ? Found::nothing : Found::kept;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return Found::kept;
    const Descriptor fd = open_lent(folder.fd.get(), name, kHeld, S_IRWXU, true);
    if (!fd) return errno == ENOENT ? Found::nothing : Found::kept;
    if (held_by_another(fcntl, fd)) return Found::running;
    // Still the folder locked, not one that took its name since.
    if (!is_entry(folder.fd.get(), name, fd.get())) return Found::kept;
    {
        py::gil_scoped_release release;
        empty(fd.get());
    }
    if (!is_entry(folder.fd.get(), name, fd.get())) return Found::kept;
    return call([&] { return ::unlinkat(folder.fd.get(), name.c_str(), AT_REMOVEDIR); }) == 0 ? Found::removed
                                                                                                : Found::kept;
}

// The probe of one name, for clean-up: what cannot be looked at or removed is kept.
Found probe(py::handle fcntl, const Folder& folder, const std::string& name) {
    if (!fcntl) return Found::kept;  // no locks: no telling a killed write's folder from a running one
    Found found = Found::kept;
    quietly([&] { found = remove_if_left(fcntl, folder, name); });
    return found;
}

// This process's umask, read without changing it (another thread may be making a file); -1
// where the system does not say.
int current_umask() {
#if defined(__linux__)
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return -1;
    char line[256];
    int mask = -1;
    while (std::fgets(line, sizeof line, status)) {
        unsigned found;
        if (std::sscanf(line, "Umask: %o", &found) == 1) {
            mask = static_cast<int>(found);
            break;
        }
    }
    std::fclose(status);
    return mask;
#else
    return -1;
#endif
}

// mkdirat(folder, name, 0700) under the umask `mask` less the owner's bits, made by a thread
// whose umask is its own (its file-system attributes unshared), so that no other thread's files
// get that umask. False where the system refuses the thread attributes of its own; else `code`
// is the mkdir's errno (0: made).
bool made_with_owner_bits(int folder, const std::string& name, int mask, int& code) {
#if defined(__linux__) && defined(CLONE_FS)
    bool unshared = false;
    try {
        py::gil_scoped_release release;
        std::thread([&] {
            if (::unshare(CLONE_FS) != 0) return;
            unshared = true;
            ::umask(static_cast<mode_t>(mask & ~S_IRWXU));
            code = call([&] { return ::mkdirat(folder, name.c_str(), S_IRWXU); }) == 0 ? 0 : errno;
        }).join();
    } catch (const std::system_error&) {
        return false;  // no thread to be had
    }
    return unshared;
#else
    (void)folder, (void)name, (void)mask, (void)code;
    return false;
#endif
}

// Makes the hidden folder `name` of `folder`, its owner's alone. Where a chmod of it would drop
// the set-group-ID bit it takes from a folder of a group this process is not of, and the umask
// takes the owner's bits, it is made by a thread whose umask leaves them: the new file then gets
// the group a plain open there gives. Anywhere else the owner's bits are given back once the
// folder is held (claim).
void make_folder(py::handle os, const Folder& folder, const std::string& name, const struct stat& parent) {
    if ((parent.st_mode & S_ISGID) && !may_give_group(parent.st_gid)) {
        const int mask = current_umask();
        int code = 0;
        if (mask >= 0 && (mask & S_IRWXU) && made_with_owner_bits(folder.fd.get(), name, mask, code)) {
            if (code == 0) return;
            fail(code, text(os, name));
        }
    }
    again([&] { return os.attr("mkdir")(text(os, name), 0700, py::arg("dir_fd") = folder.fd.get()); });
}

// Makes `name` this write's folder and holds it (locked): false where the name stays taken (by a
// running write, which sets `running`, or by what no write removes). An error making it other
// than the name's being taken goes on to the caller.
bool claim(Scratch& scratch, const std::string& name, bool& running) {
    py::handle os = scratch.os, fcntl = scratch.fcntl;
    const int at = scratch.folder->fd.get();
    struct stat parent {};
    (void)stat_of(at, parent);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A descriptor kept for the folder before it is made: none is made that this write
        // cannot hold, and so remove again.
        Descriptor spare(::fcntl(at, F_DUPFD_CLOEXEC, 0));
        if (!spare) fail(errno, text(os, name));
        try {
            make_folder(os, *scratch.folder, name, parent);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
            const Found found = probe(fcntl, *scratch.folder, name);
            if (found == Found::removed || found == Found::nothing) continue;
            running = running || found == Found::running;
            return false;
        }
        spare.reset();
        // The owner's bits where the umask took them, given back through the held descriptor.
        Descriptor held = open_lent(at, name, kHeld, S_IRWXU, true);
        if (!held) {
            // Gone since the mkdir (another write's clean-up took it for a killed write's): what
            // stands at the name now is not this write's to touch.
            if (errno == ENOENT) continue;
            fail(errno, text(os, name));
        }
        // Where the file system takes no lock, no later write takes one to remove the folder.
        // Held already: another write's clean-up removed this folder since the mkdir and that
        // write made its own of the name, which is not this one's to wait for.
        if (fcntl) {
            bool taken = false;
            quietly([&] { taken = held_by_another(fcntl, held); });
            if (taken) {
                running = true;
                return false;
            }
        }
        // A later write's clean-up may have removed the folder between the mkdir and the lock.
        if (!is_entry(at, name, held.get())) continue;
        // The set-group-ID bit of a folder of a group this process is not of, dropped by the
        // chmod that gave the owner its bits back: new files there get this process's group.
        struct stat made;
        if ((parent.st_mode & S_ISGID) && stat_of(held.get(), made) == 0 && !(made.st_mode & S_ISGID))
            scratch.lost_group = parent.st_gid;
        scratch.held = std::move(held);
        scratch.name = name;
        return true;
    }
    return false;
}

}  // namespace

std::string slot_name(const std::string& form, const std::string& part) { return form + part + ".tmp"; }

std::string random_part(py::handle os) { return os.attr("urandom")(4).attr("hex")().cast<std::string>(); }

std::string form_of(py::handle os, const std::string& target_base) {
    const std::string hash = name_hash(target_base);
    // The first 40 characters of the name (not bytes: a name's text is never cut inside a character).
    const std::string cut = os.attr("fsencode")(
        get_item(text(os, target_base), slice(py::none(), py::int_(40)))).cast<std::string>();
    return "." + cut + "." + hash + ".";
}

Scratch::Scratch(py::handle os, const Folder& folder, std::string form)
    : os(py::reinterpret_borrow<py::object>(os)), folder(&folder), form(std::move(form)) {
    quietly([&] { fcntl = import("fcntl"); });
}

bool Scratch::take(const std::string& part) {
    double pause = 0.001;
    int slot = -1;
    for (;;) {
        bool running = false;
        if (!part.empty()) {
            trying = slot_name(form, part);
            if (!claim(*this, trying, running) && !running) return false;  // no turns to be had
        }
        for (int k = 0; part.empty() && k < kSlots && name.empty(); ++k) {
            trying = slot_name(form, std::to_string(k));
            if (claim(*this, trying, running)) slot = k;
        }
        if (part.empty() && name.empty() && !running) {
            // Every slot taken by what no write removes (or no locks to tell): a name of this
            // write's own, which no later write finds.
            for (int attempt = 0; attempt < 100 && name.empty(); ++attempt) {
                trying = slot_name(form, random_part(os));
                bool unused = false;
                claim(*this, trying, unused);
            }
            if (name.empty()) fail(EEXIST, text(os, trying));
        }
        if (!name.empty()) break;
        import("time").attr("sleep")(pause);  // one of the running writes ends soon
        pause = std::min(pause * 2, 0.05);
    }
    // What killed writes left in the slots above this one, up to the first free one: slots are
    // taken lowest first, so a write looks up no more names than the writes of its file need.
    for (int k = slot + 1; slot >= 0 && k < kSlots; ++k)
        if (probe(fcntl, *folder, slot_name(form, std::to_string(k))) == Found::nothing) break;
    return true;
}

void Scratch::remove() {
    if (name.empty()) {
        held.reset();
        return;
    }
    // Let go only once the folder is gone, so that no write finds it unlocked while this one
    // runs; on every way out, an interrupt's too, so that a later write can remove what is left.
    struct LetGo {
        Scratch& scratch;
        ~LetGo() {
            scratch.name.clear();
            scratch.held.reset();
        }
    } let_go{*this};
    const int at = folder->fd.get();
    // Empty once the new file took its name, else emptied first. The folder is this write's (it
    // holds it open and locked, and no other write removes a locked one): it goes by its name
    // once that name is checked to be it, and only then.
    long refused = 0;
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            py::gil_scoped_release release;
            empty(held.get());
        }
        if (!is_entry(at, name, held.get())) return;
        try {
            again([&] { return os.attr("rmdir")(text(os, name), py::arg("dir_fd") = at); });
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            refused = error_number(e);
        }
        if (refused != ENOTEMPTY && refused != EEXIST) break;
    }
    // A folder that lets no entry go which its file system did not report (append-only where
    // statx and the flags cannot be read): no more hidden folders there.
    if (refused == EPERM) remember_kept_entries(at);
}

Scratch::~Scratch() {
    try {
        remove();
    } catch (py::error_already_set& e) {
        // An interrupt while the folder went on the way out of another error: raised at the
        // program's next check instead of lost.
        if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
    } catch (...) {
    }
}

}  // namespace kit::files
