// The density score of a histogram: its total count, lowered by how far apart the positions
// of its heaviest entries lie (90 apart and more: nothing left).
#include <cmath>
#include <cstdint>
#include <optional>

#include "tallyscope/tallyscope.h"

namespace tallyscope {
namespace {

// The largest |a - b| over every pair of the positions, in one pass: the largest minus the
// smallest. As the pairs give it, a NaN distance of the first pair is the answer (nothing
// compares greater), and NaN distances of later pairs are passed over; with fewer than two
// positions there is no pair and the distance is 0.
py::object spread_of_doubles(const double* p, size_t n) {
    if (n < 2) return py::int_(0);
    double lo = 0, hi = 0;
    bool any = false;
    const double first = std::fabs(p[0] - p[1]);
    if (std::isnan(first)) return py::float_(first);
    {
        py::gil_scoped_release release;
        for (size_t i = 0; i < n; ++i) {
            if (std::isnan(p[i])) continue;
            if (!any || p[i] < lo) lo = p[i];
            if (!any || p[i] > hi) hi = p[i];
            any = true;
        }
    }
    return py::float_(hi - lo);
}

py::object spread_of_integers(const int64_t* p, size_t n) {
    if (n < 2) return py::int_(0);
    int64_t lo = p[0], hi = p[0];
    {
        py::gil_scoped_release release;
        for (size_t i = 1; i < n; ++i) {
            lo = std::min(lo, p[i]);
            hi = std::max(hi, p[i]);
        }
    }
    return py::int_(hi) - py::int_(lo);  // Python integers: no overflow
}

// Any other kind of position (objects, long doubles ...): the same pass with the
// interpreter's operations.
py::object spread_of_objects(py::list pool) {
    const size_t n = py::len(pool);
    if (n < 2) return py::int_(0);
    py::object abs = kit::builtin("abs");
    py::object first = abs(pool[0] - pool[1]);
    if (!kit::compare(first, first, Py_EQ)) return first;
    py::object lo, hi;
    for (py::handle v : pool) {
        if (!kit::compare(v, v, Py_EQ)) continue;
        if (!lo || kit::compare(v, lo, Py_LT)) lo = py::reinterpret_borrow<py::object>(v);
        if (!hi || kit::compare(v, hi, Py_GT)) hi = py::reinterpret_borrow<py::object>(v);
    }
    return abs(hi - lo);
}

py::object largest_distance(py::object pool) {
    if (py::isinstance<py::array>(pool)) {
        py::array arr = py::reinterpret_borrow<py::array>(pool);
        const char kind = arr.dtype().kind();
        if (arr.ndim() == 1 && ((kind == 'f' && arr.itemsize() <= 8) || kind == 'i' || kind == 'b' ||
                                (kind == 'u' && arr.itemsize() < 8))) {
            if (kind == 'f') {
                // Widening to double is exact, and the pairs' differences of the listed
                // positions are taken in double as well.
                auto d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
                if (!d) throw py::error_already_set();
                return spread_of_doubles(d.data(), static_cast<size_t>(d.shape(0)));
            }
            auto i = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
            if (!i) throw py::error_already_set();
            return spread_of_integers(i.data(), static_cast<size_t>(i.shape(0)));
        }
    }
    py::object listed = py::hasattr(pool, "tolist") ? pool.attr("tolist")() : py::object(py::list(pool));
    return spread_of_objects(py::list(listed));
}

}  // namespace

py::object get_density(const kit::Args& a) {
    py::handle hist_x = a["hist_x"], hist_y = a["hist_y"], rate = a["rate"];
    py::object n = kit::builtin("int")(kit::builtin("round")(py::int_(py::len(hist_x)) * rate));
    py::object order = kit::global("np").attr("argsort")(hist_y.attr("astype")("int32"));
    // The last n entries of the order: the n largest counts (all of them for n = 0).
    py::object chosen = kit::get_item(order, kit::slice(-n, py::none()));
    py::object max_distance = largest_distance(kit::get_item(hist_x, chosen));
    return kit::divide(hist_y.attr("sum")() * (py::int_(90) - max_distance), py::int_(90));
}

}  // namespace tallyscope
