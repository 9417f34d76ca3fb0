// The evaluation accumulators Metric and PostProcess: their state and the order of their
// methods. The methods that gather, write and score live with their concerns
// (metric_library.cpp, result_files.cpp, result_statistics.cpp).
#include "boxwright/evaluation.h"

#include "core/kit.h"

namespace boxwright {
namespace {
namespace py = pybind11;

py::object object_type() { return kit::builtin("object"); }
}  // namespace

void define_metric_class() {
    kit::ClassBuilder cls("Metric", object_type());
    cls.method("__init__", {kit::arg("self"), kit::arg("num_classes"), kit::arg("info_class")},
               [](const kit::Args& a) -> py::object {
                   py::handle self = a["self"];
                   self.attr("list_pred") = py::list();
                   self.attr("list_label") = py::list();
                   self.attr("num_classes") = a["num_classes"];
                   self.attr("info_class") = a["info_class"];  // the caller's own list, not a copy
                   return py::none();
               });
    add_metric_methods(cls);
    cls.method("reset", {kit::arg("self")}, [](const kit::Args& a) -> py::object {
        // New lists: a list taken from the object before keeps its items.
        a["self"].attr("list_pred") = py::list();
        a["self"].attr("list_label") = py::list();
        return py::none();
    });
    kit::set_global("Metric", cls.build());
}

void define_postprocess_class() {
    kit::ClassBuilder cls("PostProcess", object_type());
    cls.method("__init__", {kit::arg("self")}, [](const kit::Args& a) -> py::object {
        a["self"].attr("_result") = py::list();
        a["self"].attr("_gt_label") = py::list();
        return py::none();
    });
    add_result_file_methods(cls);
    add_result_statistics(cls);
    kit::set_global("PostProcess", cls.build());
}

}  // namespace boxwright
