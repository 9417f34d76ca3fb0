// What the tensor files of detection training share: the anchor/box overlap that both the
// criterion and the adaptive anchor choice use.
#pragma once

#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "core/kit.h"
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

// True when any of the arguments asks for PyTorch's torch-function protocol (see
// kit::overrides_torch_function): the call then takes the Python steps below in place of its
// C++ fast path, so that an override sees every step and gives its result or its error.
inline bool any_overrides(std::initializer_list<py::handle> args) {
    for (py::handle a : args)
        if (kit::overrides_torch_function(a)) return true;
    return false;
}

// The Python steps of the detection training functions, each written as the same function
// in Python runs it: every operation goes through the objects' own Python methods and
// operators and through the module's `torch`, and the module functions they call are read
// from the module namespace.
namespace steps {
// t[:, k]
inline py::object col(py::handle t, int k) {
    return kit::get_item(t, py::make_tuple(kit::slice(py::none(), py::none()), k));
}
// t[..., k]
inline py::object last(py::handle t, int k) { return kit::get_item(t, py::make_tuple(py::ellipsis(), k)); }
// x ** 2
inline py::object square(py::handle x) {
    PyObject* r = PyNumber_Power(x.ptr(), py::int_(2).ptr(), Py_None);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
// -x
inline py::object negative(py::handle x) {
    PyObject* r = PyNumber_Negative(x.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
// obj[key] = value
inline void set_item(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
// torch.<name>, through the module's `torch`
inline py::object torch(const char* name) { return kit::global("torch").attr(name); }
}  // namespace steps

// f(begin, end) over [0, n) in blocks of `block` items, the blocks spread over the
// library's threads (the splitter walks one task number per block, not per item).
template <class F>
void for_blocks(int64_t n, int64_t block, F&& f) {
    const int64_t blocks = (n + block - 1) / block;
    kit::parallel_for(blocks, 1, [&](int64_t b0, int64_t b1) { f(b0 * block, std::min(n, b1 * block)); });
}

}  // namespace boxwright
