// Computer: construction for one analysis type, the tick stride and the comma grouping of
// numbers, the point-click callback, and the analysis types that draw nothing.
#include <algorithm>
#include <cmath>
#include <string>

#include "tallyscope/tallyscope.h"

namespace tallyscope {
namespace {

using kit::arg;

// Analysis type -> the pair of chart methods that compute_1d and compute_2d stand for.
struct Analysis {
    const char *type, *one_d, *two_d;
};
// The types are the ones __init__ accepts, and each method name must be one that define_computer
// registers, because init looks it up on the object by this text. Renaming a method means changing
// both places.
const Analysis kAnalyses[] = {
    {"QT", "compute_quantity_1d", "compute_quantity_2d"},
    {"SZ", "compute_size_1d", "compute_size_2d"},
    {"AR", "compute_aspect_ratio_1d", "compute_aspect_ratio_2d"},
    {"CD", "compute_color_distribution_1d", "compute_color_distribution_2d"},
    {"EB", "compute_embedding_1d", "compute_embedding_2d"},
};
// In ascending order, so that a tie goes to the smaller stride. The last entry is the ceiling: a
// count of 1000000 still gets 10000, though that makes 100 steps.
const long kStrides[] = {1, 2, 5, 10, 20, 25, 30, 50, 100, 200, 500, 1000, 2000, 5000, 10000};
constexpr long kSamples = 20000;  // most points the aspect-ratio scatter gives its density plot
constexpr long kColorBins = 30;

// `value in [names...]`, as the interpreter tests it.
bool one_of(py::handle value, std::initializer_list<const char*> names) {
    // A Python list gives the test Python's own equality, so a value of another type is simply not
    // found, and an error raised while comparing is passed on.
    py::list list;
    for (const char* n : names) list.append(n);
    const int found = PySequence_Contains(list.ptr(), value.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The body of __init__. It binds the two generic chart names to the methods of one analysis type
// and stores the settings that the chart methods later read from the object.
py::object init(const kit::Args& a) {
    py::handle self = a["self"], analysis = a["type_analysis"], kind = a["type_computer"];
    // With assertions off, an unlisted type matches no row below, and init then attaches neither
    // compute_1d nor compute_2d.
    if (kit::assertions_enabled()) {
        kit::check(one_of(analysis, {"QT", "SZ", "AR", "CD", "EB"}));
        kit::check(one_of(kind, {"C", "OD", "SS"}));
    }
    for (const Analysis& an : kAnalyses) {
        if (!kit::compare(analysis, py::str(an.type), Py_EQ)) continue;
        // Looked up through self, so a subclass that overrides the method gets its own version
        // bound. For "SZ", compute_1d becomes this object's compute_size_1d and takes that
        // method's arguments.
        py::setattr(self, "compute_1d", self.attr(an.one_d));
        py::setattr(self, "compute_2d", self.attr(an.two_d));
        break;
    }
    py::setattr(self, "dict_cls2name", a["dict_cls2name"]);
    py::setattr(self, "type_range", py::str("elps"));
    py::setattr(self, "type_computer", kind);
    py::setattr(self, "df_labels", a["df_labels"]);
    py::setattr(self, "n_samples", py::int_(kSamples));
    py::setattr(self, "color_bins", py::int_(kColorBins));
    return py::none();
}

// Picks the stride that cuts max_cnt into as close to ten steps as the table allows. For 200,
// stride 10 gives 20 steps and scores 10, stride 20 gives 10 steps and scores 0, and stride 25
// gives 8 steps and scores 2, so 20 is returned. For 0 every stride scores 10 and the first, 1,
// stays.
py::object get_best_stride(const kit::Args& a) {
    py::handle max_cnt = a["max_cnt"];
    py::object best, best_score;
    py::int_ ten(10);
    for (long s : kStrides) {
        py::int_ stride(s);
        py::object score = py::reinterpret_steal<py::object>(
            PyNumber_Absolute((ten - kit::divide(max_cnt, stride)).ptr()));
        if (!score) throw py::error_already_set();
        // Strictly smaller only: among equal scores the earlier stride stays.
        if (!best || kit::compare(score, best_score, Py_LT)) {
            best = stride;
            best_score = score;
        }
    }
    return best;
}

// Groups from the right by working on the reversed text: "1234567" becomes "7654321", is joined as
// "765,432,1" and is turned back into "1,234,567". An empty text comes back empty.
py::object comma_format(const kit::Args& a) {
    py::str t = text(a["number"]);
    Py_UCS4* chars = PyUnicode_AsUCS4Copy(t.ptr());
    if (!chars) throw py::error_already_set();
    // Counted in code points, the same unit as the UCS4 copy, so the two agree for non-ASCII text
    // too.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
    std::u32string reversed(chars, chars + n);
    PyMem_Free(chars);
    std::reverse(reversed.begin(), reversed.end());
    std::u32string joined;
    for (Py_ssize_t i = 0; i < n; i += 3) {
        // No comma before the first group, otherwise "123" would end in one. The append below
        // stops at the end of the text, so the last group may hold one or two characters.
        if (i) joined.push_back(U',');
        joined.append(reversed, static_cast<size_t>(i), 3);
    }
    std::reverse(joined.begin(), joined.end());
    PyObject* out = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, joined.data(), static_cast<Py_ssize_t>(joined.size()));
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// The selected image name: parent.list_image_name[points.point_inds].
py::object selected_name(py::handle self, py::handle points) {
    // The whole of point_inds serves as the index, so list_image_name has to accept an index of
    // that type.
    return kit::get_item(self.attr("parent").attr("list_image_name"), points.attr("point_inds"));
}

// Callback for a clicked point: records the selection in a text file, then opens the image with
// the program held in the "opener" global. The trace and state arguments are accepted but not
// read.
py::object clicked_fn(const kit::Args& a) {
    py::handle self = a["self"], points = a["points"];
    py::object f = kit::global("open")(py::str("sdfsd.txt"), py::str("wt"));
    // The name lookup inside can raise as well as the writes, so the file is closed on that path
    // before the error goes on.
    try {
        f.attr("write")(text(points.attr("point_inds")));
        f.attr("write")(text(selected_name(self, points)));
    } catch (py::error_already_set&) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();

    py::str name = text(selected_name(self, points));
    py::object os = kit::global("os");
    // Only an existing regular file is handed on, as an absolute path, so that a name can
    // never be read as an option of the opening program.
    if (!kit::truth(os.attr("path").attr("isfile")(name)))
        kit::raise(PyExc_FileNotFoundError, "no such image file: " + std::string(py::repr(name)));
    py::object path = os.attr("path").attr("abspath")(name);
    // None means there is no command to run and os.startfile does the opening, as define_opener
    // sets it for Windows. Anything else must be a sequence of arguments: a plain string would be
    // listed character by character.
    py::object opener = kit::global("opener");
    if (opener.is_none()) {
        os.attr("startfile")(path);
        return py::none();
    }
    // A new argument list for every click: the setting stays as the application set it.
    PyObject* listed = PySequence_List(opener.ptr());
    if (!listed) throw py::error_already_set();
    py::list command = py::reinterpret_steal<py::list>(listed);
    // The path goes last, after the arguments of the setting, as in ["xdg-open", "/data/a.png"].
    command.append(path);
    py::object subprocess = kit::import("subprocess");
    // With its streams on the null device and a session of its own, the viewer neither reads from
    // nor prints to this program's terminal.
    py::object devnull = subprocess.attr("DEVNULL");
    // Started, not waited for; no shell takes part.
    subprocess.attr("Popen")(command, py::arg("stdin") = devnull, py::arg("stdout") = devnull,
                             py::arg("stderr") = devnull, py::arg("start_new_session") = true);
    return py::none();
}

// Stands in for the colour and embedding charts, so that compute_1d and compute_2d exist for "CD"
// and "EB" too. The argument lists still differ: the embedding methods take self alone.
py::object nothing(const kit::Args&) { return py::none(); }

}  // namespace

// Builds the Python class and publishes it as the global "Computer". The argument names are the
// keys by which the bodies read their values, so a name changed here must change there as well. An
// omitted class_idx means the whole set.
void define_computer() {
    py::int_ whole(kWholeSet);
    kit::ClassBuilder cb("Computer", py::make_tuple(kit::builtin("object")));
    cb.method("__init__", {arg("self"), arg("df_labels"), arg("type_analysis"), arg("type_computer"),
                           arg("dict_cls2name")}, init);
    cb.method("clicked_fn", {arg("self"), arg("trace"), arg("points"), arg("state")}, clicked_fn);
    cb.method("comma_format", {arg("self"), arg("number")}, comma_format);
    cb.method("get_best_stride", {arg("self"), arg("max_cnt")}, get_best_stride);
    cb.method("compute_quantity_1d", {arg("self"), arg("df_selected"), arg("save_name"), arg("class_idx", whole)},
              compute_quantity_1d);
    cb.method("compute_quantity_2d", {arg("self"), arg("df_selected"), arg("save_name"), arg("class_idx", whole)},
              compute_quantity_2d);
    cb.method("compute_size_1d",
              {arg("self"), arg("df_selected"), arg("col_name"), arg("save_name"), arg("class_idx", whole)},
              compute_size_1d);
    cb.method("compute_size_2d",
              {arg("self"), arg("df_selected"), arg("width_col_name"), arg("height_col_name"), arg("xmean"),
               arg("ymean"), arg("xsigma"), arg("ysigma"), arg("save_name"), arg("flag_relative_rate"),
               arg("flag_about_original_image"), arg("flag_static_lim"), arg("class_idx", whole)},
              compute_size_2d);
    cb.method("compute_aspect_ratio_1d",
              {arg("self"), arg("df_selected"), arg("numer_col_name"), arg("denom_col_name"), arg("save_name"),
               arg("class_idx", whole)},
              compute_aspect_ratio_1d);
    cb.method("compute_aspect_ratio_2d",
              {arg("self"), arg("df_selected"), arg("numer_col_name"), arg("denom_col_name"), arg("save_name"),
               arg("class_idx", whole)},
              compute_aspect_ratio_2d);
    cb.method("get_density", {arg("self"), arg("hist_x"), arg("hist_y"), arg("rate")}, get_density);
    cb.method("compute_color_distribution_1d", {arg("self"), arg("save_name"), arg("class_idx", whole)}, nothing);
    cb.method("compute_color_distribution_2d",
              {arg("self"), arg("df_selected"), arg("save_name"), arg("class_idx", whole)}, nothing);
    cb.method("compute_embedding_1d", {arg("self")}, nothing);
    cb.method("compute_embedding_2d", {arg("self")}, nothing);
    kit::set_global("Computer", cb.build());
}

// Sets the command clicked_fn starts: None on Windows, "open" on macOS and "xdg-open" on other
// platforms. It is a list, so an application can put further arguments before the path.
void define_opener() {
    py::object platform = kit::import("sys").attr("platform");
    const std::string name = platform.cast<std::string>();
    if (name == "win32") {
        kit::set_global("opener", py::none());
        return;
    }
    py::list command;
    command.append(name == "darwin" ? "open" : "xdg-open");
    kit::set_global("opener", command);
}

}  // namespace tallyscope
