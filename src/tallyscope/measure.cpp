// What the size and aspect-ratio charts share: numeric columns read as doubles, NumPy's
// mean and deviation of them, texts of shares, and the parts of a title that name the
// dataset kind or one class.
#include <cmath>
#include <limits>

#include "tallyscope/tallyscope.h"

namespace tallyscope {

py::object float64_values(py::handle values) {
    // NumPy would drop the imaginary part with no more than a warning.
    if (py::hasattr(values, "dtype")) {
        py::object dtype = values.attr("dtype");
        if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'c')
            kit::raise(PyExc_TypeError, "complex values have no size or ratio");
    }
    if (!py::isinstance<py::array>(values) && py::hasattr(values, "to_numpy")) {
        // Table columns: pandas' own conversion, so that missing values of any column type
        // (None, NA, NaN) become NaN.
        return values.attr("to_numpy")(py::arg("dtype") = "float64",
                                       py::arg("na_value") = std::numeric_limits<double>::quiet_NaN());
    }
    return kit::numpy().attr("asarray")(values, py::arg("dtype") = "float64");
}

Doubles::Doubles(py::handle values) {
    py::object converted = float64_values(values);
    array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(converted);
    if (!array) throw py::error_already_set();
    if (array.ndim() != 1)
        kit::raise(PyExc_ValueError, "expected one column of values, got an array of " + std::to_string(array.ndim()) +
                                         " dimensions");
    data = array.data();
    size = static_cast<size_t>(array.shape(0));
}

Doubles column(py::handle df, py::handle name) { return Doubles(kit::get_item(df, name)); }

DoubleBuffer::DoubleBuffer(size_t capacity) : array(static_cast<py::ssize_t>(capacity)), data(array.mutable_data()) {}

py::object DoubleBuffer::values() const {
    return kit::get_item(array, kit::slice(py::int_(0), py::int_(size)));
}

Spread spread_of(py::handle array) {
    return {kit::to_double(array.attr("mean")()), kit::to_double(array.attr("std")())};
}

py::str fixed(double value, const char* pattern) { return kit::builtin("format")(py::float_(value), py::str(pattern)); }

py::str percent(double share) { return fixed(share * 100, ".2f"); }

double rounded(double value, int digits) {
    // round() of a NumPy float64 rounds as NumPy does, which the shares follow.
    return kit::to_double(kit::builtin("round")(kit::numpy().attr("float64")(value), digits));
}

bool contains(py::handle text, const char* part) {
    const int found = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool whole_set(py::handle class_idx) { return kit::compare(class_idx, py::int_(kWholeSet), Py_EQ); }

py::object class_title(py::handle self, py::handle class_idx) {
    return kit::get_item(self.attr("dict_cls2name"), class_idx).attr("capitalize")();
}

DatasetKind dataset_kind(py::handle self) {
    py::object kind = self.attr("type_computer");
    if (kit::compare(kind, py::str("OD"), Py_EQ)) return DatasetKind::Detection;
    if (kit::compare(kind, py::str("SS"), Py_EQ)) return DatasetKind::Segmentation;
    if (kit::compare(kind, py::str("C"), Py_EQ)) return DatasetKind::Classification;
    kit::raise(PyExc_ValueError, "type_computer must be 'C', 'OD' or 'SS', not " + std::string(py::repr(kind)));
}

py::str target_title(py::handle self, py::handle column) {
    switch (dataset_kind(self)) {
        case DatasetKind::Detection: return py::str("Bbox");
        case DatasetKind::Segmentation: return py::str(contains(column, "mar") ? "MAR" : "MBR");
        // A classification table holds no target sizes: its only sizes are the images'.
        case DatasetKind::Classification: break;
    }
    return py::str("Image");
}

}  // namespace tallyscope
