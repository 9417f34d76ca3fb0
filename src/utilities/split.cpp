// splitter: one fold of a shuffled, stratified k-fold split.
#include "utilities.h"

namespace utilities {

namespace {
// `a, b = item`, with Python's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    py::iterator it = py::iter(item);
    py::object first, second;
    size_t got = 0;
    for (; it != py::iterator::sentinel(); ++it) {
        if (got == 2) kit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        (got == 0 ? first : second) = py::reinterpret_borrow<py::object>(*it);
        ++got;
    }
    if (got < 2)
        kit::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    return {first, second};
}

py::object splitter(const kit::Args& a) {
    const py::object& labels = a[0];
    const py::object& fold = a[2];
    py::dict kw;
    kw["n_splits"] = a[1];
    kw["shuffle"] = py::bool_(true);
    kw["random_state"] = a[3];
    py::object folds = kit::global("skf")(**kw).attr("split")(labels, labels);

    py::object train_index, val_index;
    bool walked = false;
    long long number = 0;
    // Stop at the wanted fold so that later folds are never computed; when no number
    // equals `fold` the last fold stands.
    for (py::handle item : folds) {
        std::tie(train_index, val_index) = unpack_pair(item);
        walked = true;
        py::int_ n(number++);
        int same = PyObject_RichCompareBool(n.ptr(), fold.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) break;
    }
    if (!walked)
        kit::raise(PyExc_UnboundLocalError,
                   "cannot access local variable 'train_index' where it is not associated with a value");
    return py::make_tuple(train_index, val_index);
}
}  // namespace

void define_splitter() {
    kit::def("splitter", {kit::arg("labels"), kit::arg("splits"), kit::arg("fold", py::int_(0)),
                          kit::arg("seed", py::int_(2580))},
             splitter);
}

}  // namespace utilities
