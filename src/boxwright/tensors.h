// What the tensor files of detection training share: the anchor/box overlap that both the
// criterion and the adaptive anchor choice use, and tensor work run without the interpreter
// lock.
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

// The tensor that `work` makes, computed with the interpreter lock released (so the
// application's other threads run meanwhile) and handed back as a torch.Tensor. `work`
// touches no Python object; its errors are C++ exceptions, raised once the lock is back.
template <class Work>
py::object wrap_released(Work&& work) {
    at::Tensor out;
    {
        py::gil_scoped_release released;
        out = std::forward<Work>(work)();
    }
    return kit::wrap(std::move(out));
}

}  // namespace boxwright
