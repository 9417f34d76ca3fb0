// The evaluation accumulators Metric and PostProcess (their state), and the box matching
// of the result files that PostProcess.calculate_stat_result makes for itself.
#include "boxwright/evaluation.h"

#include "core/kit.h"

namespace boxwright {
namespace {
namespace py = pybind11;

py::object object_type() { return kit::builtin("object"); }

void define_metric_methods(kit::ClassBuilder& cls) {
    cls.method("__init__", {kit::arg("self"), kit::arg("num_classes"), kit::arg("info_class")},
               [](const kit::Args& a) -> py::object {
                   a[0].attr("list_pred") = py::list();
                   a[0].attr("list_label") = py::list();
                   a[0].attr("num_classes") = a[1];
                   a[0].attr("info_class") = a[2];  // the caller's own list, not a copy
                   return py::none();
               });
    cls.method("reset", {kit::arg("self")}, [](const kit::Args& a) -> py::object {
        // New lists: a list taken from the object before keeps its items.
        a[0].attr("list_pred") = py::list();
        a[0].attr("list_label") = py::list();
        return py::none();
    });
}

// Python's float() of a coordinate: text is parsed, a number converted.
double coordinate(py::handle bbox, const char* key) {
    static py::handle float_type(reinterpret_cast<PyObject*>(&PyFloat_Type));
    return float_type(bbox[key]).cast<double>();
}

py::object calculate_iou(py::handle target, py::handle comparing) {
    const double ax1 = coordinate(target, "xmin"), ay1 = coordinate(target, "ymin");
    const double ax2 = coordinate(target, "xmax"), ay2 = coordinate(target, "ymax");
    const double bx1 = coordinate(comparing, "xmin"), by1 = coordinate(comparing, "ymin");
    const double bx2 = coordinate(comparing, "xmax"), by2 = coordinate(comparing, "ymax");
    const double x1 = bx1 > ax1 ? bx1 : ax1, y1 = by1 > ay1 ? by1 : ay1;
    const double x2 = bx2 < ax2 ? bx2 : ax2, y2 = by2 < ay2 ? by2 : ay2;
    const double w = x2 - x1 + 1, h = y2 - y1 + 1;
    // Boxes that only touch have a width of 0; a NaN width passes on to a NaN IoU.
    if (w <= 0 || h <= 0) return py::int_(-1);
    const double inter = w * h;
    const double area_a = (ax2 - ax1 + 1) * (ay2 - ay1 + 1);
    const double area_b = (bx2 - bx1 + 1) * (by2 - by1 + 1);
    const double u = area_a + area_b - inter;
    if (u == 0) kit::errors::float_division_by_zero();
    return py::float_(inter / u);
}

py::object find_most_similar_box(py::handle target_box, py::handle truth_boxes, py::handle threshold) {
    py::object max_iou = py::int_(-1), max_iou_class = py::int_(-1), max_iou_index = py::int_(-1);
    py::set categories;
    const size_t n = py::len(truth_boxes);
    for (size_t idx = 0; idx < n; ++idx) {
        py::object compare_box = truth_boxes[py::int_(idx)];
        py::object cls = compare_box["class"];
        if (!categories.contains(cls)) categories.add(cls);
        int has_box = PySequence_Contains(compare_box.attr("keys")().ptr(), py::str("bbox").ptr());
        if (has_box < 0) throw py::error_already_set();
        if (!has_box) continue;
        py::object iou = calculate_iou(target_box["bbox"], compare_box["bbox"]);
        if (kit::compare(iou, max_iou, Py_GE) && kit::compare(iou, threshold, Py_GE)) {
            max_iou = iou;
            max_iou_class = cls;
            max_iou_index = py::int_(idx);
        }
    }
    return py::make_tuple(max_iou, max_iou_class, max_iou_index, categories);
}

kit::FunctionSpec local_spec(const char* name, std::vector<kit::Param> params) {
    kit::FunctionSpec spec;
    spec.name = name;
    spec.qualname = std::string("PostProcess.calculate_stat_result.<locals>.") + name;
    spec.module = kit::module_name();
    spec.params = std::move(params);
    return spec;
}
}  // namespace

py::tuple make_result_matchers() {
    py::object iou_fn = kit::function(local_spec("calculate_iou", {kit::arg("target_coordinates"),
                                                                   kit::arg("comparing_coordinates")}),
                                      [](const kit::Args& a) -> py::object { return calculate_iou(a[0], a[1]); });
    py::object match_fn = kit::function(
        local_spec("find_most_similar_box",
                   {kit::arg("target_box"), kit::arg("truth_boxes"), kit::arg("IOU_THRESHOLD", py::float_(0.5))}),
        [](const kit::Args& a) -> py::object { return find_most_similar_box(a[0], a[1], a[2]); });
    return py::make_tuple(iou_fn, match_fn);
}

void define_metric_class() {
    kit::ClassBuilder cls("Metric", object_type());
    define_metric_methods(cls);
    kit::set_global("Metric", cls.build());
}

void define_postprocess_class() {
    kit::ClassBuilder cls("PostProcess", object_type());
    cls.method("__init__", {kit::arg("self")}, [](const kit::Args& a) -> py::object {
        a[0].attr("_result") = py::list();
        a[0].attr("_gt_label") = py::list();
        return py::none();
    });
    kit::set_global("PostProcess", cls.build());
}

}  // namespace boxwright
