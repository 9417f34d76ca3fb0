// What the evaluation files share: the set-up's own objects, plain-number reading and
// NumPy's summation order.
#include "boxwright/evaluation.h"

#include "core/kit.h"

#include <algorithm>

namespace boxwright {
namespace eval {

Originals& originals() {
    // Never destroyed: the objects live as long as the module, past interpreter teardown.
    static Originals* own = new Originals();
    return *own;
}

bool still_own(const char* name, const py::object& own) {
    if (!own) return false;
    try {
        return kit::global(name).is(own);
    } catch (py::error_already_set&) {  // deleted: the Python-level path raises NameError when it needs it
        return false;
    }
}

bool geometry_is_own() {
    const Originals& o = originals();
    return still_own("calc_iou", o.calc_iou) && still_own("is_overlapped", o.is_overlapped) &&
           still_own("calc_inter", o.calc_inter) && still_own("calc_union", o.calc_union) &&
           still_own("calc_area", o.calc_area);
}

bool plain_number(PyObject* o, double& out) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyFloat_Type || t == originals().float64) {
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

bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return truth(py::reinterpret_steal<py::object>(r));
}

py::object divide(py::handle a, py::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object slice(py::handle start, py::handle stop) {
    PyObject* s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object float64(double x) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(originals().float64))(x);
}

}  // namespace eval
}  // namespace boxwright
