// Size charts: the distribution of one size column with the shares of its sigma bands, and
// the scatter of widths against heights grouped by ellipses or boxes of one, two and three
// spreads around a centre that the caller gives.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "tallyscope/tallyscope.h"

namespace tallyscope {
namespace {

using Counts = std::array<long long, 4>;

// Values in each sigma band: |x - mean| / divisor within 1, 2, 3 and beyond. A NaN lies in
// no band.
Counts sigma_bands(const Doubles& x, double mean, double divisor) {
    Counts c{};
    py::gil_scoped_release release;
    for (size_t i = 0; i < x.size; ++i) {
        const double d = std::fabs((x.data[i] - mean) / divisor);
        if (d <= 1) ++c[0];
        else if (d <= 2) ++c[1];
        else if (d <= 3) ++c[2];
        else if (d > 3) ++c[3];
    }
    return c;
}

// Each count over the total (+1e-15, so that no value in any band gives shares of 0).
std::array<double, 4> shares(const Counts& c) {
    const double total = static_cast<double>(c[0] + c[1] + c[2] + c[3]) + 1e-15;
    std::array<double, 4> r{};
    for (int k = 0; k < 4; ++k) r[k] = static_cast<double>(c[k]) / total;
    return r;
}

// "68.27%) - 68.27% / 27.18% / 4.28% / 0.27%": the within-three share, then each band's.
py::object shares_text(const Counts& c) {
    const std::array<double, 4> r = shares(c);
    return percent(r[0] + r[1] + r[2]) + py::str("%) - ") + percent(r[0]) + py::str("% / ") + percent(r[1]) +
           py::str("% / ") + percent(r[2]) + py::str("% / ") + percent(r[3]) + py::str("%");
}

py::str size_label(py::handle self, py::handle col_name) {
    switch (dataset_kind(self)) {
        case DatasetKind::Detection: return py::str("Size of Bbox");
        case DatasetKind::Segmentation:
            if (contains(col_name, "mar")) return py::str("Size of MAR");
            return py::str(contains(col_name, "blob") ? "Size of Blob" : "Size of MBR");
        // A classification table has no target sizes; what it charts are image sizes.
        case DatasetKind::Classification: break;
    }
    return py::str("Size of Image");
}

// ---- the scatter --------------------------------------------------------------------------
enum class Rule { SameSize, Box, Ellipse, Unknown };

// The width and height columns of the selection, of one length.
void read_sizes(py::handle df, py::handle wcol, py::handle hcol, std::optional<Doubles>& w, std::optional<Doubles>& h) {
    w.emplace(kit::get_item(df, wcol));
    h.emplace(kit::get_item(df, hcol));
    if (w->size != h->size) kit::raise(PyExc_ValueError, "the width and height columns differ in length");
}

// The spread, or 20 where it is 0.
py::object spread_or_20(py::handle sigma) {
    return kit::compare(sigma, py::int_(0), Py_EQ) ? py::object(py::float_(20.0)) : py::reinterpret_borrow<py::object>(sigma);
}

// Group of every row by three nested boxes k x spread around the centre (bounds included).
// The boxes nest (their bounds round monotonically in k), so the group is 3 less the number
// of boxes that hold the row: the smallest box that holds it, as testing from the inside out.
void group_by_boxes(const Doubles& w, const Doubles& h, double xmean, double ymean, double xsigma, double ysigma,
                    std::vector<int>& group) {
    double lo_x[3], hi_x[3], lo_y[3], hi_y[3];
    for (int k = 1; k <= 3; ++k) {
        lo_x[k - 1] = xmean - k * xsigma;
        hi_x[k - 1] = xmean + k * xsigma;
        lo_y[k - 1] = ymean - k * ysigma;
        hi_y[k - 1] = ymean + k * ysigma;
    }
    py::gil_scoped_release release;
    for (size_t i = 0; i < w.size; ++i) {
        const double x = w.data[i], y = h.data[i];
        int inside = 0;
        for (int k = 0; k < 3; ++k) inside += (lo_x[k] <= x) & (x <= hi_x[k]) & (lo_y[k] <= y) & (y <= hi_y[k]);
        group[i] = 3 - inside;
    }
}

// One ellipse of k spreads: its full width and height (the long axis along the fitted line)
// and the squared half axes of the membership test.
struct Ellipse {
    double width, height, half_w2, half_h2;
};

// max and min as the larger and smaller spread; a NaN spread gives an ellipse that holds no
// row.
Ellipse ellipse_of(int k, double xsigma, double ysigma) {
    const double ell_w = k * xsigma, ell_h = k * ysigma;
    const bool nan = std::isnan(ell_w) || std::isnan(ell_h);
    const double big = nan ? NAN : std::max(ell_w, ell_h), small = nan ? NAN : std::min(ell_w, ell_h);
    Ellipse e{2 * big, 2 * small, 0, 0};
    // (d / 2.) ** 2 as the interpreter computes it.
    e.half_w2 = py::float_(py::float_(e.width / 2.0).attr("__pow__")(2)).cast<double>();
    e.half_h2 = py::float_(py::float_(e.height / 2.0).attr("__pow__")(2)).cast<double>();
    return e;
}

// Group of every row by the smallest turned ellipse that holds it (boundary included). The
// ellipses nest as the boxes do, so the group is 3 less the number that hold the row.
void group_by_ellipses(const Doubles& w, const Doubles& h, double xmean, double ymean, double cos_a, double sin_a,
                       const std::array<Ellipse, 3>& ells, std::vector<int>& group) {
    py::gil_scoped_release release;
    for (size_t i = 0; i < w.size; ++i) {
        const double xc = w.data[i] - xmean, yc = h.data[i] - ymean;
        const double xct = xc * cos_a - yc * sin_a, yct = xc * sin_a + yc * cos_a;
        const double xx = xct * xct, yy = yct * yct;
        int inside = 0;
        for (const Ellipse& e : ells) inside += xx / e.half_w2 + yy / e.half_h2 <= 1;
        group[i] = 3 - inside;
    }
}

// Makes the figure, fits the line of height on width, draws it and the three ellipses, and
// groups the rows; the columns are read once the figure exists. The line is fitted to and
// drawn over the rows with both sizes: a missing one (NaN) has no place on it, and such a
// row, inside no ellipse, counts beyond three spreads as it does under the box rule.
void ellipse_groups(py::handle df, py::handle wcol, py::handle hcol, py::handle xmean_obj, py::handle ymean_obj,
                    double xsigma, double ysigma, std::optional<Doubles>& w, std::optional<Doubles>& h,
                    std::vector<int>& group) {
    py::object plt = kit::global("plt"), np = kit::global("np");
    std::vector<py::object> fig_ax = kit::unpack(plt.attr("subplots")(1), 2);
    fig_ax[0].attr("set_size_inches")(12, 10);
    read_sizes(df, wcol, hcol, w, h);
    py::object widths = w->array, heights = h->array;
    py::object missing = np.attr("isnan")(widths) | np.attr("isnan")(heights);
    if (kit::truth(missing.attr("any")())) {
        py::object complete = np.attr("logical_not")(missing);
        widths = kit::get_item(widths, complete);
        heights = kit::get_item(heights, complete);
    }
    py::object matrix = widths.attr("reshape")(-1, 1);
    py::object fitter = kit::global("LinearRegression")();
    fitter.attr("fit")(matrix, heights);
    plt.attr("plot")(widths, fitter.attr("predict")(matrix), "m--");
    py::object math = kit::global("math");
    py::object slope = kit::get_item(fitter.attr("coef_"), py::int_(0));
    const double angle = kit::to_double(math.attr("atan")(slope)) * 180 / kit::to_double(math.attr("pi"));
    py::object turn = np.attr("radians")(180 - angle);
    const double cos_a = kit::to_double(np.attr("cos")(turn)), sin_a = kit::to_double(np.attr("sin")(turn));

    std::array<Ellipse, 3> ells{ellipse_of(1, xsigma, ysigma), ellipse_of(2, xsigma, ysigma),
                                ellipse_of(3, xsigma, ysigma)};
    const char* edge[3] = {"r", "g", "b"};
    py::tuple centre = py::make_tuple(xmean_obj, ymean_obj);
    for (int k = 3; k >= 1; --k) {
        const Ellipse& e = ells[k - 1];
        fig_ax[1].attr("add_patch")(kit::global("patches").attr("Ellipse")(
            centre, e.width, e.height, py::arg("angle") = angle, py::arg("fill") = false,
            py::arg("edgecolor") = edge[k - 1], py::arg("linewidth") = 2));
    }
    group.assign(w->size, 3);
    group_by_ellipses(*w, *h, kit::to_double(xmean_obj), kit::to_double(ymean_obj), cos_a, sin_a, ells, group);
}

bool same_size_images(py::handle self, py::handle wcol, py::handle about_image) {
    if (!kit::truth(about_image) || !kit::compare(wcol, py::str("width_image"), Py_EQ)) return false;
    py::object labels = self.attr("df_labels");
    return py::len(kit::get_item(labels, py::str("width_image")).attr("unique")()) == 1 &&
           py::len(kit::get_item(labels, py::str("height_image")).attr("unique")()) == 1;
}

// The row positions of each group, in row order.
std::array<py::array_t<int64_t>, 4> positions(const std::vector<int>& group, const Counts& counts) {
    std::array<py::array_t<int64_t>, 4> out;
    int64_t* at[4];
    for (int g = 0; g < 4; ++g) {
        out[g] = py::array_t<int64_t>(static_cast<py::ssize_t>(counts[g]));
        at[g] = out[g].mutable_data();
    }
    py::gil_scoped_release release;
    for (size_t i = 0; i < group.size(); ++i) *at[group[i]]++ = static_cast<int64_t>(i);
    return out;
}

}  // namespace

py::object compute_size_1d(const kit::Args& a) {
    py::handle self = a["self"], df = a["df_selected"], col_name = a["col_name"], class_idx = a["class_idx"];
    if (py::len(df) == 0) return py::none();
    // The values of a table or column (a list or array has none), read as float64 before the
    // sort: pandas turns a missing value of an object column (None, NA), which would not
    // compare with the numbers, into NaN, which sorts last.
    py::object raw = df.attr("values");
    py::handle table = py::hasattr(df, "to_numpy") ? df : py::handle(raw);
    py::object x = kit::global("np").attr("sort")(float64_values(table));
    Doubles values(kit::numpy().attr("ravel")(x));
    const Spread s = spread_of(values.array);
    const Counts counts = sigma_bands(values, s.mean, s.std == 0 ? 20.0 : s.std);

    py::object plt = kit::global("plt");
    py::object grid = kit::global("sns").attr("displot")(x, py::arg("stat") = "probability", py::arg("kde") = true,
                                                         py::arg("bins") = 36, py::arg("color") = "#601080");
    grid.attr("fig").attr("set_size_inches")(12, 10);
    py::object prefix = whole_set(class_idx) ? py::reinterpret_borrow<py::object>(col_name) : class_title(self, class_idx);
    plt.attr("title")(prefix + py::str(" (") + shares_text(counts));
    plt.attr("xlabel")(size_label(self, col_name));
    plt.attr("grid")(true);
    save_and_clear(a["save_name"], true);
    return py::none();
}

py::object compute_size_2d(const kit::Args& a) {
    py::handle self = a["self"], df = a["df_selected"], wcol = a["width_col_name"], hcol = a["height_col_name"];
    py::handle xmean = a["xmean"], ymean = a["ymean"], about_image = a["flag_about_original_image"];
    py::handle class_idx = a["class_idx"];
    if (py::len(df) == 0) return py::none();
    // Read as numbers only by the rules that test against them.
    py::object xsigma = spread_or_20(a["xsigma"]), ysigma = spread_or_20(a["ysigma"]);

    py::object high_x, high_y, step;
    if (kit::truth(a["flag_relative_rate"])) {
        high_x = high_y = py::float_(1.05);
        step = py::float_(0.1);
    } else {
        py::object labels = self.attr("df_labels");
        high_x = kit::get_item(labels, py::str("width_image")).attr("max")() * py::float_(1.05);
        high_y = kit::get_item(labels, py::str("height_image")).attr("max")() * py::float_(1.05);
        step = py::float_(50.0);
    }
    py::object path = ChartPath(a["save_name"]).with(kit::truth(a["flag_static_lim"]) ? "_static" : "_dynamic");

    py::object plt = kit::global("plt");
    Rule rule = Rule::Unknown;
    py::object type_range = self.attr("type_range");
    if (same_size_images(self, wcol, about_image)) rule = Rule::SameSize;
    else if (kit::compare(type_range, py::str("box"), Py_EQ)) rule = Rule::Box;
    else if (kit::compare(type_range, py::str("elps"), Py_EQ)) rule = Rule::Ellipse;

    std::vector<int> group;
    std::optional<Doubles> w, h;
    if (rule == Rule::SameSize) {
        plt.attr("figure")(py::arg("figsize") = py::make_tuple(12, 10));
        read_sizes(df, wcol, hcol, w, h);
        group.assign(w->size, 0);
    } else if (rule == Rule::Box) {
        plt.attr("figure")(py::arg("figsize") = py::make_tuple(12, 10));
        read_sizes(df, wcol, hcol, w, h);
        group.assign(w->size, 3);
        group_by_boxes(*w, *h, kit::to_double(xmean), kit::to_double(ymean), kit::to_double(xsigma),
                       kit::to_double(ysigma), group);
    } else if (rule == Rule::Ellipse) {
        ellipse_groups(df, wcol, hcol, xmean, ymean, kit::to_double(xsigma), kit::to_double(ysigma), w, h, group);
    } else {
        kit::print({py::str("No way, this is fucking weired. Please check the ") + text(type_range)});
    }
    // The points as float64, as the rules read them: a missing value (None, NA) is NaN and
    // draws nothing, and numbers stored as text are drawn as numbers, not as categories.
    py::object widths, heights;
    if (w) {
        widths = w->array;
        heights = h->array;
    }

    Counts counts{};
    for (int g : group) ++counts[g];
    py::object prefix;
    if (!whole_set(class_idx)) prefix = class_title(self, class_idx);
    else if (kit::truth(about_image)) prefix = py::str("Image");
    else prefix = target_title(self, wcol);
    plt.attr("title")(prefix + py::str(" (") + py::str(py::int_(counts[0] + counts[1] + counts[2] + counts[3])) +
                      py::str(") (") + shares_text(counts));

    py::object np = kit::global("np");
    plt.attr("xlabel")("Width");
    plt.attr("ylabel")("Height");
    plt.attr("xticks")(np.attr("arange")(0, high_x, step));
    plt.attr("yticks")(np.attr("arange")(0, high_y, step));
    plt.attr("xlim")(py::float_(-0.03) * high_x, py::float_(1.03) * high_x);
    plt.attr("ylim")(py::float_(-0.03) * high_y, py::float_(1.03) * high_y);
    plt.attr("grid")(true);

    auto centre = [&] { plt.attr("plot")(xmean, ymean, "y*", py::arg("markersize") = 15); };
    if (rule == Rule::SameSize) centre();
    if (rule != Rule::Unknown) {
        const char* marker[4] = {"r.", "g.", "b.", "k."};
        std::array<py::array_t<int64_t>, 4> at = positions(group, counts);
        for (int g = 0; g < 4; ++g)
            if (counts[g]) plt.attr("plot")(kit::get_item(widths, at[g]), kit::get_item(heights, at[g]), marker[g]);
    }
    if (rule != Rule::SameSize) centre();
    save_and_clear(path, true);
    return py::none();
}

}  // namespace tallyscope
