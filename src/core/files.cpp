// Writing a file so that a failed write leaves the file that was there.
#include "files.h"

#include "kit.h"

namespace kit {

namespace {

// Calls fn(), swallowing a Python error: for clean-up after a failure, whose own error is
// the one to report.
template <class F>
void quietly(F fn) {
    try {
        fn();
    } catch (py::error_already_set&) {
    }
}

}  // namespace

void write_keeping_old(py::handle path, const std::function<void()>& write) {
    py::object os = import("os");
    py::object ospath = os.attr("path");
    py::object name;
    try {
        name = os.attr("fsdecode")(os.attr("fspath")(path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        write();  // a file object, or what the writer refuses in its own words
        return;
    }
    const bool existed = truth(ospath.attr("lexists")(name));
    // The file that writing `path` replaces: a link's target, not the link.
    py::object old = truth(ospath.attr("islink")(name)) ? ospath.attr("realpath")(name) : name;
    // A file that cannot be written (or is no regular file) is the writer's to refuse, as it
    // would without this. A file with other names (hard links) or another owner is written in
    // place too: a new file would keep neither.
    bool replaceable = existed && truth(ospath.attr("isfile")(old)) && truth(os.attr("access")(old, os.attr("W_OK")));
    py::object status;
    if (replaceable) {
        status = os.attr("stat")(old);
        replaceable = status.attr("st_nlink").cast<long long>() == 1 &&
                      compare(status.attr("st_uid"), os.attr("geteuid")(), Py_EQ) &&
                      compare(status.attr("st_gid"), os.attr("getegid")(), Py_EQ);
    }
    if (existed && !replaceable) {
        write();
        return;
    }
    if (!existed) {
        try {
            write();
        } catch (...) {
            quietly([&] {
                if (truth(ospath.attr("isfile")(name))) os.attr("remove")(name);
            });
            throw;
        }
        return;
    }

    py::object folder = ospath.attr("dirname")(old), base = ospath.attr("basename")(old);
    // A name of this call alone beside the file, so that moving it is a rename on one file system.
    py::object aside;
    while (!aside || truth(ospath.attr("lexists")(aside))) {
        py::object hidden = py::str(".") + base + py::str(".") + os.attr("urandom")(8).attr("hex")() + py::str(".old");
        aside = truth(folder) ? ospath.attr("join")(folder, hidden) : hidden;
    }
    py::object mode = status.attr("st_mode");
    try {
        os.attr("rename")(old, aside);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        write();  // no room for the old file beside it: in place, as without this
        return;
    }
    try {
        write();
    } catch (...) {
        quietly([&] { os.attr("replace")(aside, old); });
        throw;
    }
    if (!truth(ospath.attr("lexists")(old))) {
        // The writer wrote nothing (a stand-in that only records its call): the old file stays.
        quietly([&] { os.attr("rename")(aside, old); });
        return;
    }
    quietly([&] { os.attr("chmod")(old, import("stat").attr("S_IMODE")(mode)); });
    quietly([&] { os.attr("remove")(aside); });
}

}  // namespace kit
