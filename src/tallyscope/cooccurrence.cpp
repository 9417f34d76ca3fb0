// Class co-occurrence: the classes of every image, which classes share an image, the heat
// map of that relation, and for classification sets the list of images filed under
// several classes ("duplicated.csv").
#include <cmath>

#include "core/files.h"
#include "tallyscope/tallyscope.h"

namespace tallyscope {
namespace {

// "[2, 5]": the class indices as plain integers.
py::str indices_text(py::handle classes) {
    // PyNumber_Index turns NumPy integers into Python ints, whose list text is bare digits, where
    // a NumPy scalar may print with its type name.
    py::list ints;
    for (py::handle c : classes) ints.append(py::reinterpret_steal<py::object>(PyNumber_Index(c.ptr())));
    if (PyErr_Occurred()) throw py::error_already_set();
    return text(ints);
}

void write_duplicated(py::handle self, py::handle save_name) {
    py::list names, indices;
    for (auto item : py::dict(self.attr("dict_cls_comb_group_by_img_name"))) {
        if (py::len(item.second) < 2) continue;
        names.append(item.first);
        indices.append(indices_text(item.second));
    }
    py::object np = kit::global("np");
    py::dict columns;
    // The object type keeps the entries as Python strings, and keeps the column type the same when
    // the list is empty, which NumPy would otherwise make float.
    columns["img_name"] = np.attr("array")(names, py::arg("dtype") = "object");
    columns["cls_indices"] = np.attr("array")(indices, py::arg("dtype") = "object");
    py::object df = kit::global("pd").attr("DataFrame")(columns), path = beside(save_name, "duplicated.csv");
    // A write that fails or is killed leaves the list that was there, or none: never a partial one.
    kit::write_replacing(csv_file(path), [&](py::handle file) { df.attr("to_csv")(file, py::arg("index") = false); });
}

// dict_cls_comb and dict_cls_with, built whole before either is attached.
void build_relations(py::handle self, long n) {
    // For each class, combs holds the distinct combinations it occurs in, and with holds the
    // classes found in them, itself included. Images (0, 2), (0,) and (0, 2) with n = 3 give
    // combs[0] = [(0, 2), (0,)], with[0] = [0, 2], and empty lists for class 1.
    py::dict combs, with;
    std::vector<py::dict> seen_combs, seen_with;  // ordered sets: first appearance kept
    for (long i = 0; i < n; ++i) {
        seen_combs.emplace_back();
        seen_with.emplace_back();
    }
    // The lookup goes by Python equality, so a NumPy integer 2 finds slot 2. It is also the range
    // check: a class outside 0 to n - 1 raises KeyError here instead of indexing past the vectors.
    py::dict index;  // class object -> its slot
    for (long i = 0; i < n; ++i) index[py::int_(i)] = py::int_(i);
    for (auto item : py::dict(self.attr("dict_cls_comb_group_by_img_name"))) {
        // A tuple, because the combination becomes a dictionary key. Order counts: (0, 2) and (2,
        // 0) are two combinations.
        py::tuple comb(py::reinterpret_borrow<py::object>(item.second));
        for (py::handle c : comb) {
            PyObject* slot = PyDict_GetItemWithError(index.ptr(), c.ptr());
            if (!slot) {
                // An unhashable class has already set its own error, which is kept; only a plain
                // miss becomes KeyError.
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, c.ptr());
                throw py::error_already_set();
            }
            const long s = PyLong_AsLong(slot);
            if (PyDict_SetItem(seen_combs[s].ptr(), comb.ptr(), Py_None) != 0) throw py::error_already_set();
            // The class itself is not skipped, so the diagonal of the heat map is set for every
            // class that occurs.
            for (py::handle other : comb)
                if (PyDict_SetItem(seen_with[s].ptr(), other.ptr(), Py_None) != 0) throw py::error_already_set();
        }
    }
    for (long i = 0; i < n; ++i) {
        combs[py::int_(i)] = py::list(seen_combs[i]);
        with[py::int_(i)] = py::list(seen_with[i]);
    }
    // Attached last, so an error above leaves no dict_cls_comb behind and the next call builds the
    // relations again.
    py::setattr(self, "dict_cls_comb", combs);
    py::setattr(self, "dict_cls_with", with);
}

// Side of the square figure in inches, a quarter of the class count held between 12 and 36: 20
// classes give 12, 80 give 20, and 200 give 36.
long figure_side(long n) {
    const long s = static_cast<long>(kit::round_even(n / 4.0));
    return std::min(std::max(s, 12L), 36L);
}

// The names must line up with the matrix columns left after the same offset is cut off. Every
// index from offset to n - 1 has to be a key of dict_cls2name.
py::list charted_names(py::handle self, long offset, long n) {
    py::list names;
    py::object d = self.attr("dict_cls2name");
    for (long i = offset; i < n; ++i) names.append(kit::get_item(d, py::int_(i)));
    return names;
}

// Theme, colour map and font, in this order; the colour map is returned.
py::object style() {
    // set_theme sets the font family too, so the font call has to follow it or its choice would be
    // overwritten.
    py::object sns = kit::global("sns");
    sns.attr("set_theme")(py::arg("style") = "white");
    py::object cmap = sns.attr("diverging_palette")(230, 120, py::arg("as_cmap") = true);
    kit::global("plt").attr("rc")("font", py::arg("family") = "Malgun Gothic");
    return cmap;
}

// With the centre at 0 and the top at 1, a cell has the same colour in every chart, even when the
// matrix holds only ones or only zeros. The label lists must match the matrix's columns and rows
// in length.
void heatmap(py::handle matrix, py::handle cmap, py::handle xlabels, py::handle ylabels) {
    kit::global("sns").attr("heatmap")(matrix, py::arg("mask") = py::none(), py::arg("cmap") = cmap,
                                       py::arg("vmax") = 1.0, py::arg("center") = 0, py::arg("square") = true,
                                       py::arg("linewidths") = 0.5, py::arg("cbar") = false,
                                       py::arg("xticklabels") = xlabels, py::arg("yticklabels") = ylabels);
}

}  // namespace

// Draws the whole relation as a square map, or one class's row of it, depending on class_idx. The
// relations are built on the first call and kept on the object for the later ones.
py::object compute_quantity_2d(const kit::Args& a) {
    py::handle self = a["self"], df = a["df_selected"], class_idx = a["class_idx"];
    py::object kind = self.attr("type_computer");
    // For "SS" class 0 is left out of the drawn columns, and of the rows in the whole map; it
    // still takes part in the relations.
    const long offset = kit::compare(kind, py::str("SS"), Py_EQ) ? 1 : 0;
    ChartPath path(a["save_name"]);
    const long n = static_cast<long>(py::len(self.attr("dict_cls2name")));

    py::dict lists = class_lists(df);
    // Must come before the two steps below, which read this attribute. Lists already attached are
    // kept, so later calls chart those and not the ones just made from their own df.
    if (!py::hasattr(self, "dict_cls_comb_group_by_img_name")) py::setattr(self, "dict_cls_comb_group_by_img_name", lists);
    if (kit::compare(kind, py::str("C"), Py_EQ)) write_duplicated(self, path.name);
    if (!py::hasattr(self, "dict_cls_comb")) build_relations(self, n);

    py::object np = kit::global("np"), plt = kit::global("plt");
    py::object with = self.attr("dict_cls_with");
    const long side = figure_side(n);
    if (kit::compare(class_idx, py::int_(kWholeSet), Py_EQ)) {
        py::object comb_map = np.attr("zeros")(py::make_tuple(n, n));
        for (long c = 0; c < n; ++c) {
            py::object classes = kit::get_item(with, py::int_(c));
            // Sets several columns of row c at once: with[0] = [0, 2] and n = 3 make row 0 equal
            // to [1, 0, 1]. A class that never occurs keeps a row of zeros.
            if (py::len(classes)) comb_map[py::make_tuple(py::int_(c), py::list(classes))] = 1.0;
        }
        // The same cut on both axes keeps the map square: n = 3 with offset 1 leaves the 2 by 2
        // part for classes 1 and 2.
        py::object from = kit::slice(py::int_(offset), py::none());
        py::object comb_map2 = kit::get_item(comb_map, py::make_tuple(from, from));
        py::object ax = kit::unpack(plt.attr("subplots")(py::arg("figsize") = py::make_tuple(side, side)), 2)[1];
        ax.attr("xaxis").attr("tick_top")();
        ax.attr("yaxis").attr("tick_left")();
        py::object cmap = style();
        py::list names = charted_names(self, offset, n);
        py::list lengths;
        for (py::handle name : names) lengths.append(py::len(name));
        // max raises on an empty list, so at least one class has to remain after the offset.
        const long longest = kit::builtin("max")(lengths).cast<long>();
        // The column labels stand at the top, so the title is raised by 0.04 for each started
        // group of five characters: a longest name of 12 gives ceil(2.4) = 3 and a height of 1.12.
        const double title_y = 1 + std::ceil(longest / 5.0) / 25;
        plt.attr("title")("Correlations", py::arg("fontsize") = 16, py::arg("x") = 0.5, py::arg("y") = title_y);
        heatmap(comb_map2, cmap, names, names);
        save_and_clear(path.with("__possible_target_comb"), true);
    } else {
        py::object comb_map = np.attr("zeros")(py::make_tuple(1, n));
        py::object classes = kit::get_item(with, class_idx);
        if (py::len(classes)) comb_map[py::make_tuple(py::int_(0), py::list(classes))] = 1.0;
        // The full slice on the first axis keeps the matrix two-dimensional, as the heat map
        // needs, with one row.
        py::object comb_map2 = kit::get_item(comb_map, py::make_tuple(kit::slice(py::none(), py::none()),
                                                                      kit::slice(py::int_(offset), py::none())))
                                   .attr("copy")();
        py::object ax = kit::unpack(plt.attr("subplots")(py::arg("figsize") = py::make_tuple(side, side)), 2)[1];
        ax.attr("xaxis").attr("tick_bottom")();
        ax.attr("yaxis").attr("tick_left")();
        py::object cmap = style();
        plt.attr("title")("Correlations", py::arg("fontsize") = 16, py::arg("x") = 0.5, py::arg("y") = 1.3);
        py::list ylabels;
        // The offset does not shift class_idx: it is the original index for the relation, the row
        // label and the file name.
        ylabels.append(kit::get_item(self.attr("dict_cls2name"), class_idx));
        heatmap(comb_map2, cmap, charted_names(self, offset, n), ylabels);
        // Class 7 named "cat" with a .png path is saved as 007_cat__possible_target_comb.png, in
        // the class-wise folder if the path has an image-wise one.
        save_and_clear(path.per_class(self, class_idx, "__possible_target_comb"), true);
    }
    return py::none();
}

}  // namespace tallyscope
