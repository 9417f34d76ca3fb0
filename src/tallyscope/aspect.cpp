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

// The ratios at or above this count as over one: a small square, whose ratio the 1e-15 of
// the divisor makes minimally smaller than 1, counts in both orientations.
constexpr double kOverOne = 0.99999999;

// The numerator and denominator columns of a selection, of one length.
struct Pair {
    Doubles numer, denom;
    Pair(py::handle df, py::handle numer_col, py::handle denom_col)
        : numer(column(df, numer_col)), denom(column(df, denom_col)) {
        if (numer.size != denom.size)
            kit::raise(PyExc_ValueError, "the numerator and denominator columns differ in length");
    }
};

// Whether the valid rows hold one distinct numerator and one distinct denominator (NaN
// counting as one value, as NumPy's unique counts it).
class OneSize {
public:
    void see(double n, double d) {
        if (!seen_) {
            n0_ = n;
            d0_ = d;
            seen_ = true;
        } else {
            same_ = same_ && same_value(n, n0_) && same_value(d, d0_);
        }
    }
    bool holds() const { return seen_ && same_; }

private:
    static bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
    double n0_ = 0, d0_ = 0;
    bool seen_ = false, same_ = true;
};

// Image sizes that are all one: only when the numerator is an image-size column.
bool one_image_size(py::handle numer_col, const OneSize& sizes) { return contains(numer_col, "_image") && sizes.holds(); }

// The whole-set title of a ratio chart: "Image" for the image-size columns, else the kind's.
py::object ratio_title(py::handle self, py::handle numer_col, py::handle class_idx) {
    if (!whole_set(class_idx)) return class_title(self, class_idx);
    if (kit::compare(numer_col, py::str("width_image"), Py_EQ) || kit::compare(numer_col, py::str("height_image"), Py_EQ))
        return py::str("Image");
    return target_title(self, numer_col);
}

py::object ceil_of(double value) { return kit::global("math").attr("ceil")(py::float_(value)); }

// ---- the distribution ---------------------------------------------------------------------
// numer / (denom + 1e-15) of every valid row (both values non-zero), and those over one.
struct Ratios {
    DoubleBuffer all, over;
    OneSize sizes;
    explicit Ratios(const Pair& p) : all(p.numer.size), over(p.numer.size) {
        py::gil_scoped_release release;
        for (size_t i = 0; i < p.numer.size; ++i) {
            const double n = p.numer.data[i], d = p.denom.data[i];
            if (n == 0 || d == 0) continue;
            const double ratio = n / (d + 1e-15);
            all.push(ratio);
            if (ratio >= kOverOne) over.push(ratio);
            sizes.see(n, d);
        }
    }
};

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

// Group of an over-one ratio: beyond three deviations 1, beyond four 2.
int deviation_group(double ratio, double three, double four) { return ratio > four ? 2 : (ratio > three ? 1 : 0); }

}  // namespace

py::object compute_aspect_ratio_1d(const kit::Args& a) {
    py::handle self = a["self"], numer_col = a["numer_col_name"], class_idx = a["class_idx"];
    const Ratios r(Pair(a["df_selected"], numer_col, a["denom_col_name"]));
    const size_t k = r.over.size;
    if (!k) return py::none();

    // Heights from the statistics of all ratios, groups from those of the over-one ratios.
    const Spread all = spread_of(r.all.values());
    const double divisor = all.std == 0 ? 20.0 : all.std;
    DoubleBuffer z(k);
    for (size_t i = 0; i < k; ++i) z.push((r.over.data[i] - all.mean) / divisor);
    auto heights = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        kit::global("norm").attr("pdf")(z.values()));
    if (!heights) throw py::error_already_set();
    if (heights.ndim() != 1 || static_cast<size_t>(heights.shape(0)) != k)
        kit::raise(PyExc_ValueError, "the normal density gave no height per ratio");
    const bool same = one_image_size(numer_col, r.sizes);
    const Spread over = spread_of(r.over.values());
    py::object prefix = ratio_title(self, numer_col, class_idx);

    const double three = over.mean + 3 * over.std, four = over.mean + 4 * over.std;
    std::array<size_t, 3> counts{};
    if (same) counts[0] = k;
    else
        for (size_t i = 0; i < k; ++i) ++counts[deviation_group(r.over.data[i], three, four)];
    const double n = static_cast<double>(k);
    const double p0 = rounded(counts[0] / n * 100, 2), p1 = rounded(counts[1] / n * 100, 2);
    const double p[3] = {p0, p1, 100 - (p0 + p1)};

    py::object plt = kit::global("plt");
    plt.attr("figure")(py::arg("figsize") = py::make_tuple(12, 12));
    py::object title = prefix;
    for (int g = 0; g < 3; ++g)
        title = title + py::str(g ? "%)  /  (" : " (") + py::str(py::int_(counts[g])) + py::str(", ") + fixed(p[g], ".2f");
    plt.attr("title")(title + py::str("%)"), py::arg("fontsize") = 16);
    const double* hd = heights.data();
    if (same) {
        plt.attr("plot")(r.over.data[0], hd[0], "y*", py::arg("markersize") = 24);
        plt.attr("plot")(r.over.data[0], hd[0], "g.", py::arg("markersize") = 10);
    } else {
        std::array<DoubleBuffer, 3> xs{DoubleBuffer(counts[0]), DoubleBuffer(counts[1]), DoubleBuffer(counts[2])};
        std::array<DoubleBuffer, 3> ys{DoubleBuffer(counts[0]), DoubleBuffer(counts[1]), DoubleBuffer(counts[2])};
        {
            py::gil_scoped_release release;
            for (size_t i = 0; i < k; ++i) {
                const int g = deviation_group(r.over.data[i], three, four);
                xs[g].push(r.over.data[i]);
                ys[g].push(hd[i]);
            }
        }
        const char* format[3] = {"g.", "y.", "r."};
        for (int g = 0; g < 3; ++g) plt.attr("plot")(xs[g].values(), ys[g].values(), format[g]);
    }
    plt.attr("xlabel")(contains(numer_col, "width") ? "Width/Height" : "Height/Width");
    plt.attr("ylabel")("Probability Density");
    try {
        // Any failure here leaves the library's automatic ticks and limits for the rest.
        py::object max_asp = ceil_of(*std::max_element(r.over.data, r.over.data + k));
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
// Both ratios of every valid row, and each side's ratios of one or more.
struct Reciprocal {
    DoubleBuffer x_over_y, y_over_x, side_xy, side_yx;
    OneSize sizes;
    explicit Reciprocal(const Pair& p)
        : x_over_y(p.numer.size), y_over_x(p.numer.size), side_xy(p.numer.size), side_yx(p.numer.size) {
        py::gil_scoped_release release;
        for (size_t i = 0; i < p.numer.size; ++i) {
            const double n = p.numer.data[i], d = p.denom.data[i];
            if (n == 0 || d == 0) continue;
            const double xy = n / (d + 1e-15), yx = d / (n + 1e-15);
            x_over_y.push(xy);
            y_over_x.push(yx);
            if (xy >= kOverOne) side_xy.push(xy);
            if (yx >= kOverOne) side_yx.push(yx);
            sizes.see(n, d);
        }
    }
};

// ceil(mean + 3 std) of one side, as an integer.
py::object outlier_limit(const DoubleBuffer& side) {
    const Spread s = spread_of(side.values());
    return ceil_of(s.mean + 3 * s.std);
}

// NumPy's percentile with linear interpolation of the ranks 0 .. n-1 at `levels` (percent),
// each rounded half to even: at q the virtual index (n - 1) q / 100 and the blend of its two
// neighbours taken from the nearer one, step for step as NumPy takes them.
py::array_t<int32_t> percentile_ranks(py::handle levels_obj, py::ssize_t n) {
    auto levels = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(levels_obj);
    if (!levels) throw py::error_already_set();
    const py::ssize_t m = levels.size();
    py::array_t<int32_t> ranks(m);
    const double* q = levels.data();
    int32_t* out = ranks.mutable_data();
    const double last = static_cast<double>(n - 1);
    bool in_range = true;
    {
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < m; ++i) {
            const double share = q[i] / 100;
            in_range = in_range && share >= 0 && share <= 1;
            const double at = last * share;
            double value = last;
            if (at < 0) {
                value = 0;
            } else if (at < last) {
                const double below = std::floor(at), gamma = at - below;
                value = gamma >= 0.5 ? (below + 1) - (1 - gamma) : below + gamma;
            }
            out[i] = in_range ? static_cast<int32_t>(kit::round_even(value)) : 0;
        }
    }
    if (!in_range) kit::raise(PyExc_ValueError, "Percentiles must be in the range [0, 100]");
    return ranks;
}

// The rows given to the density estimate: all of them, or past `n_samples` the rows at evenly
// spread ranks of x (percentile levels 0 .. 100 of the ranks), from the smallest x to the
// largest.
std::pair<py::object, py::object> density_rows(py::handle self, py::object x, py::object y, size_t count) {
    const py::ssize_t n = static_cast<py::ssize_t>(count);
    py::object n_samples = self.attr("n_samples");
    if (!kit::compare(py::int_(n), n_samples, Py_GT)) return {x, y};
    py::object np = kit::global("np");
    py::object tick = kit::divide(py::int_(100), n_samples);
    py::object levels = np.attr("arange")(0, py::int_(100) + tick, tick);
    // Some sample counts give one level just above 100, which no percentile has.
    levels = kit::get_item(levels, py::reinterpret_steal<py::object>(
                                       PyObject_RichCompare(levels.ptr(), py::int_(100).ptr(), Py_LE)));
    if (n > INT32_MAX) kit::raise(PyExc_OverflowError, "too many rows for 32-bit ranks");
    py::object rows = kit::get_item(np.attr("argsort")(x), percentile_ranks(levels, n));
    return {kit::get_item(x, rows), kit::get_item(y, rows)};
}

}  // namespace

py::object compute_aspect_ratio_2d(const kit::Args& a) {
    py::handle self = a["self"], numer_col = a["numer_col_name"], class_idx = a["class_idx"];
    const Reciprocal r(Pair(a["df_selected"], numer_col, a["denom_col_name"]));
    if (!r.side_xy.size || !r.side_yx.size) return py::none();
    const bool same = one_image_size(numer_col, r.sizes);
    py::object limit_xy = outlier_limit(r.side_xy), limit_yx = outlier_limit(r.side_yx);
    py::object limit = kit::builtin("max")(limit_xy, limit_yx);

    // The kept rows: neither ratio above its own side's limit.
    const size_t valid = r.x_over_y.size;
    DoubleBuffer kept_x(valid), kept_y(valid);
    {
        const double lxy = kit::to_double(limit_xy), lyx = kit::to_double(limit_yx);
        py::gil_scoped_release release;
        for (size_t i = 0; i < valid; ++i) {
            if (r.x_over_y.data[i] > lxy || r.y_over_x.data[i] > lyx) continue;
            kept_x.push(r.y_over_x.data[i]);
            kept_y.push(r.x_over_y.data[i]);
        }
    }
    const size_t kept = kept_x.size, removed = valid - kept;
    py::object prefix = ratio_title(self, numer_col, class_idx);
    const double prob_correct = rounded(static_cast<double>(kept) / static_cast<double>(valid) * 100.0, 2);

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
        const double x0 = kept_x.data[0], y0 = kept_y.data[0];
        plt.attr("plot")(x0, y0, "y*", py::arg("markersize") = 24);
        plt.attr("plot")(x0, y0, "g.", py::arg("markersize") = 10);
        plt.attr("plot")(y0, x0, "y*", py::arg("markersize") = 24);
        plt.attr("plot")(y0, x0, "g.", py::arg("markersize") = 10);
        top = ceil_of(std::max(x0, y0));
    } else {
        py::object sns = kit::global("sns");
        py::object cmap = sns.attr("color_palette")("rocket_r", py::arg("as_cmap") = true);
        auto [xs, ys] = density_rows(self, kept_x.values(), kept_y.values(), kept);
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
