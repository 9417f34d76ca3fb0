// The checked tensor entry, and PyTorch's C++ errors as their Python types. The only
// translation unit of the kit that includes torch's Python headers (slow to compile).
#include "core/torch/tensor.h"

#include <c10/util/Exception.h>
#include <torch/csrc/autograd/python_variable.h>

#include <string>

#include "core/kit.h"

namespace kit {

namespace {

std::string prefix(const char* name) { return std::string(name) + ": "; }

// What torch's own bindings raise for its C++ errors.
bool translate_torch_error() {
    // The bare throw raises the exception in flight again so that its type can pick the handler.
    // It needs a current exception: called outside a catch block, it would end the process through
    // std::terminate.
    try {
        throw;
    } catch (const c10::IndexError& e) {
        // The message goes over without the C++ stack trace that what() may append.
        PyErr_SetString(PyExc_IndexError, e.what_without_backtrace());
    } catch (const c10::ValueError& e) {
        PyErr_SetString(PyExc_ValueError, e.what_without_backtrace());
    } catch (const c10::TypeError& e) {
        PyErr_SetString(PyExc_TypeError, e.what_without_backtrace());
    } catch (const c10::NotImplementedError& e) {
        PyErr_SetString(PyExc_NotImplementedError, e.what_without_backtrace());
    } catch (const c10::Error& e) {
        // c10::Error is the base of the four types above, so it must come last; placed earlier, it
        // would turn an IndexError into a RuntimeError.
        PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
    } catch (...) {
        // No Python error has been set on this path, and false reports that.
        return false;
    }
    return true;
}

// Registered when the library loads, before any set-up step can throw.
[[maybe_unused]] const bool registered = (add_translator(&translate_torch_error), true);

}  // namespace

// Subclasses such as nn.Parameter pass this test too.
bool is_tensor(py::handle obj) { return THPVariable_Check(obj.ptr()); }

bool overrides_torch_function(py::handle obj) {
    // The library's own test (it also sees an active mode), through its Python binding: the C++
    // one is not exported.
    static Lasting check;
    // The handle owns no reference, so the function's lifetime rests on the static holder.
    py::handle has = check.get([] { return py::module_::import("torch._C").attr("_has_torch_function_unary"); });
    return truth(has(obj));
}

at::Tensor tensor_arg(py::handle obj, const char* name) {
    if (!THPVariable_Check(obj.ptr()))
        raise(PyExc_TypeError,
              std::string(name) + " must be a Tensor, not " + std::string(Py_TYPE(obj.ptr())->tp_name));
    // Unpacking reads the object as torch's own struct without testing it, so the type check must
    // come first. The result shares the tensor's storage; no data is copied.
    return THPVariable_Unpack(obj.ptr());
}

at::Tensor tensor_arg(py::handle obj, const char* name, Dims dims) {
    at::Tensor t = tensor_arg(obj, name);
    expect_dims(t, dims.n, name);
    return t;
}

void expect_dims(const at::Tensor& t, int64_t n, const char* name, PyObject* type) {
    if (t.dim() != n)
        raise(type, prefix(name) + "expected a tensor of " + std::to_string(n) + " dimension" + (n == 1 ? "" : "s") +
                        ", got " + std::to_string(t.dim()));
}

void expect_min_size(const at::Tensor& t, int64_t dim, int64_t min_size, const char* name) {
    // Dimensions count from 0, so a matrix asked for dimension 2 stops here, before t.size could
    // raise an error that lacks the argument's name.
    if (t.dim() <= dim)
        raise(PyExc_IndexError, prefix(name) + "too many indices for tensor of dimension " + std::to_string(t.dim()));
    // The message names the last index needed: with min_size 4 and size 3, index 3 is out of
    // bounds.
    if (t.size(dim) < min_size)
        raise(PyExc_IndexError, prefix(name) + "index " + std::to_string(min_size - 1) +
                                    " is out of bounds for dimension " + std::to_string(dim) + " with size " +
                                    std::to_string(t.size(dim)));
}

void expect_size(const at::Tensor& t, int64_t dim, int64_t size, const char* name) {
    if (t.dim() <= dim)
        raise(PyExc_IndexError, prefix(name) + "too many indices for tensor of dimension " + std::to_string(t.dim()));
    // Size 1 gets no broadcasting here: 1 against 4 is refused.
    if (t.size(dim) != size)
        raise(PyExc_RuntimeError, prefix(name) + "The size of tensor a (" + std::to_string(t.size(dim)) +
                                      ") must match the size of tensor b (" + std::to_string(size) +
                                      ") at non-singleton dimension " + std::to_string(dim));
}

void expect_same_size(const at::Tensor& a, int64_t da, const at::Tensor& b, int64_t db, const char* what) {
    // When both tensors are too short, the message gives a's dimension count.
    if (a.dim() <= da || b.dim() <= db)
        raise(PyExc_IndexError, prefix(what) + "too many indices for tensor of dimension " +
                                    std::to_string(a.dim() <= da ? a.dim() : b.dim()));
    // The message names a's dimension da, even where db differs.
    if (a.size(da) != b.size(db))
        raise(PyExc_RuntimeError, prefix(what) + "The size of tensor a (" + std::to_string(a.size(da)) +
                                      ") must match the size of tensor b (" + std::to_string(b.size(db)) +
                                      ") at non-singleton dimension " + std::to_string(da));
}

void expect_floating(const at::Tensor& t, const char* name) {
    // Integer, bool and complex types all fail this test.
    if (!at::isFloatingType(t.scalar_type()))
        raise(PyExc_RuntimeError,
              prefix(name) + "expected a floating-point tensor, got " + std::string(c10::toString(t.scalar_type())));
}

// THPVariable_Wrap returns a new reference, which steal takes over; borrowing it would leak one
// per call. The interpreter lock must be held, and an undefined tensor becomes None.
py::object wrap(at::Tensor t) { return py::reinterpret_steal<py::object>(THPVariable_Wrap(std::move(t))); }

}  // namespace kit
