// What every chart shares: its file name made from the caller's path, the class-wise
// folder of per-class charts, and saving then clearing the current figure.
#include "core/files.h"
#include "tallyscope/tallyscope.h"

namespace tallyscope {

py::str text(py::handle obj) {
    PyObject* s = PyObject_Str(obj.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str comma(py::handle self, py::handle number) { return text(self.attr("comma_format")(number)); }

ChartPath::ChartPath(py::handle save_name) {
    // bytes and path objects as their text, before anything is written: the suffixes are texts.
    py::object os = kit::global("os");
    name = os.attr("fsdecode")(save_name);
    std::vector<py::object> parts = kit::unpack(os.attr("path").attr("splitext")(name), 2);
    stem = parts[0];
    ext = parts[1];
}

py::object ChartPath::with(const char* suffix) const { return stem + py::str(suffix) + ext; }

py::object ChartPath::per_class(py::handle computer, py::handle class_idx, const char* suffix) const {
    py::object folder = kit::global("os").attr("path").attr("dirname")(stem);
    folder = folder.attr("replace")(py::str("image-wise"), py::str("class-wise"));
    py::object name = kit::builtin("format")(class_idx, py::str("03d")) + py::str("_") +
                      text(kit::get_item(computer.attr("dict_cls2name"), class_idx)) + py::str(suffix) + ext;
    // A path without a folder stays in the current directory, never the file-system root.
    if (!kit::truth(folder)) return name;
    return folder + py::str("/") + name;
}

py::object beside(py::handle path, const char* name) {
    py::object folder = kit::global("os").attr("path").attr("dirname")(path);
    if (!kit::truth(folder)) return py::str(name);
    return folder + py::str("/") + py::str(name);
}

namespace {

// The file savefig writes for `path`, as the text of the path (a str, bytes or a path object
// alike), and its format: a name without an extension gets the one of the canvas's default
// format, as savefig gives a text, so that the new file written beside it has that extension
// too. The format is handed to savefig with that file, whose name may have no extension of its
// own (".png", of a chart named "sub/"), so that savefig writes that file and no other. What is
// no path (an open file) is savefig's as it is, with no format.
struct ChartFile {
    py::object name, format;
};

ChartFile chart_file(py::handle plt, py::handle path) {
    py::object os = kit::global("os"), name;
    try {
        name = os.attr("fsdecode")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return {py::reinterpret_borrow<py::object>(path), py::none()};
    }
    // The name in the caller's type (bytes for bytes), so that an error names it as given.
    const bool bytes = PyBytes_Check(os.attr("fspath")(path).ptr());
    auto as_given = [&](py::object text) { return bytes ? os.attr("fsencode")(text) : text; };
    py::object ext = kit::get_item(os.attr("path").attr("splitext")(name), py::int_(1));
    if (py::len(ext) > 1) return {as_given(name), kit::get_item(ext, kit::slice(py::int_(1), py::none()))};
    py::object format = plt.attr("gcf")().attr("canvas").attr("get_default_filetype")();
    return {as_given(name.attr("rstrip")(".") + py::str(".") + format), format};
}

}  // namespace

void save_and_clear(py::handle path, bool cla) {
    py::object plt = kit::global("plt");
    ChartFile chart = chart_file(plt, path);
    py::dict as;  // savefig's format=, for a path
    if (!chart.format.is_none()) as["format"] = chart.format;
    // A save that fails (a full disk, a file-size limit) or is killed leaves the chart that was
    // there. savefig is handed the new file open, never a name: the image library resolves a
    // name again, which could reach another folder than the one the write holds.
    // Where the write is handed a path (no folder held, or written in place), a chart named by
    // bytes is saved by bytes, so that the image library's error names bytes as its own save would.
    const bool bytes = PyBytes_Check(chart.name.ptr());
    kit::write_replacing(
        chart.name,
        [&](py::handle handed) {
            py::object file = bytes && py::isinstance<py::str>(handed) ? kit::global("os").attr("fsencode")(handed)
                                                                      : py::reinterpret_borrow<py::object>(handed);
            try {
                plt.attr("savefig")(file, py::arg("bbox_inches") = "tight", **as);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // an interrupt is not a failed save
                if (!py::isinstance<py::str>(file) && !py::isinstance<py::bytes>(file) &&
                    !file.is(chart.name)) {  // the retry starts from an empty file
                    file.attr("seek")(0);
                    file.attr("truncate")();
                }
                plt.attr("savefig")(file, **as);
            }
        },
        kit::Handed::file);
    plt.attr("clf")();
    if (cla) plt.attr("cla")();
}

}  // namespace tallyscope
