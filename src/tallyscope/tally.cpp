// Rows of a label-table selection counted per class and per image. Texts for image names
// and integers for class indices are counted here in C++; any other column goes through
// pandas' own grouping.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "tallyscope/tallyscope.h"

namespace tallyscope {
namespace {

struct Plain {
    py::array names;                  // object array of str, kept alive for the views
    std::vector<std::string_view> utf8;  // one per row
    std::vector<int64_t> cls;
};

bool numpy_kind(py::handle series, char kind) {
    py::object dtype = series.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype)) return false;  // categorical, string and other extension types
    return py::reinterpret_borrow<py::dtype>(dtype).kind() == kind;
}

// The two columns as C++ data, or nothing when they are not texts and integers.
std::optional<Plain> plain_columns(py::handle df) {
    py::object names = kit::get_item(df, py::str("img_name"));
    py::object classes = kit::get_item(df, py::str("class_idx"));
    if (!py::hasattr(names, "to_numpy") || !py::hasattr(classes, "to_numpy")) return std::nullopt;
    if (!numpy_kind(names, 'O') || !(numpy_kind(classes, 'i') || numpy_kind(classes, 'u'))) return std::nullopt;
    py::object name_values = names.attr("to_numpy")();
    py::object class_values = classes.attr("to_numpy")();
    if (!py::isinstance<py::array>(name_values) || !py::isinstance<py::array>(class_values)) return std::nullopt;
    py::array n = py::reinterpret_borrow<py::array>(name_values);
    py::array c = py::reinterpret_borrow<py::array>(class_values);
    if (n.ndim() != 1 || c.ndim() != 1 || n.shape(0) != c.shape(0) || n.dtype().kind() != 'O') return std::nullopt;
    if (c.dtype().kind() == 'u' && c.itemsize() >= 8) return std::nullopt;  // may not fit int64
    auto c64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(c);
    if (!c64) throw py::error_already_set();
    Plain p;
    const py::ssize_t rows = n.shape(0);
    p.utf8.reserve(rows);
    // An object array's items are PyObject pointers; a contiguous copy keeps them alive.
    p.names = py::reinterpret_borrow<py::array>(kit::numpy().attr("ascontiguousarray")(n));
    PyObject* const* items = static_cast<PyObject* const*>(p.names.data());
    for (py::ssize_t i = 0; i < rows; ++i) {
        if (!PyUnicode_CheckExact(items[i])) return std::nullopt;
        Py_ssize_t size = 0;
        const char* s = PyUnicode_AsUTF8AndSize(items[i], &size);
        if (!s) {
            PyErr_Clear();  // a lone surrogate: pandas compares such texts itself
            return std::nullopt;
        }
        p.utf8.emplace_back(s, static_cast<size_t>(size));
    }
    const int64_t* cd = c64.data();
    p.cls.assign(cd, cd + rows);
    return p;
}

struct Counted {
    std::vector<int32_t> first_row;  // per image id: its first row
    std::vector<int32_t> by_name;    // image ids in ascending name order
    std::vector<size_t> start;       // per image id: its run in cls/rows
    std::vector<int64_t> cls, rows;
    std::map<int64_t, long long> class_rows;
};

Counted count(const std::vector<std::string_view>& names, const std::vector<int64_t>& cls) {
    Counted out;
    const size_t n = names.size();
    std::unordered_map<std::string_view, int32_t> ids;
    ids.reserve(n / 4 + 16);
    std::vector<int32_t> id(n);
    for (size_t i = 0; i < n; ++i) {
        auto [it, fresh] = ids.emplace(names[i], static_cast<int32_t>(out.first_row.size()));
        if (fresh) out.first_row.push_back(static_cast<int32_t>(i));
        id[i] = it->second;
    }
    const size_t images = out.first_row.size();
    // Rows bucketed by image (a counting sort), then each image's classes sorted and counted.
    std::vector<size_t> bucket(images + 1, 0);
    for (size_t i = 0; i < n; ++i) ++bucket[id[i] + 1];
    for (size_t k = 0; k < images; ++k) bucket[k + 1] += bucket[k];
    std::vector<int64_t> sorted(n);
    std::vector<size_t> fill(bucket.begin(), bucket.end() - 1);
    for (size_t i = 0; i < n; ++i) sorted[fill[id[i]]++] = cls[i];
    out.start.reserve(images + 1);
    for (size_t k = 0; k < images; ++k) {
        out.start.push_back(out.cls.size());
        auto b = sorted.begin() + bucket[k], e = sorted.begin() + bucket[k + 1];
        std::sort(b, e);
        for (auto it = b; it != e;) {
            auto run = std::upper_bound(it, e, *it);
            out.cls.push_back(*it);
            out.rows.push_back(run - it);
            out.class_rows[*it] += run - it;
            it = run;
        }
    }
    out.start.push_back(out.cls.size());
    out.by_name.resize(images);
    for (size_t k = 0; k < images; ++k) out.by_name[k] = static_cast<int32_t>(k);
    std::sort(out.by_name.begin(), out.by_name.end(),
              [&](int32_t a, int32_t b) { return names[out.first_row[a]] < names[out.first_row[b]]; });
    return out;
}

// pandas' grouping: value_counts of the classes, the distinct image names, and value_counts
// of the classes of each image group (images in ascending name order).
Tally tally_with_pandas(py::handle df) {
    Tally t;
    py::object classes = kit::get_item(df, py::str("class_idx"));
    for (auto item : py::dict(classes.attr("value_counts")()))
        t.class_rows.emplace_back(py::reinterpret_borrow<py::object>(item.first), item.second.cast<long long>());
    t.images = py::len(kit::get_item(df, py::str("img_name")).attr("unique")());
    py::object grouped = kit::get_item(df.attr("groupby")(py::str("img_name")), py::str("class_idx")).attr("value_counts")();
    py::object previous;
    for (auto item : py::dict(grouped)) {
        std::vector<py::object> key = kit::unpack(item.first, 2);
        if (!previous || !kit::compare(previous, key[0], Py_EQ)) {
            t.by_name.push_back({key[0], {}});
            previous = key[0];
        }
        t.by_name.back().classes.emplace_back(key[1], item.second.cast<long long>());
    }
    return t;
}

// The C++ count, when the columns are texts and integers.
std::optional<Tally> tally_plain(py::handle df) {
    std::optional<Plain> plain = plain_columns(df);
    if (!plain) return std::nullopt;
    Counted c;
    {
        py::gil_scoped_release release;
        c = count(plain->utf8, plain->cls);
    }
    Tally t;
    for (const auto& [cls, rows] : c.class_rows) t.class_rows.emplace_back(py::int_(cls), rows);
    t.images = static_cast<long long>(c.first_row.size());
    PyObject* const* items = static_cast<PyObject* const*>(plain->names.data());
    t.by_name.reserve(c.by_name.size());
    for (int32_t k : c.by_name) {
        Tally::Image img{py::reinterpret_borrow<py::object>(items[c.first_row[k]]), {}};
        img.classes.reserve(c.start[k + 1] - c.start[k]);
        for (size_t j = c.start[k]; j < c.start[k + 1]; ++j) img.classes.emplace_back(py::int_(c.cls[j]), c.rows[j]);
        t.by_name.push_back(std::move(img));
    }
    return t;
}

}  // namespace

Tally tally(py::handle df_selected) {
    std::optional<Tally> t = tally_plain(df_selected);
    return t ? std::move(*t) : tally_with_pandas(df_selected);
}

py::dict class_lists(py::handle df_selected) {
    py::dict out;
    std::optional<Tally> t = tally_plain(df_selected);
    if (!t) {
        // The distinct classes of each image group, naturally sorted, through pandas.
        py::object groups = kit::get_item(df_selected.attr("groupby")(py::str("img_name")), py::str("class_idx"));
        return py::dict(groups.attr("unique")().attr("apply")(kit::global("natsorted")).attr("to_dict")());
    }
    // Integers counted in C++ come in ascending order, their natural order.
    for (const Tally::Image& img : t->by_name) {
        py::list classes;
        for (const auto& entry : img.classes) classes.append(entry.first);
        out[img.name] = classes;
    }
    return out;
}

}  // namespace tallyscope
