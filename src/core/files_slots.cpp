// The writer's temporary folders: their names, the slots a file's writes take one each, the lock
// a running write holds on its folder, and the removal of what killed writes left. Every step is
// taken relative to the held folder of the target.
#include "files_parts.h"

#include "kit.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kit::files {

namespace {

constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// A stable hash (FNV-1a, 32 bits) of a text.
uint32_t fnv1a(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string hex8(uint32_t value) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(value));
    return hex;
}

// Removes what the folder open at `fd` holds, every step relative to it (links are removed, never
// followed). What will not go stays.
void empty(int fd, int depth = 0) {
    std::vector<std::string> names;
    if (!entries(fd, names)) return;
    for (const std::string& name : names) {
        if (call([&] { return ::unlinkat(fd, name.c_str(), 0); }, "unlink", name.c_str()) == 0 ||
            !one_of(errno, {EISDIR, EPERM}) || depth > 64)
            continue;
        const Descriptor sub = open_lent(fd, name, kFolder, S_IRWXU, true);
        if (!sub) continue;
        empty(sub.get(), depth + 1);
        (void)call([&] { return ::unlinkat(fd, name.c_str(), AT_REMOVEDIR); }, "rmdir", name.c_str());
    }
}

// Whether the last folder made came out without the owner's bits (a umask that takes them):
// from then on folders are made by a thread of their own umask at once.
std::atomic<bool> umask_takes_owner_bits{false};

// mkdirat(at, name, 0700) by a thread whose umask is its own (its file-system attributes
// unshared), less the owner's bits, so that no other thread's files get that umask. -1 where the
// system refuses a thread such attributes.
int made_with_owner_bits(int at, const std::string& name) {
#if defined(__linux__) && defined(CLONE_FS)
    int code = -1;
    try {
        detail::Unlocked unlocked;
        std::thread([&] {
            detail::lock_let_go = true;  // a thread that never has the interpreter lock
            if (::unshare(CLONE_FS) != 0) return;
            const mode_t mask = ::umask(0);  // the process's, copied by the unshare
            if (!(mask & S_IRWXU)) umask_takes_owner_bits.store(false);  // no longer: plain mkdirs from now on
            ::umask(mask & ~S_IRWXU);
            code = call([&] { return ::mkdirat(at, name.c_str(), S_IRWXU); }) == 0 ? 0 : errno;
        }).join();
    } catch (const std::system_error&) {
    }
    return code;
#else
    (void)at, (void)name;
    return -1;
#endif
}

// What a look at a slot's name found: nothing (no folder, or no longer the one looked at), a
// killed write's folder removed, a running write's, one kept (no telling, or not this user's),
// or one reused.
enum class Found { nothing, removed, running, kept, reused };

// Removes the folder `name` of `at` where it is one of this user's whose lock can be taken: the
// write that made it holds the lock while it runs and the kernel drops it when the process dies,
// so a folder that can be locked is one a killed write left. One that will not go once emptied
// (a folder that lets no entry go) is taken as it is: `reused`, held and locked in `held`.
Found remove_if_left(int at, const std::string& name, Descriptor& held, int& code) {
    Descriptor fd = open_lent(at, name, kFolder, S_IRWXU, true);
    if (!fd) {
        if (for_want(errno)) code = errno;
        return errno == ENOENT ? Found::nothing : Found::kept;
    }
    struct stat status;
    if (stat_of(fd.get(), status) != 0 || status.st_uid != ::geteuid()) return Found::kept;
    const Locked locked = fd.lock(at, name, kFolder);
    switch (locked.kind) {
        case Locked::held:
            return Found::running;
        case Locked::stale:
            return Found::nothing;  // removed or replaced since the open
        case Locked::none:
            return Found::kept;  // no locks: no telling a killed write's folder from a running one
        case Locked::refused:
            if (for_want(locked.code)) code = locked.code;
            return Found::kept;
        case Locked::taken:
            break;
    }
    // Still the folder locked, not one removed or put in its place since the open.
    if (stat_of(fd.get(), status) != 0) return Found::kept;
    if (status.st_nlink == 0 || !is_entry(at, name, fd.get())) return Found::nothing;
    empty(fd.get());
    if (call([&] { return ::unlinkat(at, name.c_str(), AT_REMOVEDIR); }, "rmdir", name.c_str()) == 0)
        return Found::removed;
    std::vector<std::string> left;
    if (errno != EPERM || !entries(fd.get(), left) || !left.empty()) return Found::kept;
    held = std::move(fd);
    return Found::reused;
}

// Makes `name` this write's folder and holds it, locked: 0, EEXIST where the name stays taken (by
// a running write, which sets `running`, or by what no write removes), or the errno that stopped it.
int claim(Scratch& scratch, const std::string& name, bool& running) {
    const int at = scratch.folder->fd.get();
    bool remade = false;  // made again by a thread of its own umask
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A descriptor kept across the mkdir: no folder is made that this write cannot hold.
        Descriptor spare = duplicate(at);
        if (!spare) return errno;
        if (const int code = make_folder(at, name)) {
            spare.reset();
            if (code != EEXIST) return code;
            int wanting = 0;
            const Found found = remove_if_left(at, name, scratch.held, wanting);
            if (wanting) return wanting;
            if (found == Found::removed || found == Found::nothing) continue;
            if (found == Found::reused) break;
            running = running || found == Found::running;
            return EEXIST;
        }
        spare.reset();
        scratch.held = open_at(at, name, kFolder);
        scratch.name = scratch.held ? name : std::string();  // made here: removed on an error's way out
        if (!scratch.held) {
            const int code = errno;
            // Gone since the mkdir: another write's clean-up took it for a killed write's.
            if (code == ENOENT) continue;
            // Made without the owner's bits, so no other write can have opened it: made again by
            // a thread whose umask leaves them.
            if (code == EACCES && !remade && !umask_takes_owner_bits.exchange(true) &&
                call([&] { return ::unlinkat(at, name.c_str(), AT_REMOVEDIR); }, "rmdir", name.c_str()) == 0) {
                remade = true;
                continue;
            }
            // Not opened (the file system's error): it goes where a look through a descriptor of
            // its own finds it unlocked, as a later write would remove it.
            Descriptor unused;
            int wanting = 0;
            (void)remove_if_left(at, name, unused, wanting);
            return code;
        }
        // Where the file system takes no lock, no later write takes one to remove the folder.
        const Locked locked = scratch.held.lock(at, name, kFolder);
        struct stat status;
        if (locked.kind == Locked::stale) {
            // Removed, and perhaps made again by another write, since the mkdir.
            scratch.name.clear();
            scratch.held.reset();
            continue;
        }
        if (locked.kind == Locked::refused) {
            // Refused for another reason (an error of the file system's, a signal's): this
            // write's folder goes, and the write stops.
            if (is_entry(at, name, scratch.held.get()))
                (void)call([&] { return ::unlinkat(at, name.c_str(), AT_REMOVEDIR); }, "rmdir", name.c_str());
            scratch.name.clear();
            scratch.held.reset();
            return locked.code;
        }
        if (locked.kind == Locked::held) {
            // Another write's clean-up removed it since the mkdir, and that write made its own.
            scratch.name.clear();
            scratch.held.reset();
            running = true;
            return EEXIST;
        }
        // Removed between the mkdir and the lock by a later write's clean-up.
        const bool stated = stat_of(scratch.held.get(), status) == 0;
        if (stated && status.st_nlink == 0) {
            scratch.name.clear();
            scratch.held.reset();
            continue;
        }
        // Made without the owner's bits (a root process opens it all the same): made again, as
        // above; where the folder's default access list took them, given back on the folder.
        if (locked.kind == Locked::taken && stated && (status.st_mode & S_IRWXU) != S_IRWXU) {
            if (!remade && !umask_takes_owner_bits.exchange(true) &&
                call([&] { return ::unlinkat(at, name.c_str(), AT_REMOVEDIR); }, "rmdir", name.c_str()) == 0) {
                remade = true;
                scratch.name.clear();
                scratch.held.reset();
                continue;
            }
            (void)call([&] { return ::fchmod(scratch.held.get(), (status.st_mode & 07777) | S_IRWXU); }, "fchmod");
        }
        break;
    }
    if (!scratch.held) return EEXIST;
    scratch.name = name;
    return 0;
}

}  // namespace

int make_folder(int at, const std::string& name) {
    if (!umask_takes_owner_bits.load()) {
        return call([&] { return ::mkdirat(at, name.c_str(), S_IRWXU); }, "mkdir", name.c_str()) == 0 ? 0 : errno;
    }
    if (!detail::seam("mkdir", name.c_str())) return errno;
    const int code = made_with_owner_bits(at, name);
    return code >= 0 ? code : EACCES;  // no thread of its own umask: the caller writes in place
}

std::string random_part() {
    uint32_t value = 0;
    unsigned char bytes[4];
    if (call([&] { return static_cast<int>(::getrandom(bytes, sizeof bytes, GRND_NONBLOCK)); }) ==
        static_cast<int>(sizeof bytes)) {
        std::memcpy(&value, bytes, sizeof value);
    } else {
        // No random source (an old kernel, a filter that refuses the call, its pool not yet
        // filled): a name of this process's own all the same, from its id, the time and a count.
        static std::atomic<uint32_t> count{0};
        struct timespec now {};
        (void)::clock_gettime(CLOCK_MONOTONIC, &now);
        std::string seed = std::to_string(::getpid()) + ":" + std::to_string(now.tv_sec) + ":" +
                           std::to_string(now.tv_nsec) + ":" + std::to_string(count.fetch_add(1));
        value = fnv1a(seed);
    }
    return hex8(value);
}

std::string form_of(py::handle os, const std::string& target) {
    // The first 40 characters of the name (not bytes: a name's text is never cut inside a character).
    py::object name = text(os, target);
    const std::string cut = os.attr("fsencode")(get_item(name, slice(py::none(), py::int_(40)))).cast<std::string>();
    // The hash of the whole name tells its folders from those of a name with the same start.
    return "." + cut + "." + hex8(fnv1a(target)) + ".";
}

int Scratch::take(const std::string& part) {
    struct timespec pause = {0, 1000000};
    int slot = -1;
    for (;;) {
        bool running = false;
        int code = EEXIST;
        if (!part.empty()) {
            code = claim(*this, form + part + ".tmp", running);
            if (code != EEXIST || !running) return code;  // taken, or no lock to be had
        }
        for (int k = 0; part.empty() && k < kSlots && code == EEXIST; ++k) {
            code = claim(*this, form + std::to_string(k) + ".tmp", running);
            if (code == 0) slot = k;
        }
        if (code != EEXIST) {
            if (code != 0) return code;
            break;
        }
        if (!running) {
            // Every slot taken by what no write removes: a name of this write's own, which no
            // later write finds.
            for (int attempt = 0; attempt < 100 && code == EEXIST; ++attempt)
                code = claim(*this, form + random_part() + ".tmp", running);
            return code;
        }
        // One of the running writes ends soon; a signal's handler may end the wait.
        (void)call([&] { return ::nanosleep(&pause, nullptr); });
        pause.tv_nsec = std::min(pause.tv_nsec * 2, 50000000L);
    }
    // What killed writes left in the slots above this one, up to the first free one: slots are
    // taken lowest first, so a write looks up no more names than the writes of its file need.
    for (int k = slot + 1; k < kSlots; ++k) {
        Descriptor unused;
        int wanting = 0;
        const std::string name = form + std::to_string(k) + ".tmp";
        const Found found = remove_if_left(folder->fd.get(), name, unused, wanting);
        if (found == Found::nothing) break;
        if (found == Found::reused) break;  // left as it is, empty, for a later write
    }
    return 0;
}

int Scratch::remove() {
    if (name.empty()) {
        held.reset();
        return 0;
    }
    // Let go only once the folder is gone, so that no write finds it unlocked while this one
    // runs; a handler's exception on the way lets it go too, for a later write to remove.
    struct LetGo {
        Scratch& scratch;
        ~LetGo() {
            scratch.name.clear();
            scratch.inner.clear();
            scratch.held.reset();
        }
    } let_go{*this};
    const int at = folder->fd.get();
    if (!inner.empty()) (void)call([&] { return ::unlinkat(held.get(), inner.c_str(), AT_REMOVEDIR); }, "rmdir");
    // Empty once the new file took its name, else emptied first. No other write removes a locked
    // folder, so the name is still this write's.
    if (call([&] { return ::unlinkat(at, name.c_str(), AT_REMOVEDIR); }, "rmdir", name.c_str()) == 0) return 0;
    if (!one_of(errno, {ENOTEMPTY, EEXIST})) return errno;
    empty(held.get());
    return call([&] { return ::unlinkat(at, name.c_str(), AT_REMOVEDIR); }, "rmdir", name.c_str()) == 0 ? 0 : errno;
}

}  // namespace kit::files
