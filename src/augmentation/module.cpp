// The augmentation module: tilt and shading transforms for Albumentations pipelines,
// and the box bounding helper of the tilt.
#include "augmentation/augmentation.h"

namespace py = pybind11;

KIT_MODULE(augmentation, m) {
    if (!kit::init_module(m, "augmentation")) return;

    kit::set_global("cv2", kit::import("cv2"));
    kit::set_global("math", kit::import("math"));
    kit::set_global("np", kit::import("numpy"));
    kit::set_global("A", kit::import("albumentations"));

    py::list all;
    all.append("Rotate3D");
    all.append("GaussianShade");
    kit::set_global("__all__", all);

    aug::define_select_bbox();
    aug::define_rotate3d();
    aug::define_gaussian_shade();
}
