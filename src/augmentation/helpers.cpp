// Helpers shared by both transforms and the box route.
#include "augmentation/augmentation.h"

#include <vector>

namespace aug {

// Reads height, width and channels from the image in a transform's params, and completes a
// transform class by adding two members, building it and publishing it.
std::array<long long, 3> image_shape(py::handle params) {
    py::object image = py::reinterpret_borrow<py::object>(params)[py::str("image")];
    std::vector<py::object> dims = kit::unpack(image.attr("shape"), 3);
    return {dims[0].cast<long long>(), dims[1].cast<long long>(), dims[2].cast<long long>()};
}

void finish_transform(kit::ClassBuilder& cb, py::tuple init_args) {
    cb.property("targets_as_params", [](const kit::Args&) -> py::object {
        py::list names;  // a new list on every read
        names.append("image");
        return std::move(names);
    });
    // Each call returns the same held tuple, which is immutable and so can be shared, unlike the
    // list above.
    cb.method("get_transform_init_args_names", {kit::arg("self")},
              kit::hold(init_args), [](const kit::Args& a) -> py::object { return py::reinterpret_borrow<py::object>(a.held(0)); });
    py::object cls = cb.build();
    // Each transform's __init__ finds its own class through this global to call super, so the
    // class must be published before an instance is made.
    kit::set_global(cb.qualname().c_str(), cls);
}

}  // namespace aug
