// What the tensor files of detection training share: the anchor/box overlap that both the
// criterion and the adaptive anchor choice use.
#pragma once

#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/torch/parallel.h"
#include "core/torch/tensor.h"

namespace boxwright {
namespace py = pybind11;

// IoU matrix [A, G] of anchor rows a (y1, x1, y2, x2) and box rows b (x1, y1, x2, y2, ...),
// extents without the +1, union floored at 1e-8.
at::Tensor anchor_box_iou(const at::Tensor& a, const at::Tensor& b);

// The maximum of every row of that matrix and its first column, as at::max(iou, 1) gives
// them, without the [A, G] matrix: on the processor, for float or double rows of one type
// without gradient and without a NaN coordinate, and at least one box. False (best and index
// untouched) otherwise.
bool anchor_box_best(const at::Tensor& a, const at::Tensor& b, at::Tensor& best, at::Tensor& index);

// f(begin, end) over [0, n) in blocks of `block` items, the blocks spread over the
// library's threads (the splitter walks one task number per block, not per item).
template <class F>
void for_blocks(int64_t n, int64_t block, F&& f) {
    const int64_t blocks = (n + block - 1) / block;
    kit::parallel_for(blocks, 1, [&](int64_t b0, int64_t b1) { f(b0 * block, std::min(n, b1 * block)); });
}

}  // namespace boxwright
