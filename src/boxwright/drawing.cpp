// Drawing of one captioned box with OpenCV, on the caller's image in place.
#include "boxwright/evaluation.h"

#include "core/kit.h"

namespace boxwright {
namespace {
namespace py = pybind11;

// Draws a detection's rectangle and, when a label is given, a filled caption strip above its top
// left corner with the text in it. overwrite_results picks a colour from the class index and hands
// over to plot_one_box through the module's namespace, so a rebound function is honoured. Line
// thickness drives the font scale and text thickness, and the strip is sized from text measured
// with those same values, so measuring has to precede drawing.
py::object text_size(py::handle cv2, py::handle text, py::handle scale, py::handle tf) {
    py::tuple measured = cv2.attr("getTextSize")(text, 0, py::arg("fontScale") = scale, py::arg("thickness") = tf);
    return measured[0];
}

py::object plot_one_box(const kit::Args& a) {
    py::object img = a["img"], coord = a["coord"], label = a["label"], score = a["score"], color = a["color"],
               line_thickness = a["line_thickness"];
    py::object cv2 = kit::global("cv2");
    py::object tl;
    // None and 0 both select the automatic thickness, a thousandth of the longer image side: 1080
    // by 1920 gives 1.92, rounded to 2. The slice keeps the channel count out of the maximum.
    if (kit::truth(line_thickness)) {
        tl = line_thickness;
    } else {
        py::tuple shape = img.attr("shape");
        py::object side = kit::builtin("max")(shape[py::slice(0, 2, 1)]);
        tl = kit::round_half_even(0.001 * side.cast<double>());
    }
    // OpenCV takes integer points; int() cuts towards zero, so 10.9 becomes 10.
    py::tuple c1 = py::make_tuple(py::int_(coord[py::int_(0)]), py::int_(coord[py::int_(1)]));
    py::tuple c2 = py::make_tuple(py::int_(coord[py::int_(2)]), py::int_(coord[py::int_(3)]));
    cv2.attr("rectangle")(img, c1, c2, color, py::arg("thickness") = tl);
    if (!kit::truth(label)) return img;

    // Text is two thinner than the box line but at least 1.
    py::object tf = kit::builtin("max")(tl - py::int_(2), 1);
    py::object scale = py::float_(tl) / py::float_(3.0);
    // A missing score is written like a score of -1: the caption is the label alone.
    if (score.is_none()) score = py::int_(-1);
    py::object s_size = text_size(cv2, py::str("{:.0%}").format(score), scale, tf);
    py::object t_size = text_size(cv2, label, scale, tf);
    py::object x1 = c1[0], y1 = c1[1];
    // With c1 at (100, 50), a label of 40 by 10 and a score 20 wide, the opposite corner is (175,
    // 37).
    py::tuple corner = py::make_tuple(x1 + t_size[py::int_(0)] + s_size[py::int_(0)] + py::int_(15),
                                      y1 - t_size[py::int_(1)] - py::int_(3));
    cv2.attr("rectangle")(img, c1, corner, color, -1);
    // A score of 0 still counts as present and prints as 0%; 0.87 prints as 87%.
    bool with_score = kit::compare(score, py::int_(-1), Py_GT);
    py::object text = with_score ? py::str("{}: {:.0%}").format(label, score) : py::str("{}").format(label);
    py::list black;
    black.append(0), black.append(0), black.append(0);
    cv2.attr("putText")(img, text, py::make_tuple(x1, y1 - py::int_(2)), 0, scale, black, py::arg("thickness") = tf,
                        py::arg("lineType") = cv2.attr("FONT_HERSHEY_SIMPLEX"));
    return img;
}

py::object overwrite_results(const kit::Args& a) {
    py::object img = a["img"], coord = a["coord"], label = a["label"], score = a["score"], info_class = a["info_class"];
    py::object index = kit::global("get_index_label")(label, info_class);
    py::object colors = kit::global("color_list");
    // Classes past the end of the table reuse its colours in turn.
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(colors));
    // The n > 0 test keeps the remainder from dividing by zero. With 10 colours, index 12 becomes
    // 2.
    if (n > 0 && kit::compare(index, py::int_(n), Py_GE)) {
        PyObject* wrapped = PyNumber_Remainder(index.ptr(), py::int_(n).ptr());
        if (!wrapped) throw py::error_already_set();
        index = py::reinterpret_steal<py::object>(wrapped);
    }
    py::object color = colors[index];
    return kit::global("plot_one_box")(img, coord, py::arg("label") = label, py::arg("score") = score,
                                       py::arg("color") = color);
}
}  // namespace

void define_drawing() {
    py::object none = py::none();
    kit::def("plot_one_box",
             {kit::arg("img"), kit::arg("coord"), kit::arg("label", none), kit::arg("score", none),
              kit::arg("color", none), kit::arg("line_thickness", none)},
             plot_one_box);
    kit::def("overwrite_results",
             {kit::arg("img"), kit::arg("coord"), kit::arg("label", none), kit::arg("score", none),
              kit::arg("info_class", py::list())},
             overwrite_results);
}

}  // namespace boxwright
