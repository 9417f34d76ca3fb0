// What the evaluation files share: plain-number reading, NumPy's summation order and
// scalars made in place.
#include "boxwright/evaluation.h"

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

namespace {
double pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}
}  // namespace

double numpy_sum(const double* x, std::size_t n) {
    // add.reduce starts from 0.0 and feeds its inner loop in chunks of the buffer size.
    const std::size_t chunk = 8192;
    double acc = 0.0;
    for (std::size_t k = 0; k < n; k += chunk) acc += pairwise(x + k, std::min(chunk, n - k));
    return acc;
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
