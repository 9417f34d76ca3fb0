// What the evaluation files share: plain-number reading, exact float64 arrays, NumPy's sums
// and scalars made in place.
#include "boxwright/evaluation.h"

#include <pybind11/numpy.h>

#include "core/kit.h"

#include <algorithm>
#include <cstring>

namespace boxwright {
namespace eval {

PyTypeObject* float64_type() {
    static kit::Lasting t;
    return reinterpret_cast<PyTypeObject*>(t.get([] { return kit::numpy().attr("float64"); }).ptr());
}

bool geometry_is_own() {
    return kit::still_own("calc_iou") && kit::still_own("is_overlapped") && kit::still_own("calc_inter") &&
           kit::still_own("calc_union") && kit::still_own("calc_area");
}

bool plain_number(PyObject* o, double& out) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyFloat_Type || t == float64_type()) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (t == &PyLong_Type) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // Box extents of ints up to 2**20 multiply exactly in a double.
        if (overflow || v > (1LL << 20) || v < -(1LL << 20)) return false;
        out = static_cast<double>(v);
        return true;
    }
    return false;
}

PyTypeObject* ndarray_type() {
    static kit::Lasting t;
    return reinterpret_cast<PyTypeObject*>(t.get([] { return kit::numpy().attr("ndarray"); }).ptr());
}

bool exact_float64_array(py::handle o, int ndim) {
    if (Py_TYPE(o.ptr()) != ndarray_type()) return false;
    auto a = py::reinterpret_borrow<py::array>(o);
    if (a.ndim() != ndim) return false;
    py::dtype dt = a.dtype();
    const uint16_t probe = 1;
    const char native = *reinterpret_cast<const char*>(&probe) == 1 ? '<' : '>';
    const char order = dt.byteorder();
    return dt.kind() == 'f' && dt.itemsize() == 8 && (order == '=' || order == native);
}

double numpy_sum(const double* x, std::size_t n) {
    static kit::Lasting reduce;
    py::handle add_reduce = reduce.get([] { return kit::numpy().attr("add").attr("reduce"); });
    py::array_t<double> buffer(static_cast<py::ssize_t>(n));
    if (n) std::memcpy(buffer.mutable_data(), x, n * sizeof(double));
    PyObject* args[] = {buffer.ptr()};
    PyObject* sum = PyObject_Vectorcall(add_reduce.ptr(), args, 1, nullptr);
    if (!sum) throw py::error_already_set();
    const double v = PyFloat_AsDouble(sum);
    Py_DECREF(sum);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object ascii_text(const char* s, std::size_t n) {
    PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (!o) throw py::error_already_set();
    std::memcpy(PyUnicode_1BYTE_DATA(o), s, n);
    return py::reinterpret_steal<py::object>(o);
}

py::object float64(double x) {
    PyTypeObject* t = float64_type();
    // numpy.float64 subclasses float with float's own layout (the header, then the double):
    // a fresh instance takes the value in place, without a call through its constructor.
    static const bool float_layout =
        t->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyFloatObject)) && PyType_IsSubtype(t, &PyFloat_Type);
    if (float_layout) {
        PyObject* o = t->tp_alloc(t, 0);
        if (!o) throw py::error_already_set();
        reinterpret_cast<PyFloatObject*>(o)->ob_fval = x;
        return py::reinterpret_steal<py::object>(o);
    }
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t))(x);
}

}  // namespace eval
}  // namespace boxwright
