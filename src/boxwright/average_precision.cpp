// Average precision of one class's ranked detections: the 11-point interpolated form and
// the every-point form over the precision envelope.
//
// Both copy their inputs into lists whose items keep their own objects and types; the
// scans run on doubles when every item is a plain number (the comparisons then give what
// Python and NumPy give), and on the Python objects otherwise. Float64 arrays are read in
// place, and the items of the results are made directly, as the lists of their scalars
// would have held them.
#include <pybind11/numpy.h>

#include <cstring>
#include <optional>

#include "boxwright/evaluation.h"

#include "core/kit.h"

namespace boxwright {
namespace {
namespace py = pybind11;

constexpr size_t npos = static_cast<size_t>(-1);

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

// A curve's values as doubles: in place for an aligned contiguous array, else a copy.
struct Values {
    const double* data = nullptr;
    size_t size = 0;
    std::vector<double> copy;
    double operator[](size_t k) const { return data[k]; }
    void use_copy() { data = copy.data(), size = copy.size(); }
};

// Items of `items` as doubles; false when one of them is not a plain number.
bool plain_items(const py::list& items, Values& out, bool allow_int) {
    out.copy.resize(items.size());
    out.use_copy();
    for (size_t k = 0; k < out.size; ++k) {
        PyObject* o = PyList_GET_ITEM(items.ptr(), k);
        if (!allow_int && Py_TYPE(o) == &PyLong_Type) return false;
        if (!eval::plain_number(o, out.copy[k])) return false;
    }
    return true;
}

// An exact one-dimensional float64 ndarray, whose items would be float64 scalars, as
// doubles. A subclass (a masked array ...) has items of its own: false for it.
bool float64_vector(py::handle o, Values& out) {
    if (!eval::exact_float64_array(o, 1)) return false;
    auto a = py::reinterpret_borrow<py::array>(o);
    const size_t n = static_cast<size_t>(a.shape(0));
    const char* base = static_cast<const char*>(a.data());
    const ssize_t stride = a.strides(0);
    const bool aligned = (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
    if (aligned && (stride == static_cast<ssize_t>(sizeof(double)) || n <= 1)) {
        out.data = reinterpret_cast<const double*>(base), out.size = n;
        return true;
    }
    out.copy.resize(n);
    for (size_t k = 0; k < n; ++k) std::memcpy(&out.copy[k], base + static_cast<ssize_t>(k) * stride, sizeof(double));
    out.use_copy();
    return true;
}

// ---------------------------------------------------------------------------------------
// The 11-point form on doubles
// ---------------------------------------------------------------------------------------

// first[i]: the first position whose recall reaches point i, or npos. A position that
// reaches a point reaches every smaller one, so one pass serves all eleven, skipping the
// blocks that reach none of the points still open.
void first_reaching(const Values& rec, size_t first[11]) {
    double points[11];
    for (int i = 0; i < 11; ++i) points[i] = recall_point(i), first[i] = npos;
    int open = 11;  // points 0 .. open-1 are not reached yet; open-1 is the smallest of them
    size_t k = 0;
    const size_t n = rec.size;
    while (open > 0 && k < n) {
        const double t = points[open - 1];
        for (; k + 8 <= n; k += 8) {
            bool any = false;
            for (int j = 0; j < 8; ++j) any |= rec[k + j] >= t;
            if (any) break;
        }
        for (const size_t end = std::min(n, k + 8); k < end && open > 0; ++k)
            while (open > 0 && rec[k] >= points[open - 1]) first[--open] = k;
    }
}

// The builtin max over x[from:to] continued from the item at `best`: a later item takes the
// place only when it is greater, so the first of equal items stays, and a NaN is neither
// taken nor, once held, left. Sets `nan` when the item at `best` or one of the range is NaN.
size_t scan_max(const Values& x, size_t best, size_t from, size_t to, bool& nan) {
    double v = x[best];
    nan |= v != v;
    size_t k = from;
    for (; k + 8 <= to; k += 8) {
        bool greater = false, odd = false;
        for (int j = 0; j < 8; ++j) greater |= x[k + j] > v, odd |= x[k + j] != x[k + j];
        nan |= odd;
        if (greater)
            for (int j = 0; j < 8; ++j)
                if (x[k + j] > v) v = x[k + j], best = k + j;
    }
    for (; k < to; ++k) {
        nan |= x[k] != x[k];
        if (x[k] > v) v = x[k], best = k;
    }
    return best;
}

// best[i]: the position of max(prec[first[i]:]) for every point reached (each first[i] lies
// inside prec), npos for the others. Without a NaN the builtin max is associative: one pass
// over the segments between the distinct starts serves every point. With one, each start
// scans to the end on its own.
void eleven_maxima(const Values& prec, const size_t first[11], size_t best[11]) {
    size_t starts[11];
    int s = 0;
    for (int i = 10; i >= 0; --i)  // the smaller points start first
        if (first[i] != npos && (s == 0 || starts[s - 1] != first[i])) starts[s++] = first[i];
    size_t from_start[11];
    bool nan = false;
    for (int j = 0; j < s; ++j)
        from_start[j] = scan_max(prec, starts[j], starts[j] + 1, j + 1 < s ? starts[j + 1] : prec.size, nan);
    if (!nan) {
        for (int j = s - 2; j >= 0; --j)
            if (prec[from_start[j + 1]] > prec[from_start[j]]) from_start[j] = from_start[j + 1];
    } else {
        for (int j = 0; j < s; ++j) from_start[j] = scan_max(prec, starts[j], starts[j] + 1, prec.size, nan);
    }
    for (int i = 0; i < 11; ++i) {
        best[i] = npos;
        for (int j = 0; j < s; ++j)
            if (starts[j] == first[i]) best[i] = from_start[j];
    }
}

// The distinct (recall, precision) pairs of the padded step lists, in order: pair 2i is
// (rvals[i], pvals[i - 1]), pair 2i + 1 is (rvals[i], pvals[i]). Pairs are equal as Python's
// `in` finds them. `pvals_d` (the precisions as doubles, or null) lets a curve without NaN
// be compared on doubles, where equality is the numbers' own.
std::vector<int> distinct_pairs(const py::list& rvals, const py::list& pvals, const double* rvals_d,
                                const double* pvals_d) {
    const int n = static_cast<int>(rvals.size());
    std::vector<int> kept;
    bool numbers = pvals_d != nullptr;
    for (int i = 0; numbers && i < n; ++i) numbers = pvals_d[i] == pvals_d[i];
    if (numbers) {
        for (int i = 0; i < n; ++i)
            for (int back : {1, 0}) {
                const double r = rvals_d[i], p = pvals_d[(i - back + n) % n];
                bool seen = false;
                for (int c : kept) seen |= rvals_d[c / 2] == r && pvals_d[(c / 2 - (1 - c % 2) + n) % n] == p;
                if (!seen) kept.push_back(2 * i + (1 - back));
            }
        return kept;
    }
    py::list cc;
    for (int i = 0; i < n; ++i)
        for (int back : {1, 0}) {
            py::tuple pair = py::make_tuple(rvals[i], pvals[(i - back + n) % n]);
            int has = PySequence_Contains(cc.ptr(), pair.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) cc.append(pair), kept.push_back(2 * i + (1 - back));
        }
    return kept;
}

py::object eleven_point(py::handle rec, py::handle prec) {
    py::object np = kit::global("np");
    Values r_d, p_d;
    py::list mrec, mpre, recall_valid, rho_interp;
    bool own_np = kit::still_own("np");
    // Float64 arrays are read without copying them into lists of scalars first; the one
    // item that becomes a result is made as the list would have held it.
    bool arrays = own_np && float64_vector(rec, r_d) && float64_vector(prec, p_d);
    if (!arrays) mrec = to_list(rec), mpre = to_list(prec);
    bool fast = arrays || (own_np && plain_items(mrec, r_d, true) && plain_items(mpre, p_d, true));
    double rho_d[11];
    if (fast) {
        size_t first[11], best[11];
        bool empty_range = false;
        {
            std::optional<py::gil_scoped_release> released;
            if (r_d.size + p_d.size >= (1u << 14)) released.emplace();
            first_reaching(r_d, first);
            for (int i = 0; i < 11; ++i) empty_range |= first[i] != npos && first[i] >= p_d.size;
            if (!empty_range) eleven_maxima(p_d, first, best);
        }
        if (empty_range) throw py::value_error("max() arg is an empty sequence");
        for (int i = 0; i < 11; ++i) {
            py::object pmax = py::int_(0);
            rho_d[i] = 0.0;
            if (first[i] != npos) {
                rho_d[i] = p_d[best[i]];
                // One scalar per position, as the list of the array's items would hold it.
                int same = i - 1;
                while (same >= 0 && (first[same] == npos || best[same] != best[i])) --same;
                if (same >= 0) pmax = rho_interp[same];
                else pmax = arrays ? eval::float64(rho_d[i]) : py::object(mpre[best[i]]);
            }
            recall_valid.append(eval::float64(recall_point(i)));
            rho_interp.append(pmax);
        }
    } else {
        for (int i = 0; i < 11; ++i) {
            py::object r = eval::float64(recall_point(i));
            py::object pmax = py::int_(0);
            PyObject* cmp = PyObject_RichCompare(py::list(mrec).ptr(), r.ptr(), Py_GE);
            if (!cmp) throw py::error_already_set();
            py::object found = np.attr("argwhere")(py::reinterpret_steal<py::object>(cmp));
            if (kit::compare(found.attr("size"), py::int_(0), Py_NE)) {
                py::object start = found.attr("min")();
                pmax = kit::builtin("max")(mpre[kit::slice(start, py::none())]);
            }
            recall_valid.append(r);
            rho_interp.append(pmax);
        }
    }
    py::object total = py::int_(0);
    for (auto p : rho_interp) total = total + py::reinterpret_borrow<py::object>(p);
    py::object ap = kit::divide(total, py::int_(11));

    // The plotted curve: distinct (recall, precision) pairs of the padded step lists.
    py::list rvals, pvals;
    double rvals_d[13], pvals_d[13];
    rvals.append(recall_valid[0]);
    pvals.append(py::int_(0));
    rvals_d[0] = recall_point(0), pvals_d[0] = 0.0;
    for (int i = 0; i < 11; ++i) {
        rvals.append(recall_valid[i]);
        pvals.append(rho_interp[i]);
        rvals_d[i + 1] = recall_point(i), pvals_d[i + 1] = fast ? rho_d[i] : 0.0;
    }
    rvals.append(py::int_(0));
    pvals.append(py::int_(0));
    rvals_d[12] = 0.0, pvals_d[12] = 0.0;
    const int n = static_cast<int>(rvals.size());
    std::vector<int> kept = distinct_pairs(rvals, pvals, rvals_d, fast ? pvals_d : nullptr);
    py::list precisions(kept.size()), recalls(kept.size());
    for (size_t k = 0; k < kept.size(); ++k) {
        const int i = kept[k] / 2, back = 1 - kept[k] % 2;
        PyList_SET_ITEM(precisions.ptr(), k, py::object(pvals[(i - back + n) % n]).release().ptr());
        PyList_SET_ITEM(recalls.ptr(), k, py::object(rvals[i]).release().ptr());
    }
    py::list result;
    result.append(ap);
    result.append(precisions);
    result.append(recalls);
    result.append(py::none());
    return std::move(result);
}

// ---------------------------------------------------------------------------------------
// The every-point form
// ---------------------------------------------------------------------------------------

// The extended lists as doubles: slot k of [0] + rec + [1] and of [0] + prec + [0].
struct Extended {
    const Values& r;
    const Values& p;
    size_t m;  // slots, with the two sentinels
    double rec(size_t k) const { return k == 0 ? 0.0 : k == m - 1 ? 1.0 : r[k - 1]; }
    double prec(size_t k) const { return k == 0 || k == m - 1 ? 0.0 : p[k - 1]; }
};

// The sources of the envelope (mpre[i - 1] = max(mpre[i - 1], mpre[i]) for i from the end):
// every slot holds the item of the first slot at or after it that no later item exceeds.
// Those slots, from the last down; slot k holds the item of the smallest source >= k.
void envelope_sources(const Extended& e, std::vector<size_t>& sources) {
    sources.clear();
    sources.push_back(e.m - 1);
    double held = 0.0;
    for (size_t i = e.m - 1; i-- > 0;) {
        const double v = e.prec(i);
        if (!(held > v)) held = v, sources.push_back(i);
    }
}

// The area: the steps at the changes of recall, added in their order.
double area(const Extended& e, const std::vector<size_t>& sources, size_t& changes) {
    double acc = 0.0;
    changes = 0;
    size_t run = sources.size() - 1;  // the run holding slot i + 1
    for (size_t i = 0; i + 1 < e.m; ++i) {
        while (sources[run] < i + 1) --run;
        const double a = e.rec(i), b = e.rec(i + 1);
        if (b != a) {
            acc += (b - a) * e.prec(sources[run]);
            ++changes;
        }
    }
    return acc;
}

// The ints 0 .. n-1 as a list made once and kept, as the interpreter keeps its smallest ints:
// the change indices of a curve are taken from it, so that a long curve does not allocate
// (and its caller free) one int per point. Ints are immutable; which object holds a value is
// not observable but through `is`. Indices from kKeptInts on are made per call.
constexpr size_t kKeptInts = size_t(1) << 18;

PyObject* index_int(size_t i) {
    static kit::Lasting kept;
    PyObject* ints = kept.get([] { return py::list(); }).ptr();
    if (i < static_cast<size_t>(PyList_GET_SIZE(ints))) {
        PyObject* v = PyList_GET_ITEM(ints, static_cast<Py_ssize_t>(i));
        Py_INCREF(v);
        return v;
    }
    if (i >= kKeptInts) {
        PyObject* v = PyLong_FromSize_t(i);
        if (!v) throw py::error_already_set();
        return v;
    }
    for (size_t k = static_cast<size_t>(PyList_GET_SIZE(ints)); k <= i; ++k) {
        PyObject* v = PyLong_FromSize_t(k);
        if (!v || PyList_Append(ints, v) < 0) {
            Py_XDECREF(v);
            throw py::error_already_set();
        }
        Py_DECREF(v);
    }
    return index_int(i);
}

py::object every_point(py::handle rec, py::handle prec) {
    py::object np = kit::global("np");
    py::object zero = py::int_(0), one = py::int_(1);
    Values r_d, p_d;
    const bool arrays = kit::still_own("np") && float64_vector(rec, r_d) && float64_vector(prec, p_d) &&
                        r_d.size == p_d.size && p_d.size > 0;
    py::list items_r, items_p;
    if (!arrays) items_r = to_list(rec), items_p = to_list(prec);
    const size_t m = (arrays ? p_d.size : items_p.size()) + 2;  // with the sentinels

    bool fast = arrays || (kit::still_own("np") && items_r.size() == items_p.size() && m > 2 &&
                           plain_items(items_r, r_d, false) && plain_items(items_p, p_d, false));
    py::list result;
    if (fast) {
        const Extended e{r_d, p_d, m};
        std::vector<size_t> sources;
        size_t n_changes;
        double acc;
        {
            std::optional<py::gil_scoped_release> released;
            if (m >= (1u << 14)) released.emplace();
            envelope_sources(e, sources);
            acc = area(e, sources, n_changes);
        }
        py::list env(m - 1), recalls(m - 1), changes(n_changes);
        auto put = [](py::list& l, size_t k, PyObject* item) { PyList_SET_ITEM(l.ptr(), k, item); };  // steals
        // One item per source, shared by the run of slots it holds.
        size_t run = sources.size() - 1;
        PyObject* held = nullptr;
        for (size_t k = 0; k + 1 < m; ++k) {
            if (sources[run] < k || !held) {
                while (sources[run] < k) --run;
                const size_t src = sources[run];
                if (src == 0 || src == m - 1) held = zero.inc_ref().ptr();
                else if (arrays) held = eval::float64(p_d[src - 1]).release().ptr();
                else held = py::handle(PyList_GET_ITEM(items_p.ptr(), src - 1)).inc_ref().ptr();
            } else {
                Py_INCREF(held);
            }
            put(env, k, held);
        }
        put(recalls, 0, zero.inc_ref().ptr());
        if (arrays) {
            for (size_t k = 1; k + 1 < m; ++k) put(recalls, k, eval::float64(r_d[k - 1]).release().ptr());
        } else {
            for (size_t k = 1; k + 1 < m; ++k)
                put(recalls, k, py::handle(PyList_GET_ITEM(items_r.ptr(), k - 1)).inc_ref().ptr());
        }
        for (size_t i = 0, c = 0; i + 1 < m; ++i) {
            if (e.rec(i + 1) == e.rec(i)) continue;
            put(changes, c++, index_int(i + 1));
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
    Values r, p;
    r.data = rec.data(), r.size = rec.size();
    p.data = prec.data(), p.size = prec.size();
    size_t first[11], best[11];
    first_reaching(r, first);
    eleven_maxima(p, first, best);
    double total = 0.0;
    for (int i = 0; i < 11; ++i)
        if (first[i] != npos) total += prec[best[i]];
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
