// Similarities of every pair of two lists of feature vectors, as the recognizer's compare
// gives them, placed between similarity thresholds. One normalised matrix product on the
// even entries estimates every pair; a pair whose estimate lies near a threshold is worked
// out as compare works it (the same NumPy dot and norms, the same floating type), so every
// pair lands between the same thresholds as by compare, at a fraction of its cost.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "recognition/recognition.h"

namespace recognition {

namespace {

// Far more than the rounding of either side for the widths of real features: a float32
// dot of n products errs by about sqrt(n) units of 2^-24 in the worst realistic case.
constexpr double kBand = 1e-4;
constexpr py::ssize_t kRows = 1024, kColumns = 8192;  // product blocks, 32 MB at most

const Name kDtype("dtype"), kShape("shape"), kCompare("compare");

// The sums of squares (over the even entries) of a vector whose arithmetic in its own
// floating type stays in the normal range: its squares, its products with another such
// vector, their sums and the product of two norms then err by no more than rounding does.
// Below the range squares and products go subnormal (or to zero) and the norm and dot of
// compare drift from the true ones by far more than the band; above it they overflow. The
// factor 16 keeps the bounds clear of the partial sums' rounding.
struct NormalRange {
    double low, high;
};
NormalRange normal_range(int kind, py::ssize_t width) {
    const double least = kind == 32 ? FLT_MIN : DBL_MIN, most = kind == 32 ? FLT_MAX : DBL_MAX;
    return {16.0 * least * static_cast<double>(std::max<py::ssize_t>(width, 1)), most / 16.0};
}

int float_kind(py::handle vector) {
    py::object dtype = attr(vector, kDtype);
    if (kit::compare(dtype, kit::numpy().attr("float32"), Py_EQ)) return 32;
    if (kit::compare(dtype, kit::numpy().attr("float64"), Py_EQ)) return 64;
    return 0;
}

// True while `bound` (self.compare) is the recognizer class's own compare bound to `self`:
// not replaced on the instance, on the class or by a subclass.
bool own_compare(const Run& rec, py::handle self, py::handle bound) {
    PyObject* own = PyDict_GetItemString(rec.ptr(), kOwnCompare);  // borrowed
    return own && PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == own &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

}  // namespace

const char* const kOwnCompare = "Wendrel.compare";

Vectors::Vectors(const Run& rec, std::vector<py::object> vectors) : vectors_(std::move(vectors)) {
    const size_t n = vectors_.size();
    special_.assign(n, 0);
    norms_.assign(n, 0.0);
    evens_.resize(n);
    static kit::Lasting evens_slice;
    py::handle step = evens_slice.get([] { return py::slice(py::none(), py::none(), py::int_(2)); });

    // One width and one floating type for all, as exact 1-D arrays: anything else goes
    // pair by pair through compare, which answers it as it always does.
    for (size_t i = 0; i < n && uniform_; ++i) {
        py::handle v = vectors_[i];
        if (Py_TYPE(v.ptr()) != reinterpret_cast<PyTypeObject*>(kit::numpy().attr("ndarray").ptr())) {
            uniform_ = false;
            break;
        }
        py::tuple shape = attr(v, kShape);
        int kind = float_kind(v);
        if (py::len(shape) != 1 || kind == 0) {
            uniform_ = false;
            break;
        }
        py::ssize_t length = shape[0].cast<py::ssize_t>();
        if (i == 0) {
            length_ = length;
            kind_ = kind;
        } else if (length != length_ || kind != kind_) {
            uniform_ = false;
        }
    }
    if (!uniform_ || n == 0) return;

    const py::ssize_t d = (length_ + 1) / 2;
    width_ = d;
    py::array_t<float> unit(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), d});
    float* rows = unit.mutable_data();
    unit_ = unit;
    py::object norm = bound(rec, "norm");
    const NormalRange range = normal_range(kind_, d);
    for (size_t i = 0; i < n; ++i) {
        evens_[i] = kit::get_item(vectors_[i], step);
        norms_[i] = kit::to_double(call(norm, evens_[i]));
        auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(vectors_[i]);
        if (!values) throw py::error_already_set();
        const double* v = values.data();
        float* row = rows + i * d;
        bool finite = true;
        double sum = 0.0;
        {
            py::gil_scoped_release unlocked;
            for (py::ssize_t k = 0; k < d; ++k) {
                const double x = v[2 * k];
                finite = finite && std::isfinite(x);
                sum += x * x;
            }
            const double scale = finite && sum > 0.0 ? 1.0 / std::sqrt(sum) : 0.0;
            for (py::ssize_t k = 0; k < d; ++k) row[k] = static_cast<float>(v[2 * k] * scale);
            if (!finite || !(sum > 0.0) || !std::isfinite(scale)) special_[i] = 1;
            // A sum of squares in double is exact enough to place a float32 vector; a float64
            // vector whose sum leaves the range in double is outside it as well.
            if (!(sum >= range.low && sum <= range.high)) special_[i] = 1;
        }
        if (!std::isfinite(norms_[i]) || norms_[i] == 0.0) special_[i] = 1;
    }
}

bool Vectors::fits(const Vectors& other) const {
    return uniform_ && other.uniform_ && (empty() || other.empty() || (length_ == other.length_ && kind_ == other.kind_));
}

std::vector<int32_t> similarity_buckets(const Run& rec, py::handle self, const Vectors& a, const Vectors& c,
                                        const std::vector<double>& thresholds) {
    const size_t na = a.size(), nc = c.size();
    std::vector<int32_t> out(na * nc, 0);
    if (na == 0 || nc == 0) return out;

    auto bucket_of = [&](double s) -> int32_t {
        if (std::isnan(s)) return -1;
        return static_cast<int32_t>(std::upper_bound(thresholds.begin(), thresholds.end(), s) - thresholds.begin());
    };
    // compare itself, for pairs it alone can answer (a zero or non-finite vector, with its
    // warning; vectors of mixed kinds, with its assertion), and for every pair when the
    // application has replaced it.
    py::object compare = attr(self, kCompare);
    auto by_compare = [&](size_t i, size_t j) {
        return bucket_of(kit::to_double(call(compare, a.vector(i), c.vector(j))));
    };

    if (!a.fits(c) || !own_compare(rec, self, compare)) {
        for (size_t i = 0; i < na; ++i)
            for (size_t j = 0; j < nc; ++j) out[i * nc + j] = by_compare(i, j);
        return out;
    }

    // compare's own arithmetic: NumPy's dot of the even entries over the product of their
    // norms, in the vectors' floating type, clipped to [0, 1].
    py::object dot = bound(rec, "dot");
    const bool single = a.kind() == 32;
    auto exact = [&](size_t i, size_t j) -> int32_t {
        if (a.special(i) || c.special(j)) return by_compare(i, j);
        double product = kit::to_double(call(dot, a.evens(i), c.evens(j)));
        double s;
        if (single) {
            float v = static_cast<float>(product) / (static_cast<float>(a.norm(i)) * static_cast<float>(c.norm(j)));
            s = std::isnan(v) ? v : std::min(std::max(v, 0.0f), 1.0f);
        } else {
            double v = product / (a.norm(i) * c.norm(j));
            s = std::isnan(v) ? v : std::min(std::max(v, 0.0), 1.0);
        }
        return bucket_of(s);
    };

    py::module_ np = kit::numpy();
    std::vector<size_t> unsure;
    for (size_t r0 = 0; r0 < na; r0 += kRows) {
        const size_t r1 = std::min(na, r0 + kRows);
        py::object rows = kit::get_item(a.unit(), kit::slice(py::int_(r0), py::int_(r1)));
        for (size_t c0 = 0; c0 < nc; c0 += kColumns) {
            const size_t c1 = std::min(nc, c0 + kColumns);
            py::object columns = kit::get_item(c.unit(), kit::slice(py::int_(c0), py::int_(c1)));
            auto block = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(
                np.attr("matmul")(rows, columns.attr("T")));
            if (!block) throw py::error_already_set();
            const float* s = block.data();
            const size_t width = c1 - c0;
            py::gil_scoped_release unlocked;
            for (size_t i = r0; i < r1; ++i) {
                for (size_t j = c0; j < c1; ++j) {
                    const size_t at = i * nc + j;
                    if (a.special(i) || c.special(j)) {
                        unsure.push_back(at);
                        continue;
                    }
                    const double v = std::min(std::max(static_cast<double>(s[(i - r0) * width + (j - c0)]), 0.0), 1.0);
                    const int32_t b = bucket_of(v);
                    const bool near_below = b > 0 && v - thresholds[b - 1] < kBand;
                    const bool near_above = static_cast<size_t>(b) < thresholds.size() && thresholds[b] - v < kBand;
                    if (near_below || near_above) unsure.push_back(at);
                    out[at] = b;
                }
            }
        }
    }
    for (size_t at : unsure) out[at] = exact(at / nc, at % nc);
    return out;
}

std::vector<double> thresholds_of(py::handle interval) {
    py::object values = kit::numpy().attr("arange")(interval, 1.0, interval);
    auto t = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!t) throw py::error_already_set();
    return std::vector<double>(t.data(), t.data() + t.size());
}

}  // namespace recognition
