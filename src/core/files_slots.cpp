// The writer's hidden folders: their names, the slots a file's writes take one each, the lock
// a running write holds on its folder, and the clean-up of what killed writes left.
#include "files_parts.h"

#include "kit.h"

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

namespace kit::files {

namespace {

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
    const Descriptor fd(os.attr("open")(path, folder_flags(os)));
    if (held_by_another(fcntl, fd)) return Found::running;
    // Still the folder locked, not one that took its name since.
    if (!truth(os.attr("path").attr("samestat")(os.attr("fstat")(fd.number()), os.attr("lstat")(path))))
        return Found::kept;
    import("shutil").attr("rmtree")(path);
    return Found::removed;
}

// The probe of one name, for clean-up: what cannot be looked at or removed is kept.
Found probe(py::handle os, py::handle fcntl, py::handle path) {
    if (!fcntl) return Found::kept;  // no locks: no telling a killed write's folder from a running one
    Found found = Found::kept;
    quietly([&] { found = remove_if_left(os, fcntl, path); });
    return found;
}

// Owner-only, whatever the umask took away, keeping the set-group-ID bit the folder took from
// its own folder: a file made in it then gets the group a plain open there gives. (A chmod by a
// user not of the folder's group drops that bit: make_folder avoids one where it can.)
void own_folder(py::handle os, py::handle path) {
    quietly([&] {
        const int mode = import("stat").attr("S_IMODE")(os.attr("lstat")(path).attr("st_mode")).cast<int>();
        const int wanted = S_IRWXU | (mode & S_ISGID);
        if (mode != wanted) os.attr("chmod")(path, wanted);
    });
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

// mkdir(path, 0700) under the umask `mask` less the owner's bits, made by a thread whose umask
// is its own (its file-system attributes unshared), so that no other thread's files get that
// umask. False where the system refuses the thread attributes of its own; else `code` is the
// mkdir's errno (0: made).
bool made_with_owner_bits(const std::string& path, int mask, int& code) {
#if defined(__linux__) && defined(CLONE_FS)
    bool unshared = false;
    try {
        std::thread([&] {
            if (::unshare(CLONE_FS) != 0) return;
            unshared = true;
            ::umask(static_cast<mode_t>(mask & ~S_IRWXU));
            code = ::mkdir(path.c_str(), S_IRWXU) == 0 ? 0 : errno;
        }).join();
    } catch (const std::system_error&) {
        return false;  // no thread to be had
    }
    return unshared;
#else
    (void)path, (void)mask, (void)code;
    return false;
#endif
}

// Makes the hidden folder `path`, its owner's alone. Where the umask took the owner's bits, it
// is made again by a thread whose umask leaves them, rather than given them by a chmod: that
// chmod, by a user not of a set-group-ID folder's group, would drop the bit, and the new file
// would get the user's group where a plain open gives the folder's.
void make_folder(py::handle os, py::handle path) {
    os.attr("mkdir")(path, 0700);
    const std::string encoded = os.attr("fsencode")(path).cast<std::string>();
    // Gone already (another write's clean-up took it for a killed write's): what stands at the
    // name now is not this write's to touch; the lock's check in claim() tells.
    struct stat made;
    if (::lstat(encoded.c_str(), &made) != 0 || (made.st_mode & S_IRWXU) == S_IRWXU) return;
    const int mask = current_umask();
    if (mask >= 0 && ::rmdir(encoded.c_str()) == 0) {
        int code = 0;
        if (made_with_owner_bits(encoded, mask, code)) {
            if (code == 0) return;
            errno = code;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw py::error_already_set();
        }
        os.attr("mkdir")(path, 0700);
    }
    own_folder(os, path);
}

// Makes `scratch` this write's folder and takes its lock: false where the name stays taken (by
// a running write, which sets `running`, or by what no write removes). An error making it
// other than the name's being taken goes on to the caller.
bool claim(py::handle os, py::handle fcntl, py::handle scratch, Descriptor& lock, bool& running) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            make_folder(os, scratch);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
            const Found found = probe(os, fcntl, scratch);
            if (found == Found::removed || found == Found::nothing) continue;
            running = running || found == Found::running;
            return false;
        }
        if (!fcntl) return true;
        try {
            lock = Descriptor(os.attr("open")(scratch, folder_flags(os)));
            // Where the file system takes no lock, no later write takes one to remove the folder.
            // Held already: another write's clean-up removed this folder since the mkdir and that
            // write made its own of the name, which is not this one's to wait for.
            bool held = false;
            quietly([&] { held = held_by_another(fcntl, lock); });
            if (held) {
                lock.reset();
                running = true;
                return false;
            }
            // A later write's clean-up may have removed the folder between the mkdir and the lock.
            if (truth(os.attr("path").attr("samestat")(os.attr("fstat")(lock.number()), os.attr("lstat")(scratch))))
                return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) {
                // No descriptor for the lock (none free), an interrupt: the folder goes, the error goes on.
                lock.reset();
                quietly([&] { os.attr("rmdir")(scratch); });
                throw;
            }
        }
        lock.reset();
    }
    return false;
}

}  // namespace

Forms forms_of(py::handle os, py::handle target_base) {
    py::object hash = py::str(name_hash(os.attr("fsencode")(target_base).cast<std::string>()));
    return {py::str(".") + get_item(target_base, slice(py::none(), py::int_(40))) + py::str(".") + hash + py::str("."),
            py::str(".") + hash + py::str(".")};
}

py::object hidden_path(py::handle os, py::handle folder, py::handle form, const std::string& part) {
    py::object hidden = py::reinterpret_borrow<py::object>(form) + py::str(part + ".tmp");
    return truth(folder) ? os.attr("path").attr("join")(folder, hidden) : hidden;
}

void Scratch::take() {
    double pause = 0.001;
    for (;;) {
        bool running = false;
        for (int k = 0; k < kSlots; ++k) {
            trying = hidden_path(os, folder, form, std::to_string(k));
            if (!path) {
                if (claim(os, fcntl, trying, lock, running)) path = trying;
            } else if (truth(os.attr("path").attr("lexists")(trying))) {
                probe(os, fcntl, trying);
            }
        }
        if (path) break;
        if (!running) {
            // Every slot taken by what no write removes (or no locks to tell): a name of this
            // write's own, which no later write finds.
            for (int attempt = 0; attempt < 100 && !path; ++attempt) {
                trying = hidden_path(os, folder, form, os.attr("urandom")(4).attr("hex")().cast<std::string>());
                bool unused = false;
                if (claim(os, fcntl, trying, lock, unused)) path = trying;
            }
            if (!path) raise_os_error(PyExc_FileExistsError, EEXIST, trying);
            break;
        }
        import("time").attr("sleep")(pause);  // one of the running writes ends soon
        pause = std::min(pause * 2, 0.05);
    }
    // The other form's slots: what a killed write of a name of the other length left.
    for (int k = 0; k < kSlots; ++k) {
        py::object other = hidden_path(os, folder, other_form, std::to_string(k));
        if (truth(os.attr("path").attr("lexists")(other))) probe(os, fcntl, other);
    }
}

void Scratch::remove(py::handle file) {
    if (!path) {
        lock.reset();
        return;
    }
    // Let go only once the folder is gone, so that no write finds it unlocked while this one
    // runs; on every way out, an interrupt's too, so that a later write can remove what is left.
    struct LetGo {
        Scratch& scratch;
        ~LetGo() {
            scratch.path = py::object();
            scratch.lock.reset();
        }
    } let_go{*this};
    // Empty once the new file took its name; what the writer left in it goes with rmtree.
    long refused = -1;
    try {
        os.attr("rmdir")(path);
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        refused = error_number(e);
    }
    // A folder that lets no entry go which its file system did not report (append-only where
    // statx and the flags cannot be read): no more hidden folders there.
    if (refused == EPERM)
        quietly([&] { remember_kept_entries(os.attr("fsencode")(truth(folder) ? folder : py::str(".")).cast<std::string>()); });
    quietly([&] { import("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true); });
    // rmtree needs descriptors; with none free the file and the folder go by name.
    if (truth(os.attr("path").attr("lexists")(path))) {
        if (file) quietly([&] { os.attr("remove")(file); });
        quietly([&] { os.attr("rmdir")(path); });
    }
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
