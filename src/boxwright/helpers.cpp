// Python-side helpers of detection training: tensor casts.
#include <torch/csrc/autograd/python_variable.h>

#include <string>

#include "boxwright/boxwright.h"
#include "boxwright/tensors.h"
#include "core/kit.h"

namespace boxwright {

// Moves tensors across the Python boundary: tensor_arg rejects a non-tensor with a TypeError
// naming the argument, and wrap turns a result back into a Python object.
at::Tensor tensor_arg(py::handle obj, const char* what) {
    if (!THPVariable_Check(obj.ptr()))
        kit::raise(PyExc_TypeError, std::string(what) + " must be a Tensor, not " +
                                        std::string(Py_TYPE(obj.ptr())->tp_name));
    return THPVariable_Unpack(obj.ptr());
}

// THPVariable_Wrap returns a new reference, so it is stolen here; borrowing would leak it.
py::object wrap(at::Tensor t) { return py::reinterpret_steal<py::object>(THPVariable_Wrap(std::move(t))); }

}  // namespace boxwright
