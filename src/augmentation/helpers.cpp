// Helpers shared by both transforms and the box route.
#include "augmentation/augmentation.h"

#include <string>

namespace aug {

std::array<long long, 3> image_shape(py::handle params) {
    py::object image = py::reinterpret_borrow<py::object>(params)[py::str("image")];
    py::object shape = image.attr("shape");
    py::sequence seq = py::reinterpret_borrow<py::sequence>(shape);
    size_t n = py::len(shape);
    if (n < 3)
        kit::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
    if (n > 3) kit::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    std::array<long long, 3> out{};
    for (size_t i = 0; i < 3; ++i) out[i] = seq[i].cast<long long>();
    return out;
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
