// What the tensor files of detection training share: the anchor/box overlap that both the
// criterion and the adaptive anchor choice use.
#pragma once

#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "core/torch/tensor.h"

namespace boxwright {
namespace py = pybind11;

// IoU matrix [A, G] of anchor rows a (y1, x1, y2, x2) and box rows b (x1, y1, x2, y2, ...),
// extents without the +1, union floored at 1e-8.
at::Tensor anchor_box_iou(const at::Tensor& a, const at::Tensor& b);

}  // namespace boxwright
