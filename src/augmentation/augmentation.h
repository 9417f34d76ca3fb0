// What the files of the augmentation module share: the image-shape read of both
// transforms, number conversions, and the definitions that the set-up calls in order.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/kit.h"

namespace aug {
namespace py = pybind11;

// height, width, channels of params["image"], unpacked as `h, w, c = img.shape` would be:
// KeyError without "image", ValueError unless the shape has exactly three entries.
std::array<long long, 3> image_shape(py::handle params);

// A double converted to int32 by truncation toward zero. Out-of-range values are clamped
// to the type's range and NaN gives INT32_MIN, the value x86 conversion yields, so the
// result is defined for every input.
inline int32_t to_int32(double v) {
    if (std::isnan(v)) return std::numeric_limits<int32_t>::min();
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Adds the two members every transform ends with (the property `targets_as_params`,
// ["image"], and `get_transform_init_args_names`, returning `init_args`), then builds the
// class and binds it in the module under its name.
void finish_transform(kit::ClassBuilder& cb, py::tuple init_args);

// Set-up steps, in the order the module binds them.
void define_select_bbox();
void define_rotate3d();
void define_gaussian_shade();

// Rotate3D.apply_to_bbox(self, bbox, transform_matrix, **params).
py::object apply_to_bbox(const kit::Args& a);

}  // namespace aug
