// What the evaluation files share: plain-number reading, exact float64 arrays, NumPy's sums
// and scalars made in place.
#include "boxwright/evaluation.h"

#include <pybind11/numpy.h>

#include "core/kit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

namespace {
// add.reduce's order of additions for float64 as NumPy 1.x has it: pairwise in blocks of
// eight accumulators, over chunks of its buffer size, from 0.0.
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

double ordered_sum(const double* x, std::size_t n) {
    const std::size_t chunk = 8192;
    double acc = 0.0;
    for (std::size_t k = 0; k < n; k += chunk) acc += pairwise(x + k, std::min(chunk, n - k));
    return acc;
}

// Whether ordered_sum gives the installed NumPy's bits: compared once, on sums whose
// rounding depends on the order of their additions (values of many magnitudes and signs,
// every length to past the block structure and the chunk boundaries).
bool order_matches_numpy() {
    static int state = -1;
    if (state < 0) {
        std::vector<std::size_t> lengths;
        for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
        for (std::size_t n : {511, 512, 1000, 8191, 8192, 8193, 16391, 20000, 24577}) lengths.push_back(n);
        std::vector<double> values(24577);
        uint64_t u = 0x9E3779B97F4A7C15ull;
        for (std::size_t k = 0; k < values.size(); ++k) {
            u ^= u << 13, u ^= u >> 7, u ^= u << 17;
            const double unit = static_cast<double>(u >> 11) / 9007199254740992.0 - 0.5;
            values[k] = std::ldexp(unit, static_cast<int>(k % 41) - 20);
        }
        bool same = true;
        for (std::size_t n : lengths) {
            const double a = ordered_sum(values.data(), n), b = numpy_sum(values.data(), n);
            same = same && std::memcmp(&a, &b, sizeof a) == 0;
        }
        state = same ? 1 : 0;
    }
    return state == 1;
}
}  // namespace

double sum_in_numpy_order(const double* x, std::size_t n) {
    return order_matches_numpy() ? ordered_sum(x, n) : numpy_sum(x, n);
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
