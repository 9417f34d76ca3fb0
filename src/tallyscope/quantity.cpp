// Quantity charts: the class histogram, and the number of targets per image (sorted, and as
// a distribution with its 90/95/99 % marks), for the whole selection or for one class.
#include <algorithm>
#include <cmath>

#include "tallyscope/tallyscope.h"

namespace tallyscope {
namespace {

const char* const kGreen = "#2f7408";

// What differs between the data-set kinds: the noun for titles and axes, and the offset, where 1
// leaves the first class out of the histogram bars.
struct Kind {
    py::str type_target;
    long offset = 0;
    bool od = false, ss = false;
};

Kind kind_of(py::handle self, py::handle list_class) {
    py::object kind = self.attr("type_computer");
    Kind k;
    if (kit::compare(kind, py::str("C"), Py_EQ)) {
        k.type_target = py::str("Class");
    } else if (kit::compare(kind, py::str("OD"), Py_EQ)) {
        k.type_target = py::str("Bbox");
        k.od = true;
        k.offset = kit::compare(kit::get_item(list_class, py::int_(0)), py::int_(0), Py_EQ) ? 0 : 1;
    } else if (kit::compare(kind, py::str("SS"), Py_EQ)) {
        k.type_target = py::str("Blob");
        k.ss = true;
        k.offset = 1;
    } else {
        kit::raise(PyExc_ValueError, "type_computer must be 'C', 'OD' or 'SS', not " + std::string(py::repr(kind)));
    }
    return k;
}

// The sorted counts and what the charts read from them.
struct Counts {
    py::object x;        // NumPy array, ascending
    py::object max_cnt;  // max(x)
    bool same = false;   // a single distinct count: no marks
    // First count above the 90, 95 and 99 % level, or -99 where there is none; left null when same
    // is true.
    py::object marks[3];
};

// x must be ascending and not empty. The marks come from a normal curve with the mean and
// deviation of x, not from counted shares: for 1, 1, 1, 1, 6 both are 2, so 6 has z = 2 and a cdf
// of about 0.977, which makes 6 the 90 and 95 % mark and leaves no 99 % mark.
Counts counts_of(py::object x) {
    Counts c;
    py::object np = kit::global("np");
    c.x = x;
    c.max_cnt = kit::builtin("max")(x);
    c.same = py::len(np.attr("unique")(x)) == 1;
    // Equal counts have a deviation of 0, by which the next step would divide.
    if (c.same) return c;
    py::object z = kit::divide(x - x.attr("mean")(), x.attr("std")());
    py::object cdf = kit::global("norm").attr("cdf")(z);
    const double levels[3] = {0.9, 0.95, 0.99};
    for (int i = 0; i < 3; ++i) {
        // np.where returns a tuple with one index array per dimension, hence item 0. The cdf
        // ascends with x, so the first index found belongs to the smallest count above the level.
        py::object where = kit::get_item(np.attr("where")(py::reinterpret_steal<py::object>(
                                             PyObject_RichCompare(cdf.ptr(), py::float_(levels[i]).ptr(), Py_GT))),
                                         py::int_(0));
        c.marks[i] = py::len(where) ? kit::get_item(x, kit::get_item(where, py::int_(0))) : py::object(py::int_(-99));
    }
    return c;
}

py::object sorted_array(std::vector<long long> values) {
    std::sort(values.begin(), values.end());
    py::array_t<int64_t> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return std::move(out);
}

void set_font() { kit::global("plt").attr("rc")("font", py::arg("family") = "Malgun Gothic"); }

// "max: <count>\n" over a point.
void max_text(py::handle self, py::handle x, py::handle y) {
    // y serves as both the height and the number shown. With bottom alignment the trailing newline
    // adds an empty line that lifts the text clear of the point.
    kit::global("plt").attr("text")(x, y, py::str("max: ") + comma(self, y) + py::str("\n"), py::arg("fontsize") = 14,
                                    py::arg("color") = "red", py::arg("horizontalalignment") = "center",
                                    py::arg("verticalalignment") = "bottom");
}

void class_histogram(py::handle self, const ChartPath& path, const Kind& k, py::handle list_class, py::handle cls_hist,
                     long n, py::handle num_of_image, py::handle num_of_target) {
    py::object plt = kit::global("plt"), np = kit::global("np");
    // The figure grows with the class count inside fixed limits, 16 to 36 inches wide and 12 to 28
    // high. With n = 80, c is 20 and the size 20 by 14; with n = 10, c is 3 and both sides stop at
    // their lower limits, 16 by 12.
    const long c = static_cast<long>(std::ceil(n / 4.0));
    const long width = std::min(std::max(c, 16L), 36L);
    const long height = std::min(std::max(10 + static_cast<long>(std::ceil((c - 12) / 2.0)), 12L), 28L);
    plt.attr("figure")(py::arg("figsize") = py::make_tuple(width, height));
    plt.attr("title")(py::str("Histogram of Target Class - (") + num_of_image + py::str(" image / ") + num_of_target +
                          py::str(" ") + k.type_target + py::str(")"),
                      py::arg("fontsize") = 16, py::arg("y") = 1.03);
    py::list hist;
    for (py::handle cls : list_class)
        hist.append(kit::get_item(cls_hist, k.od ? py::object(cls + py::int_(k.offset)) : py::reinterpret_borrow<py::object>(cls)));
    py::object from = kit::slice(py::int_(k.offset), py::none());
    plt.attr("bar")(kit::get_item(list_class, from), kit::get_item(hist, from), py::arg("align") = "center",
                    py::arg("color") = kGreen);
    py::object top = kit::builtin("max")(hist);
    py::object at = np.attr("argmax")(hist);
    if (k.od) at = at + py::int_(k.offset);
    max_text(self, at, top);
    plt.attr("xlabel")("Target Class", py::arg("fontsize") = 12);
    plt.attr("ylabel")("Count", py::arg("fontsize") = 12);
    // Blank, named, blank, n of each, to match the 3n ticks from -n to 2n - 1: for n = 3 the names
    // fall on ticks 0, 1 and 2 of -3 to 5. Matplotlib rejects a label list of another length, and
    // a class index without a name stops the chart.
    py::list labels;
    for (long i = 0; i < n; ++i) labels.append("");
    py::object names = self.attr("dict_cls2name");
    for (long i = 0; i < n; ++i)
        labels.append(py::str("[") + kit::builtin("format")(py::int_(i), py::str("d")) + py::str("] ") +
                      text(kit::get_item(names, py::int_(i))));
    for (long i = 0; i < n; ++i) labels.append("");
    plt.attr("xticks")(np.attr("arange")(-n, 2 * n), py::arg("labels") = labels, py::arg("rotation") = 90);
    // The limits come after xticks, which can widen the view to take in its ticks. For n = 10 they
    // run from -0.8 to 9.72, or from 0.2 for SS, where offset is 1.
    const double left = k.ss ? k.offset - n * 0.08 : -n * 0.08;
    plt.attr("xlim")(left, (n - 1) * 1.08);
    plt.attr("ylim")(0, top * py::float_(1.08));
    plt.attr("grid")(true);
    save_and_clear(path.with("_histogram_of_target_classes"), true);
}

void sorted_chart(py::handle self, py::handle file, const Kind& k, const Counts& c, py::handle title, double title_y) {
    py::object plt = kit::global("plt");
    plt.attr("figure")(py::arg("figsize") = py::make_tuple(12, 10));
    plt.attr("title")(title, py::arg("fontsize") = 16, py::arg("y") = title_y);
    const long n = static_cast<long>(py::len(c.x));
    // x ascends, so its last element is the largest count.
    max_text(self, py::int_(n - 1 + k.offset), kit::get_item(c.x, py::int_(-1)));
    plt.attr("plot")(c.x, ".", py::arg("color") = kGreen);
    plt.attr("xlabel")("Index", py::arg("fontsize") = 12);
    plt.attr("ylabel")(k.type_target + py::str(" Count"), py::arg("fontsize") = 12);
    plt.attr("ylim")(0, c.max_cnt * py::float_(1.08));
    plt.attr("grid")(true);
    save_and_clear(file, true);
}

void distribution_chart(py::handle self, py::handle file, const Kind& k, const Counts& c, py::handle title,
                        py::object title_y) {
    py::object plt = kit::global("plt"), np = kit::global("np");
    py::object stride = self.attr("get_best_stride")(c.max_cnt);
    // The ticks mirror around 0: with a largest count of 10 and a stride of 5, t is 0, 5, 10, 15,
    // tail is 15, 10, 5, and ticks run from -15 to 15 with 0 once.
    py::object t = np.attr("arange")(0, c.max_cnt * py::int_(2), stride);
    py::object tail = kit::get_item(kit::get_item(t, kit::slice(py::int_(1), py::none())),
                                    py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, py::int_(-1).ptr())));
    py::object ticks = np.attr("concatenate")(py::make_tuple(-tail, t));
    const size_t count = py::len(ticks);
    py::list labels;
    // The number of ticks is odd, so halving it rounds down to the length of the negative part,
    // which gets blank labels: 3 of 7 when t has four values.
    for (size_t i = 0; i < count / 2; ++i) labels.append("");
    for (size_t i = count / 2; i < count; ++i) labels.append(text(kit::builtin("int")(kit::get_item(ticks, py::int_(i)))));
    // At most 36 bins: a largest count of 12 gives 12, one of 500 gives 36.
    py::object bins = kit::compare(c.max_cnt, py::int_(36), Py_LT) ? c.max_cnt : py::object(py::int_(36));
    // displot opens a figure of its own, so no plt.figure call comes before it, and the plt calls
    // below act on that figure. Height 10 with aspect 1.2 gives the same 12 by 10 inches as the
    // sorted chart.
    kit::global("sns").attr("displot")(c.x, py::arg("stat") = "probability", py::arg("kde") = true,
                                       py::arg("bins") = bins, py::arg("color") = kGreen, py::arg("height") = 10,
                                       py::arg("aspect") = 1.2);
    // With a single distinct count the marks are null and must not reach the comparison. Blue,
    // green and red stand for 90, 95 and 99 %; where marks coincide, the later line covers the
    // earlier.
    if (!c.same) {
        const char* colours[3] = {"b", "g", "r"};
        for (int i = 0; i < 3; ++i)
            if (!kit::compare(c.marks[i], py::int_(-99), Py_EQ))
                plt.attr("axvline")(c.marks[i], py::arg("color") = colours[i], py::arg("ls") = "--");
    }
    if (title_y.is_none()) plt.attr("title")(title, py::arg("fontsize") = 16);
    else plt.attr("title")(title, py::arg("fontsize") = 16, py::arg("y") = title_y);
    plt.attr("xticks")(ticks + py::float_(0.5), py::arg("labels") = labels);
    plt.attr("xlabel")(k.type_target + py::str(" Count"), py::arg("fontsize") = 12);
    plt.attr("ylabel")("Probability", py::arg("fontsize") = 12);
    // Must follow xticks, which can widen the view to ticks nearly twice as far out as the largest
    // count. For a largest count of 10 the view is -0.5 to 10.5.
    plt.attr("xlim")(-c.max_cnt * py::float_(0.05), c.max_cnt * py::float_(1.05));
    plt.attr("grid")(true);
    save_and_clear(file, true);
}

// Every class index 0 .. n-1 mapped to its own empty list.
py::dict empty_lists(long n) {
    py::dict d;
    for (long i = 0; i < n; ++i) d[py::int_(i)] = py::list();
    return d;
}

// Never adds a key: a class without a list raises KeyError. A null result means either a missing
// key or a failed lookup, and only the second leaves an exception set.
void append_to(py::dict& lists, py::handle cls, py::handle value) {
    PyObject* list = PyDict_GetItemWithError(lists.ptr(), cls.ptr());
    if (!list) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetObject(PyExc_KeyError, cls.ptr());
        throw py::error_already_set();
    }
    append(list, value);
}

void whole_selection(py::handle self, py::handle df, const ChartPath& path, const Kind& k, py::handle list_class,
                     long n) {
    Tally t = tally(df);
    py::object np = kit::global("np");
    py::object cls_hist = np.attr("zeros")(n, py::arg("dtype") = np.attr("int32"));
    long long rows = 0;
    for (const auto& [cls, count] : t.class_rows) {
        cls_hist[cls] = py::int_(count);
        rows += count;
    }
    // Built whole, then attached: a failing class leaves the earlier lists in place.
    py::dict possible = empty_lists(n);
    std::vector<long long> per_image;
    per_image.reserve(static_cast<size_t>(t.images));
    // An image with 2 targets of class 0 and 3 of class 1 puts 5 into per_image, 2 into the list
    // of class 0 and 3 into that of class 1. Classes it lacks get no entry, not a zero.
    for (const Tally::Image& img : t.by_name) {
        long long total = 0;
        for (const auto& [cls, count] : img.classes) {
            total += count;
            append_to(possible, cls, py::int_(count));
        }
        per_image.push_back(total);
    }
    // Image names that the grouping leaves out (a missing name) have no targets.
    while (static_cast<long long>(per_image.size()) < t.images) per_image.push_back(0);
    // one_class takes these lists as they stand, whatever table it is given, until a whole-set
    // call replaces them.
    py::setattr(self, "dict_possible_cls_cnt_on_one_img", possible);

    py::str num_of_image = comma(self, py::int_(t.images)), num_of_target = comma(self, py::int_(rows));
    set_font();
    class_histogram(self, path, k, list_class, cls_hist, n, num_of_image, num_of_target);
    Counts c = counts_of(sorted_array(std::move(per_image)));
    sorted_chart(self, path.with("_target_count_on_image_sorted"), k, c, py::str("Sorted Count"), 1.03);
    distribution_chart(self, path.with("_target_count_on_image"), k, c,
                       py::str("Distribution of Number of Targets per Image - (") + num_of_image + py::str(" image / ") +
                           num_of_target + py::str(" ") + k.type_target + py::str(")"),
                       py::none());
}

void one_class(py::handle self, py::handle df, const ChartPath& path, const Kind& k, py::handle class_idx, long n) {
    if (!py::hasattr(self, "dict_possible_cls_cnt_on_one_img")) {
        Tally t = tally(df);  // computed even when the application's grouping is used
        py::dict possible = empty_lists(n);
        if (py::hasattr(self, "dict_cls_cnt_group_by_img_name")) {
            py::object given = self.attr("dict_cls_cnt_group_by_img_name");
            // Each item is a key and a count, and the second part of the key is the class: (("a",
            // 2), 4) adds 4 to the list of class 2.
            for (py::handle item : given.attr("items")()) {
                std::vector<py::object> pair = kit::unpack(item, 2);
                append_to(possible, kit::unpack(pair[0], 2)[1], pair[1]);
            }
        } else {
            for (const Tally::Image& img : t.by_name)
                for (const auto& [cls, count] : img.classes) append_to(possible, cls, py::int_(count));
        }
        // Attached only when complete, so a failure above leaves the attribute unset and the next
        // call starts over.
        py::setattr(self, "dict_possible_cls_cnt_on_one_img", possible);
    }
    py::object list = kit::get_item(self.attr("dict_possible_cls_cnt_on_one_img"), class_idx);
    py::object x = kit::global("np").attr("array")(kit::builtin("sorted")(list));
    // No image holds this class: no chart is drawn, though the lists stay attached for later
    // calls.
    if (py::len(x) == 0) return;
    Counts c = counts_of(x);
    py::object targets = kit::builtin("sum")(x);
    py::object rows = py::int_(py::len(df));
    py::str num_of_target_cls = comma(self, targets), num_of_target = comma(self, rows);
    // Share of this class in all rows of the table: 30 targets among 120 rows give 25.00.
    py::object share = kit::builtin("format")(kit::divide(targets, rows) * py::int_(100), py::str(".2f"));
    py::str name = text(kit::get_item(self.attr("dict_cls2name"), class_idx));
    py::object tail = py::str(" (") + num_of_target_cls + py::str("/") + num_of_target + py::str("  -  ") + share +
                      py::str("%)");
    set_font();
    sorted_chart(self, path.per_class(self, class_idx, "_target_count_on_image_per_class_sorted"), k, c,
                 py::str("Sorted Count - ") + name + tail, 1.05);
    distribution_chart(self, path.per_class(self, class_idx, "_target_count_on_image_per_class"), k, c,
                       py::str("Distribution of Number of Targets Appearning in One Image per Class - ") + name + tail,
                       py::float_(1.05));
}

}  // namespace

py::object compute_quantity_1d(const kit::Args& a) {
    py::handle self = a["self"], df = a["df_selected"], class_idx = a["class_idx"];
    ChartPath path(a["save_name"]);
    py::object names = self.attr("dict_cls2name");
    py::object list_class = kit::global("natsorted")(py::list(names.attr("keys")()));
    Kind k = kind_of(self, list_class);
    // n is a count but also bounds the class indices, so the keys of dict_cls2name are expected to
    // run from 0 to n - 1.
    const long n = static_cast<long>(py::len(names));
    if (kit::compare(class_idx, py::int_(kWholeSet), Py_EQ)) whole_selection(self, df, path, k, list_class, n);
    else one_class(self, df, path, k, class_idx, n);
    return py::none();
}

}  // namespace tallyscope
