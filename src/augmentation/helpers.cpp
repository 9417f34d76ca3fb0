// Helpers shared by both transforms and the box route.
#include "augmentation/augmentation.h"

#include <vector>

namespace aug {

std::array<long long, 3> image_shape(py::handle params) {
    py::object image = py::reinterpret_borrow<py::object>(params)[py::str("image")];
    std::vector<py::object> dims = kit::unpack(image.attr("shape"), 3);
    return {dims[0].cast<long long>(), dims[1].cast<long long>(), dims[2].cast<long long>()};
}

double to_double(py::handle x) {
    double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::module_ numpy() {
    static py::module_* np = new py::module_(py::module_::import("numpy"));  // lives with the interpreter
    return *np;
}

void finish_transform(kit::ClassBuilder& cb, py::tuple init_args) {
    cb.property("targets_as_params", [](const kit::Args&) -> py::object {
        py::list names;  // a new list on every read
        names.append("image");
        return std::move(names);
    });
    cb.method("get_transform_init_args_names", {kit::arg("self")},
              [init_args](const kit::Args&) -> py::object { return init_args; });
    py::object cls = cb.build();
    kit::set_global(cb.qualname().c_str(), cls);
}

}  // namespace aug
