// Aspect-ratio charts: the ratios of about 1 and above as points on the normal density of
// their standardised values, grouped by three and four deviations; and the two reciprocal
// ratios of every target as a filled density over the curve y = 1/x, outliers removed.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

#include "tallyscope/tallyscope.h"

namespace tallyscope {
namespace {

// The ratios at or above this count as over one: a square, whose ratio the 1e-15 of the
// divisor makes minimally smaller than 1, counts in both orientations.
constexpr double kOverOne = 0.99999999;

// The rows of a selection whose numerator and denominator both differ from 0.
struct Valid {
    std::vector<double> numer, denom;
    bool same_size = false;  // one distinct numerator and one distinct denominator
};

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

Valid valid_rows(py::handle df, py::handle numer_col, py::handle denom_col) {
    Doubles numer = column(df, numer_col), denom = column(df, denom_col);
    if (numer.size != denom.size)
        kit::raise(PyExc_ValueError, "the numerator and denominator columns differ in length");
    Valid v;
    py::gil_scoped_release release;
    for (size_t i = 0; i < numer.size; ++i) {
        if (numer.data[i] != 0 && denom.data[i] != 0) {
            v.numer.push_back(numer.data[i]);
            v.denom.push_back(denom.data[i]);
        }
    }
    v.same_size = !v.numer.empty();
    for (size_t i = 1; i < v.numer.size() && v.same_size; ++i)
        v.same_size = same_value(v.numer[i], v.numer[0]) && same_value(v.denom[i], v.denom[0]);
    return v;
}

// Image sizes that are all one: only when the numerator is an image-size column.
bool one_image_size(py::handle numer_col, const Valid& v) { return contains(numer_col, "_image") && v.same_size; }

// The whole-set title of a ratio chart: "Image" for the image-size columns, else the kind's.
py::object ratio_title(py::handle self, py::handle numer_col, py::handle class_idx) {
    if (!whole_set(class_idx)) return class_title(self, class_idx);
    if (kit::compare(numer_col, py::str("width_image"), Py_EQ) || kit::compare(numer_col, py::str("height_image"), Py_EQ))
        return py::str("Image");
    return target_title(self, numer_col);
}

py::object ceil_of(double value) { return kit::global("math").attr("ceil")(py::float_(value)); }

// ---- the distribution ---------------------------------------------------------------------
struct OverOne {
    std::vector<double> all;   // every ratio of a valid row
    std::vector<double> over;  // those at or above kOverOne, in row order
};

OverOne ratios_of(const Valid& v) {
    OverOne r;
    py::gil_scoped_release release;
    r.all.reserve(v.numer.size());
    for (size_t i = 0; i < v.numer.size(); ++i) {
        const double ratio = v.numer[i] / (v.denom[i] + 1e-15);
        r.all.push_back(ratio);
        if (ratio >= kOverOne) r.over.push_back(ratio);
    }
    return r;
}

// The negative tick positions carry no label; 0 and the positive ones their whole value.
void ratio_ticks(py::handle self, py::object max_asp) {
    py::object np = kit::global("np"), plt = kit::global("plt");
    py::object stride = self.attr("get_best_stride")(max_asp);
    py::object t = np.attr("arange")(0, py::int_(2) * max_asp, stride);
    py::object tail = kit::get_item(kit::get_item(t, kit::slice(py::int_(1), py::none())),
                                    py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, py::int_(-1).ptr())));
    py::object ticks = np.attr("concatenate")(py::make_tuple(-tail, t));
    py::list labels;
    for (size_t i = 0; i < py::len(tail); ++i) labels.append("");
    for (py::handle v : t) labels.append(text(kit::builtin("int")(v)));
    plt.attr("xticks")(ticks, py::arg("labels") = labels);
    plt.attr("xlim")(py::float_(-0.03) * max_asp, py::float_(1.03) * max_asp);
}

}  // namespace

py::object compute_aspect_ratio_1d(const kit::Args& a) {
    py::handle self = a["self"], numer_col = a["numer_col_name"], class_idx = a["class_idx"];
    const Valid v = valid_rows(a["df_selected"], numer_col, a["denom_col_name"]);
    const OverOne r = ratios_of(v);
    if (r.over.empty()) return py::none();

    // Heights from the statistics of all ratios, groups from those of the over-one ratios.
    const Spread all = spread_of(new_doubles(r.all));
    const double divisor = all.std == 0 ? 20.0 : all.std;
    std::vector<double> z(r.over.size());
    for (size_t i = 0; i < z.size(); ++i) z[i] = (r.over[i] - all.mean) / divisor;
    auto heights = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        kit::global("norm").attr("pdf")(new_doubles(z)));
    if (!heights) throw py::error_already_set();
    if (heights.ndim() != 1 || static_cast<size_t>(heights.shape(0)) != z.size())
        kit::raise(PyExc_ValueError, "the normal density gave no height per ratio");
    const bool same = one_image_size(numer_col, v);
    const Spread over = spread_of(new_doubles(r.over));
    py::object prefix = ratio_title(self, numer_col, class_idx);

    std::array<std::vector<double>, 3> xs, ys;
    const double three = over.mean + 3 * over.std, four = over.mean + 4 * over.std;
    const double* hd = heights.data();
    for (size_t i = 0; i < r.over.size(); ++i) {
        const double q = r.over[i];
        const int g = same ? 0 : (q > four ? 2 : (q > three ? 1 : 0));
        xs[g].push_back(q);
        ys[g].push_back(hd[i]);
    }
    const double n = static_cast<double>(r.over.size());
    const double p0 = rounded(xs[0].size() / n * 100, 2), p1 = rounded(xs[1].size() / n * 100, 2);
    const double p[3] = {p0, p1, 100 - (p0 + p1)};

    py::object plt = kit::global("plt");
    plt.attr("figure")(py::arg("figsize") = py::make_tuple(12, 12));
    py::object title = prefix;
    for (int g = 0; g < 3; ++g)
        title = title + py::str(g ? "%)  /  (" : " (") + py::str(py::int_(xs[g].size())) + py::str(", ") +
                fixed(p[g], ".2f");
    plt.attr("title")(title + py::str("%)"), py::arg("fontsize") = 16);
    if (same) {
        plt.attr("plot")(r.over[0], hd[0], "y*", py::arg("markersize") = 24);
        plt.attr("plot")(r.over[0], hd[0], "g.", py::arg("markersize") = 10);
    } else {
        const char* format[3] = {"g.", "y.", "r."};
        for (int g = 0; g < 3; ++g) plt.attr("plot")(new_doubles(xs[g]), new_doubles(ys[g]), format[g]);
    }
    plt.attr("xlabel")(contains(numer_col, "width") ? "Width/Height" : "Height/Width");
    plt.attr("ylabel")("Probability Density");
    try {
        // Any failure here leaves the library's automatic ticks and limits for the rest.
        py::object max_asp = ceil_of(*std::max_element(r.over.begin(), r.over.end()));
        if (same) {
            py::object lo = py::float_(-0.03) * max_asp, hi = py::float_(1.03) * max_asp;
            plt.attr("xlim")(lo, hi);
            plt.attr("ylim")(lo, hi);
        }
        ratio_ticks(self, max_asp);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    plt.attr("grid")(true);
    save_and_clear(a["save_name"], false);
    return py::none();
}

namespace {

// ---- the scatter --------------------------------------------------------------------------
struct Reciprocal {
    std::vector<double> x_over_y, y_over_x;  // per valid row
    std::vector<double> side_xy, side_yx;    // each at or above kOverOne
};

Reciprocal reciprocal_of(const Valid& v) {
    Reciprocal r;
    py::gil_scoped_release release;
    for (size_t i = 0; i < v.numer.size(); ++i) {
        const double xy = v.numer[i] / (v.denom[i] + 1e-15), yx = v.denom[i] / (v.numer[i] + 1e-15);
        r.x_over_y.push_back(xy);
        r.y_over_x.push_back(yx);
        if (xy >= kOverOne) r.side_xy.push_back(xy);
        if (yx >= kOverOne) r.side_yx.push_back(yx);
    }
    return r;
}

// ceil(mean + 3 std) of one side, as an integer.
py::object outlier_limit(const std::vector<double>& side) {
    const Spread s = spread_of(new_doubles(side));
    return ceil_of(s.mean + 3 * s.std);
}

// The rows given to the density estimate: all of them, or past `n_samples` the rows at evenly
// spread ranks of x (percentile levels 0 .. 100 of the ranks, rounded half to even), from the
// smallest x to the largest.
std::pair<py::object, py::object> density_rows(py::handle self, py::array_t<double> x, py::array_t<double> y) {
    const py::ssize_t n = x.shape(0);
    py::object n_samples = self.attr("n_samples");
    if (!kit::compare(py::int_(n), n_samples, Py_GT)) return {x, y};
    py::object np = kit::global("np");
    py::object tick = kit::divide(py::int_(100), n_samples);
    py::object levels = np.attr("arange")(0, py::int_(100) + tick, tick);
    // Some sample counts give one level just above 100, which no percentile has.
    levels = kit::get_item(levels, py::reinterpret_steal<py::object>(
                                       PyObject_RichCompare(levels.ptr(), py::int_(100).ptr(), Py_LE)));
    auto at = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        np.attr("percentile")(np.attr("arange")(n), levels));
    if (!at) throw py::error_already_set();
    if (at.ndim() != 1) kit::raise(PyExc_ValueError, "the percentiles of the ranks are not one row of values");
    py::array_t<int32_t> ranks(at.shape(0));
    bool finite = true, fits = true;
    {
        const double* src = at.data();
        int32_t* dst = ranks.mutable_data();
        const py::ssize_t m = at.shape(0);
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < m; ++i) {
            const double r = kit::round_even(src[i]);
            finite = finite && std::isfinite(r);
            fits = fits && r >= INT32_MIN && r <= INT32_MAX;
            dst[i] = finite && fits ? static_cast<int32_t>(r) : 0;
        }
    }
    if (!finite) kit::raise(PyExc_ValueError, "cannot convert float NaN or infinity to an integer rank");
    if (!fits) kit::raise(PyExc_OverflowError, "a percentile rank does not fit a 32-bit integer");
    py::object rows = kit::get_item(np.attr("argsort")(x), ranks);
    return {kit::get_item(x, rows), kit::get_item(y, rows)};
}

}  // namespace

py::object compute_aspect_ratio_2d(const kit::Args& a) {
    py::handle self = a["self"], numer_col = a["numer_col_name"], class_idx = a["class_idx"];
    const Valid v = valid_rows(a["df_selected"], numer_col, a["denom_col_name"]);
    const Reciprocal r = reciprocal_of(v);
    if (r.side_xy.empty() || r.side_yx.empty()) return py::none();
    const bool same = one_image_size(numer_col, v);
    py::object limit_xy = outlier_limit(r.side_xy), limit_yx = outlier_limit(r.side_yx);
    py::object limit = kit::builtin("max")(limit_xy, limit_yx);

    std::vector<double> kept_x, kept_y;
    {
        const double lxy = kit::to_double(limit_xy), lyx = kit::to_double(limit_yx);
        py::gil_scoped_release release;
        for (size_t i = 0; i < r.x_over_y.size(); ++i) {
            if (r.x_over_y[i] > lxy || r.y_over_x[i] > lyx) continue;
            kept_x.push_back(r.y_over_x[i]);
            kept_y.push_back(r.x_over_y[i]);
        }
    }
    const size_t kept = kept_x.size(), removed = r.x_over_y.size() - kept;
    py::object prefix = ratio_title(self, numer_col, class_idx);
    const double prob_correct = rounded(static_cast<double>(kept) / static_cast<double>(r.x_over_y.size()) * 100.0, 2);

    py::object plt = kit::global("plt"), np = kit::global("np");
    plt.attr("figure")(py::arg("figsize") = py::make_tuple(12, 12));
    plt.attr("title")(prefix + py::str(" (<= ") + kit::builtin("format")(limit, py::str(".1f")) + py::str(")  -  (") +
                          py::str(py::int_(kept)) + py::str(", ") + fixed(prob_correct, ".2f") + py::str("%)  /  (") +
                          py::str(py::int_(removed)) + py::str(", ") + fixed(100 - prob_correct, ".2f") +
                          py::str("%)"),
                      py::arg("fontsize") = 16);
    py::object guide = np.attr("arange")(kit::divide(py::int_(1), limit), limit, 0.05);
    plt.attr("plot")(guide, kit::divide(py::int_(1), guide), "m--");

    py::object top = limit;
    if (same) {
        if (!kept) kit::raise(PyExc_IndexError, "no row kept");
        const double x0 = kept_x[0], y0 = kept_y[0];
        plt.attr("plot")(x0, y0, "y*", py::arg("markersize") = 24);
        plt.attr("plot")(x0, y0, "g.", py::arg("markersize") = 10);
        plt.attr("plot")(y0, x0, "y*", py::arg("markersize") = 24);
        plt.attr("plot")(y0, x0, "g.", py::arg("markersize") = 10);
        top = ceil_of(std::max(x0, y0));
    } else {
        py::object sns = kit::global("sns");
        py::object cmap = sns.attr("color_palette")("rocket_r", py::arg("as_cmap") = true);
        auto [xs, ys] = density_rows(self, new_doubles(kept_x), new_doubles(kept_y));
        sns.attr("kdeplot")(py::arg("x") = xs, py::arg("y") = ys, py::arg("fill") = true, py::arg("cmap") = cmap,
                            py::arg("warn_singular") = false);
    }
    py::object ticks = np.attr("arange")(top + py::int_(1));
    plt.attr("xticks")(ticks);
    plt.attr("yticks")(ticks);
    py::object lo = py::float_(-0.03) * top, hi = py::float_(1.03) * top;
    plt.attr("xlim")(lo, hi);
    plt.attr("ylim")(lo, hi);
    plt.attr("xlabel")("Width/Height", py::arg("fontsize") = 12);
    plt.attr("ylabel")("Height/Width", py::arg("fontsize") = 12);
    plt.attr("grid")(true);
    save_and_clear(a["save_name"], false);
    return py::none();
}

}  // namespace tallyscope
