// splitter: one fold of a shuffled, stratified k-fold split.
#include "utilities.h"

namespace utilities {

namespace {
py::object splitter(const kit::Args& a) {
    const py::object& labels = a["labels"];
    const py::object& fold = a["fold"];
    py::dict kw;
    kw["n_splits"] = a["splits"];
    kw["shuffle"] = py::bool_(true);
    kw["random_state"] = a["seed"];
    py::object folds = kit::global("skf")(**kw).attr("split")(labels, labels);

    py::object train_index, val_index;
    bool walked = false;
    long long number = 0;
    // Stop at the wanted fold so that later folds are never computed; when no number
    // equals `fold` the last fold stands.
    for (py::handle item : folds) {
        std::vector<py::object> pair = kit::unpack(item, 2);
        train_index = pair[0];
        val_index = pair[1];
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
