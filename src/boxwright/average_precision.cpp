// Average precision of one class's ranked detections: the 11-point interpolated form and
// the every-point form over the precision envelope.
//
// Both copy their inputs into lists whose items keep their own objects and types; the
// scans run on doubles when every item is a plain number (the comparisons then give what
// Python and NumPy give), and on the Python objects otherwise.
#include <pybind11/numpy.h>

#include "boxwright/evaluation.h"

#include "core/kit.h"

namespace boxwright {
namespace {
namespace py = pybind11;


// The items of an iterable as a list: an exact list as it is (nothing runs between the read
// and the use that could change it), anything else copied.
py::list to_list(py::handle iterable) {
    if (PyList_CheckExact(iterable.ptr())) return py::reinterpret_borrow<py::list>(iterable);
    PyObject* l = PySequence_List(iterable.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// numpy.linspace(0, 1, 11) reversed: k * 0.1 for k = 9..0 after the exact end point 1.0.
double recall_point(int i) { return i == 0 ? 1.0 : (10 - i) * 0.1; }

// Items of `items` as doubles; false when one of them is not a plain number.
bool plain_items(const py::list& items, std::vector<double>& out, bool allow_int) {
    out.resize(items.size());
    for (size_t k = 0; k < out.size(); ++k) {
        PyObject* o = PyList_GET_ITEM(items.ptr(), k);
        if (!allow_int && Py_TYPE(o) == &PyLong_Type) return false;
        if (!eval::plain_number(o, out[k])) return false;
    }
    return true;
}

// Position of the largest item of x[start:], the first of equal ones (the builtin max).
size_t first_max(const std::vector<double>& x, size_t start) {
    size_t best = start;
    for (size_t k = start + 1; k < x.size(); ++k)
        if (x[k] > x[best]) best = k;
    return best;
}

// First position whose recall reaches r, or npos.
size_t first_reaching(const std::vector<double>& rec, double r) {
    for (size_t k = 0; k < rec.size(); ++k)
        if (rec[k] >= r) return k;
    return std::string::npos;
}

// A one-dimensional float64 array read in place: its items would be float64 scalars.
bool float64_vector(py::handle o, std::vector<double>& out) {
    if (!py::isinstance<py::array>(o)) return false;
    auto a = py::reinterpret_borrow<py::array>(o);
    if (a.ndim() != 1 || !a.dtype().equal(py::dtype::of<double>())) return false;
    out.resize(a.shape(0));
    const char* base = static_cast<const char*>(a.data());
    for (size_t k = 0; k < out.size(); ++k) out[k] = *reinterpret_cast<const double*>(base + k * a.strides(0));
    return true;
}

py::object eleven_point(py::handle rec, py::handle prec) {
    py::object np = kit::global("np");
    std::vector<double> r_d, p_d;
    py::list mrec, mpre, recall_valid, rho_interp;
    bool own_np = kit::still_own("np");
    // Float64 arrays are read without copying them into lists of scalars first; the one
    // item that becomes a result is made as the list would have held it.
    bool arrays = own_np && float64_vector(rec, r_d) && float64_vector(prec, p_d);
    if (!arrays) mrec = to_list(rec), mpre = to_list(prec);
    bool fast = arrays || (own_np && plain_items(mrec, r_d, true) && plain_items(mpre, p_d, true));
    for (int i = 0; i < 11; ++i) {
        py::object r = eval::float64(recall_point(i));
        py::object pmax = py::int_(0);
        if (fast) {
            size_t k = first_reaching(r_d, recall_point(i));
            if (k != std::string::npos) {
                if (k >= p_d.size()) throw py::value_error("max() arg is an empty sequence");
                size_t best = first_max(p_d, k);
                pmax = arrays ? eval::float64(p_d[best]) : py::object(mpre[best]);
            }
        } else {
            PyObject* cmp = PyObject_RichCompare(py::list(mrec).ptr(), r.ptr(), Py_GE);
            if (!cmp) throw py::error_already_set();
            py::object found = np.attr("argwhere")(py::reinterpret_steal<py::object>(cmp));
            if (kit::compare(found.attr("size"), py::int_(0), Py_NE)) {
                py::object start = found.attr("min")();
                pmax = kit::builtin("max")(mpre[kit::slice(start, py::none())]);
            }
        }
        recall_valid.append(r);
        rho_interp.append(pmax);
    }
    py::object total = py::int_(0);
    for (auto p : rho_interp) total = total + py::reinterpret_borrow<py::object>(p);
    py::object ap = kit::divide(total, py::int_(11));

    // The plotted curve: distinct (recall, precision) pairs of the padded step lists.
    py::list rvals, pvals;
    rvals.append(recall_valid[0]);
    pvals.append(py::int_(0));
    for (int i = 0; i < 11; ++i) {
        rvals.append(recall_valid[i]);
        pvals.append(rho_interp[i]);
    }
    rvals.append(py::int_(0));
    pvals.append(py::int_(0));
    py::list cc;
    const int n = static_cast<int>(rvals.size());
    for (int i = 0; i < n; ++i) {
        for (int back : {1, 0}) {
            py::tuple pair = py::make_tuple(rvals[i], pvals[(i - back + n) % n]);
            int has = PySequence_Contains(cc.ptr(), pair.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) cc.append(pair);
        }
    }
    py::list precisions, recalls;
    for (auto pair : cc) {
        precisions.append(pair[py::int_(1)]);
        recalls.append(pair[py::int_(0)]);
    }
    py::list result;
    result.append(ap);
    result.append(precisions);
    result.append(recalls);
    result.append(py::none());
    return std::move(result);
}

py::object every_point(py::handle rec, py::handle prec) {
    py::object np = kit::global("np");
    py::object zero = py::int_(0), one = py::int_(1);
    std::vector<double> r_d, p_d;
    // Float64 arrays are read in place; the items of their result lists are made directly,
    // as the lists of their scalars would have held them.
    const bool arrays = kit::still_own("np") && float64_vector(rec, r_d) && float64_vector(prec, p_d) &&
                        r_d.size() == p_d.size() && !p_d.empty();
    py::list items_r, items_p;
    if (!arrays) items_r = to_list(rec), items_p = to_list(prec);
    const size_t m = (arrays ? p_d.size() : items_p.size()) + 2;  // with the sentinels

    bool fast = arrays || (kit::still_own("np") && items_r.size() == items_p.size() && m > 2 &&
                           plain_items(items_r, r_d, false) && plain_items(items_p, p_d, false));
    py::list result;
    if (fast) {
        // The extended lists as doubles; src[k] is the position whose object slot k holds.
        std::vector<double> v(m), x(m);
        std::vector<size_t> src(m);
        v[0] = 0.0, v[m - 1] = 0.0, x[0] = 0.0, x[m - 1] = 1.0;
        for (size_t k = 1; k + 1 < m; ++k) v[k] = p_d[k - 1], x[k] = r_d[k - 1];
        for (size_t k = 0; k < m; ++k) src[k] = k;
        for (size_t i = m - 1; i >= 1; --i)
            if (v[i] > v[i - 1]) v[i - 1] = v[i], src[i - 1] = src[i];
        std::vector<size_t> ii;
        double acc = 0.0;
        for (size_t i = 0; i + 1 < m; ++i) {
            if (x[i + 1] != x[i]) {
                ii.push_back(i + 1);
                acc += (x[i + 1] - x[i]) * v[i + 1];
            }
        }
        py::list env(m - 1), recalls(m - 1), changes(ii.size());
        auto put = [](py::list& l, size_t k, PyObject* item) { PyList_SET_ITEM(l.ptr(), k, item); };  // steals
        if (arrays) {
            // One scalar per envelope source, shared by the run of slots it holds.
            PyObject* last = nullptr;
            size_t last_src = m;
            for (size_t k = 0; k + 1 < m; ++k) {
                if (src[k] != last_src) {
                    last_src = src[k];
                    last = last_src == 0 || last_src == m - 1 ? zero.inc_ref().ptr()
                                                              : eval::float64(p_d[last_src - 1]).release().ptr();
                } else {
                    Py_INCREF(last);
                }
                put(env, k, last);
            }
            put(recalls, 0, zero.inc_ref().ptr());
            for (size_t k = 1; k + 1 < m; ++k) put(recalls, k, eval::float64(r_d[k - 1]).release().ptr());
        } else {
            auto slot_p = [&](size_t k) {
                return k == 0 || k == m - 1 ? zero.ptr() : PyList_GET_ITEM(items_p.ptr(), k - 1);
            };
            for (size_t k = 0; k + 1 < m; ++k) put(env, k, py::handle(slot_p(src[k])).inc_ref().ptr());
            put(recalls, 0, zero.inc_ref().ptr());
            for (size_t k = 1; k + 1 < m; ++k)
                put(recalls, k, py::handle(PyList_GET_ITEM(items_r.ptr(), k - 1)).inc_ref().ptr());
        }
        for (size_t k = 0; k < ii.size(); ++k) {
            PyObject* i = PyLong_FromSize_t(ii[k]);
            if (!i) throw py::error_already_set();
            put(changes, k, i);
        }
        result.append(eval::float64(acc));
        result.append(env);
        result.append(recalls);
        result.append(changes);
        return std::move(result);
    }
    py::list mrec, mpre;
    mrec.append(zero);
    mpre.append(zero);
    for (auto v : items_r) mrec.append(v);
    for (auto v : items_p) mpre.append(v);
    mrec.append(one);
    mpre.append(zero);
    for (size_t i = m - 1; i >= 1; --i) mpre[i - 1] = kit::builtin("max")(mpre[i - 1], mpre[i]);
    py::list ii;
    for (size_t i = 0; i + 1 < mrec.size(); ++i)
        if (kit::compare(mrec[i + 1], mrec[i], Py_NE)) ii.append(py::int_(i + 1));
    py::object ap = zero;
    for (auto i : ii) {
        size_t k = i.cast<size_t>();
        py::object step = (py::object(mrec[k]) - py::object(mrec[k - 1])) * py::object(mpre[k]);
        ap = ap + np.attr("sum")(step);
    }
    result.append(ap);
    result.append(mpre[py::slice(0, m - 1, 1)]);
    result.append(mrec[py::slice(0, m - 1, 1)]);
    result.append(ii);
    return std::move(result);
}
}  // namespace

namespace eval {
double eleven_point_ap(const std::vector<double>& rec, const std::vector<double>& prec) {
    double total = 0.0;
    for (int i = 0; i < 11; ++i) {
        size_t k = first_reaching(rec, recall_point(i));
        if (k != std::string::npos) total += prec[first_max(prec, k)];
    }
    return total / 11;
}
}  // namespace eval

void define_average_precision() {
    kit::def("CalculateAveragePrecision", {kit::arg("rec"), kit::arg("prec")},
             [](const kit::Args& a) -> py::object { return every_point(a["rec"], a["prec"]); });
    kit::def("ElevenPointInterpolatedAP", {kit::arg("rec"), kit::arg("prec")},
             [](const kit::Args& a) -> py::object { return eleven_point(a["rec"], a["prec"]); });
}

}  // namespace boxwright
