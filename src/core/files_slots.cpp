// The writer's hidden folders: their names, the slots a file's writes take one each, the lock
// a running write holds on its folder, and the clean-up of what killed writes left.
#include "files_parts.h"

#include "kit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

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
    py::object fd = os.attr("open")(path, folder_flags(os));
    Found found = Found::kept;
    try {
        try {
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX").cast<int>() | fcntl.attr("LOCK_NB").cast<int>());
            // Still the folder locked, not one that took its name since.
            if (truth(os.attr("path").attr("samestat")(os.attr("fstat")(fd), os.attr("lstat")(path)))) {
                import("shutil").attr("rmtree")(path);
                found = Found::removed;
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_BlockingIOError)) throw;
            found = Found::running;
        }
    } catch (...) {
        quietly([&] { os.attr("close")(fd); });
        throw;
    }
    os.attr("close")(fd);
    return found;
}

// The probe of one name, for clean-up: what cannot be looked at or removed is kept.
Found probe(py::handle os, py::handle fcntl, py::handle path) {
    if (!fcntl) return Found::kept;  // no locks: no telling a killed write's folder from a running one
    Found found = Found::kept;
    quietly_unless_stopped([&] { found = remove_if_left(os, fcntl, path); });
    return found;
}

// Owner-only, whatever the umask took away, keeping the set-group-ID bit the folder took from
// its own folder: a file made in it then gets the group a plain open there gives.
void own_folder(py::handle os, py::handle path) {
    quietly([&] {
        const int mode = import("stat").attr("S_IMODE")(os.attr("lstat")(path).attr("st_mode")).cast<int>();
        const int wanted = S_IRWXU | (mode & S_ISGID);
        if (mode != wanted) os.attr("chmod")(path, wanted);
    });
}

// Makes `scratch` this write's folder and takes its lock: false where the name stays taken (by
// a running write, which sets `running`, or by what no write removes). An error making it
// other than the name's being taken goes on to the caller.
bool claim(py::handle os, py::handle fcntl, py::handle scratch, py::object& lock, bool& running) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            os.attr("mkdir")(scratch, 0700);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
            const Found found = probe(os, fcntl, scratch);
            if (found == Found::removed || found == Found::nothing) continue;
            running = running || found == Found::running;
            return false;
        }
        own_folder(os, scratch);
        if (!fcntl) return true;
        try {
            lock = os.attr("open")(scratch, folder_flags(os));
            // Where the file system takes no lock, no later write takes one to remove the folder.
            quietly_unless_stopped([&] { fcntl.attr("flock")(lock, fcntl.attr("LOCK_EX")); });
            // A later write's clean-up may have removed the folder between the mkdir and the lock.
            if (truth(os.attr("path").attr("samestat")(os.attr("fstat")(lock), os.attr("lstat")(scratch))))
                return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) {
                // No descriptor for the lock (none free): the folder goes, the error goes on.
                if (!lock.is_none()) quietly([&] { os.attr("close")(lock); });
                lock = py::none();
                quietly([&] { os.attr("rmdir")(scratch); });
                throw;
            }
        }
        if (!lock.is_none()) quietly([&] { os.attr("close")(lock); });
        lock = py::none();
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
    auto let_go = [&] {
        // Only once the folder is gone, so that no write finds it unlocked while this one runs.
        if (!lock.is_none()) quietly([&] { os.attr("close")(lock); });
        lock = py::none();
    };
    try {
        // Empty once the new file took its name; what the writer left in it goes with rmtree.
        bool removed = false;
        quietly([&] {
            os.attr("rmdir")(path);
            removed = true;
        });
        if (!removed) {
            quietly_unless_stopped(
                [&] { import("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true); });
            // rmtree needs descriptors; with none free the file and the folder go by name.
            if (truth(os.attr("path").attr("lexists")(path))) {
                if (file) quietly([&] { os.attr("remove")(file); });
                quietly([&] { os.attr("rmdir")(path); });
            }
        }
    } catch (...) {
        let_go();
        throw;
    }
    let_go();
}

}  // namespace kit::files
