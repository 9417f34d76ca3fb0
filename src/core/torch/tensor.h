// The tensor modules' part of the kit: the checked entry of tensors from Python and their
// way back. A C++ body reads raw tensor memory only after these checks, so that a malformed
// call ends in the Python error a plain PyTorch build of the same step would raise (an
// IndexError for a missing column, a RuntimeError for sizes that don't agree ...), never in
// a crash. Compiled only into the tensor modules.
#pragma once

#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

namespace kit {
namespace py = pybind11;

// An exact number of dimensions.
struct Dims {
    int64_t n;
};

// The at::Tensor behind a torch.Tensor argument; TypeError naming the argument otherwise.
at::Tensor tensor_arg(py::handle obj, const char* name);
// ... which also has exactly `dims.n` dimensions (IndexError otherwise, as indexing it
// would raise).
at::Tensor tensor_arg(py::handle obj, const char* name, Dims dims);
// True for a torch.Tensor.
bool is_tensor(py::handle obj);
// True when `obj` asks for PyTorch's __torch_function__ protocol: a tensor subclass with an
// override of its own, or any tensor while a torch function mode is active. Exact tensors and
// subclasses that switch the protocol off (nn.Parameter) answer false. A C++ fast path runs
// only while this is false for every tensor it reads; otherwise the library's own steps run,
// and they honour the override (its result, or its error).
bool overrides_torch_function(py::handle obj);

// `t` has exactly n dimensions; `type` (IndexError unless given) otherwise.
void expect_dims(const at::Tensor& t, int64_t n, const char* name, PyObject* type = PyExc_IndexError);
// Dimension `dim` of `t` has at least `min_size` entries: IndexError as t.select(dim,
// min_size - 1) would raise it.
void expect_min_size(const at::Tensor& t, int64_t dim, int64_t min_size, const char* name);
// Dimension `dim` of `t` has exactly `size` entries: RuntimeError as an elementwise step
// between tensors of the two sizes would raise it.
void expect_size(const at::Tensor& t, int64_t dim, int64_t size, const char* name);
// Dimension da of a and db of b agree (RuntimeError, PyTorch's broadcasting words).
void expect_same_size(const at::Tensor& a, int64_t da, const at::Tensor& b, int64_t db, const char* what);
// A floating-point tensor (float16, bfloat16, float32, float64): RuntimeError otherwise.
void expect_floating(const at::Tensor& t, const char* name);

// A new torch.Tensor object for the application.
py::object wrap(at::Tensor t);

// Column k of a matrix (t[:, k]).
inline at::Tensor col(const at::Tensor& t, int64_t k) { return t.select(1, k); }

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
    return wrap(std::move(out));
}

}  // namespace kit
