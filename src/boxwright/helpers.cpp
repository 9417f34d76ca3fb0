// Python-side helpers of detection training: unpacking, from-imports, tensor casts.
#include <torch/csrc/autograd/python_variable.h>

#include <string>

#include "boxwright/boxwright.h"
#include "boxwright/tensors.h"
#include "core/kit.h"

namespace boxwright {

std::vector<py::object> unpack(py::handle value, size_t n) {
    std::vector<py::object> items;
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
        size_t got = seq.size();
        if (got > n) kit::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        if (got < n)
            kit::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                             std::to_string(got) + ")");
        for (size_t i = 0; i < n; ++i) items.push_back(seq[i]);
        return items;
    }
    py::iterator it = py::iter(value);
    for (; it != py::iterator::sentinel(); ++it) {
        if (items.size() == n)
            kit::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (items.size() < n)
        kit::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                         std::to_string(items.size()) + ")");
    return items;
}

py::object import_from(const char* module, const char* name) {
    py::object mod = kit::import(module);
    if (!py::hasattr(mod, name)) {
        // A submodule not yet imported, as the import statement would try next.
        PyObject* sub = PyImport_ImportModule((std::string(module) + "." + name).c_str());
        if (sub) return py::reinterpret_steal<py::object>(sub);
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
        PyErr_Clear();
        std::string msg = std::string("cannot import name '") + name + "' from '" + module + "'";
        if (py::hasattr(mod, "__file__") && !mod.attr("__file__").is_none())
            msg += " (" + py::str(mod.attr("__file__")).cast<std::string>() + ")";
        kit::raise(PyExc_ImportError, msg);
    }
    return mod.attr(name);
}

at::Tensor tensor_arg(py::handle obj, const char* what) {
    if (!THPVariable_Check(obj.ptr()))
        kit::raise(PyExc_TypeError, std::string(what) + " must be a Tensor, not " +
                                        std::string(Py_TYPE(obj.ptr())->tp_name));
    return THPVariable_Unpack(obj.ptr());
}

py::object wrap(at::Tensor t) { return py::reinterpret_steal<py::object>(THPVariable_Wrap(std::move(t))); }

}  // namespace boxwright
