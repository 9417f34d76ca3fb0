// Box overlap on the evaluation side, under the inclusive pixel convention: a box covers
// x1..x2 and y1..y2 with both edges, so its width is x2 - x1 + 1.
//
// The Python-facing functions work on the caller's objects with Python's operators, so
// integer boxes give integer areas and NumPy rows NumPy scalars; `iou` is the same
// arithmetic on doubles for callers inside the module.
#include "boxwright/evaluation.h"

#include "core/kit.h"

namespace boxwright {
namespace {
namespace py = pybind11;

py::object item(const py::handle& seq, int k) { return seq[py::int_(k)]; }

bool greater(const py::handle& a, const py::handle& b) { return kit::compare(a, b, Py_GT); }
bool less(const py::handle& a, const py::handle& b) { return kit::compare(a, b, Py_LT); }
// The builtins max(a, b) and min(a, b): the first argument unless the second beats it.
py::object larger(py::object a, py::object b) { return greater(b, a) ? b : a; }
py::object smaller(py::object a, py::object b) { return less(b, a) ? b : a; }

py::object one() { return py::int_(1); }

bool is_overlapped(const py::handle& b1, const py::handle& b2) {
    // Strict tests: boxes that share an edge coordinate share a line of pixels.
    if (greater(item(b1, 0), item(b2, 2))) return false;
    if (greater(item(b2, 0), item(b1, 2))) return false;
    if (less(item(b1, 3), item(b2, 1))) return false;
    if (greater(item(b1, 1), item(b2, 3))) return false;
    return true;
}

py::object calc_area(const py::handle& b) {
    py::object w = item(b, 2) - item(b, 0) + one();
    py::object h = item(b, 3) - item(b, 1) + one();
    return w * h;
}

py::object calc_inter(const py::handle& b1, const py::handle& b2) {
    py::object xmin = larger(item(b1, 0), item(b2, 0));
    py::object ymin = larger(item(b1, 1), item(b2, 1));
    py::object xmax = smaller(item(b1, 2), item(b2, 2));
    py::object ymax = smaller(item(b1, 3), item(b2, 3));
    // Not clamped: only calc_iou's overlapping boxes make it a true intersection.
    return (xmax - xmin + one()) * (ymax - ymin + one());
}

py::object call_area(const py::handle& b) {
    if (kit::still_own("calc_area")) return calc_area(b);
    return kit::global("calc_area")(b);
}

py::object calc_union(const py::handle& b1, const py::handle& b2, const py::handle& inter) {
    py::object area1 = call_area(b1);
    py::object area2 = call_area(b2);
    py::object u = area1 + area2 - py::reinterpret_borrow<py::object>(inter);
    PyObject* f = PyNumber_Float(u.ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

py::object calc_iou(const py::handle& b1, const py::handle& b2) {
    py::object overlapped = kit::still_own("is_overlapped")
                                ? py::bool_(is_overlapped(b1, b2))
                                : kit::global("is_overlapped")(b1, b2);
    if (!kit::truth(overlapped)) return py::int_(0);
    py::object inter = kit::still_own("calc_inter") ? calc_inter(b1, b2)
                                                                   : kit::global("calc_inter")(b1, b2);
    py::object u = kit::still_own("calc_union") ? calc_union(b1, b2, inter)
                                                               : kit::global("calc_union")(b1, b2, inter);
    return kit::divide(inter, u);
}
}  // namespace

namespace eval {
double iou(const double* a, const double* b) {
    if (a[0] > b[2] || b[0] > a[2] || a[3] < b[1] || a[1] > b[3]) return 0.0;
    double xmin = b[0] > a[0] ? b[0] : a[0];
    double ymin = b[1] > a[1] ? b[1] : a[1];
    double xmax = b[2] < a[2] ? b[2] : a[2];
    double ymax = b[3] < a[3] ? b[3] : a[3];
    double inter = (xmax - xmin + 1) * (ymax - ymin + 1);
    double area1 = (a[2] - a[0] + 1) * (a[3] - a[1] + 1);
    double area2 = (b[2] - b[0] + 1) * (b[3] - b[1] + 1);
    double u = area1 + area2 - inter;
    if (u == 0.0) kit::errors::float_division_by_zero();
    return inter / u;
}
}  // namespace eval

void define_overlap_geometry() {
    kit::def("is_overlapped", {kit::arg("bbox1"), kit::arg("bbox2")},
                               [](const kit::Args& a) -> py::object { return py::bool_(is_overlapped(a["bbox1"], a["bbox2"])); });
    kit::def("calc_area", {kit::arg("bbox")},
                           [](const kit::Args& a) -> py::object { return calc_area(a["bbox"]); });
    kit::def("calc_inter", {kit::arg("bbox1"), kit::arg("bbox2")},
                            [](const kit::Args& a) -> py::object { return calc_inter(a["bbox1"], a["bbox2"]); });
    kit::def("calc_union", {kit::arg("bbox1"), kit::arg("bbox2"), kit::arg("inter")},
                            [](const kit::Args& a) -> py::object { return calc_union(a["bbox1"], a["bbox2"], a["inter"]); });
    kit::def("calc_iou", {kit::arg("bbox1"), kit::arg("bbox2")},
                          [](const kit::Args& a) -> py::object { return calc_iou(a["bbox1"], a["bbox2"]); });
}

}  // namespace boxwright
