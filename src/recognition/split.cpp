// The recognition label file and the data split: the image path and class number of every
// row, split into a training part of seven eighths and a validation part of one eighth,
// stratified by class when the splitter can, by a seeded shuffle otherwise.
#include <pybind11/numpy.h>

#include <cstring>
#include <limits>

#include "recognition/recognition.h"

namespace recognition {

namespace {

constexpr int kFolds = 8;
constexpr int kSeed = 6974;
constexpr double kTrainShare = 0.875;

std::u32string ucs4(py::handle text) {
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw py::error_already_set();
    std::u32string out(static_cast<size_t>(length), U'\0');
    if (length && !PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4*>(&out[0]), length, 0))
        throw py::error_already_set();
    return out;
}

// The text form of a value, as str() gives it.
std::u32string text_of(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return ucs4(value);
    return ucs4(py::str(value));
}

// The paths as one NumPy text array, as np.stack of the list of texts makes it.
py::object text_array(const std::vector<std::u32string>& texts) {
    if (texts.empty()) return kit::numpy().attr("stack")(py::list());  // NumPy's own error
    size_t width = 1;
    for (const auto& t : texts) width = std::max(width, t.size());
    py::dtype dtype("<U" + std::to_string(width));
    py::array out(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(texts.size())}, std::vector<py::ssize_t>{});
    auto* dst = static_cast<char32_t*>(out.mutable_data());
    {
        py::gil_scoped_release unlocked;
        std::memset(dst, 0, texts.size() * width * sizeof(char32_t));
        for (size_t i = 0; i < texts.size(); ++i)
            std::memcpy(dst + i * width, texts[i].data(), texts[i].size() * sizeof(char32_t));
    }
    return std::move(out);
}

// Class numbers outside 0 ... num_classes - 1 would train as the wrong (mirrored) class.
void check_classes(py::handle cfg, py::handle labels, py::handle names, py::handle path_label) {
    PyObject* raw = PyObject_GetAttrString(cfg.ptr(), "num_classes");
    if (!raw) {
        // A file without the key fails where the run first needs it.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::object num_classes = py::reinterpret_steal<py::object>(raw);
    if (!PyLong_CheckExact(num_classes.ptr())) return;  // not a count: the classifier step refuses it
    int overflow = 0;
    long long k = PyLong_AsLongLongAndOverflow(num_classes.ptr(), &overflow);
    if (overflow) k = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    auto values = py::array_t<int32_t, py::array::c_style | py::array::forcecast>::ensure(labels);
    if (!values) throw py::error_already_set();
    const int32_t* v = values.data();
    const py::ssize_t n = values.size();
    py::ssize_t bad = -1;
    {
        py::gil_scoped_release unlocked;
        for (py::ssize_t i = 0; i < n; ++i)
            if (v[i] < 0 || v[i] >= k) {
                bad = i;
                break;
            }
    }
    if (bad < 0) return;
    py::object name = kit::get_item(names, py::int_(bad));
    py::object last = py::reinterpret_steal<py::object>(PyNumber_Subtract(num_classes.ptr(), py::int_(1).ptr()));
    if (!last) throw py::error_already_set();
    kit::raise(PyExc_ValueError, kit::str(path_label) + ": row " + std::to_string(bad + 1) + " (" + kit::str(name) +
                                     ") has the class number " + std::to_string(v[bad]) + ", outside 0 to " +
                                     kit::str(last) + " for num_classes " + kit::str(num_classes));
}

// The first of eight stratified folds: (training indices, validation indices).
std::pair<py::object, py::object> stratified(py::handle labels) {
    py::object splitter = kit::import_from("sklearn.model_selection", "StratifiedKFold")(
        py::arg("n_splits") = kFolds, py::arg("shuffle") = true, py::arg("random_state") = kSeed);
    py::object folds = py::iter(splitter.attr("split")(labels, labels));
    PyObject* first = PyIter_Next(folds.ptr());
    if (!first) {
        if (PyErr_Occurred()) throw py::error_already_set();
        kit::raise(PyExc_StopIteration, "");
    }
    std::vector<py::object> pair = kit::unpack(py::reinterpret_steal<py::object>(first), 2);
    return {pair[0], pair[1]};
}

// A seeded shuffle of the row numbers, cut at seven eighths. Reseeds NumPy's global
// generator, so both calls of a run draw the same permutation.
std::pair<py::object, py::object> shuffled(const py::module_& np, size_t n) {
    py::object idx = np.attr("arange")(n);
    np.attr("random").attr("seed")(kSeed);
    np.attr("random").attr("shuffle")(idx);
    py::object slen = kit::round_half_even(static_cast<double>(n) * kTrainShare);
    return {kit::get_item(idx, kit::slice(py::none(), slen)), kit::get_item(idx, kit::slice(slen, py::none()))};
}

py::object get_path_data(const kit::Args& a) {
    Run run = run_of(a);
    py::handle cfg = a["cfg"];
    py::module_ np = py::reinterpret_borrow<py::module_>(bound(run, "np"));

    py::object path_label = cfg.attr("path_label");
    int named_csv = PySequence_Contains(path_label.ptr(), py::str(".csv").ptr());
    if (named_csv < 0) throw py::error_already_set();
    if (!named_csv) {
        kit::print({py::str("if label_type is csv, the file extension of path_label should be csv.")});
        kit::print({py::str("you should grow up.")});
        kit::exit(py::int_(1));
    }

    std::string path_data = kit::str(cfg.attr("path_data"));
    py::object table = bound(run, "pd").attr("read_csv")(path_data + "/" + kit::str(path_label));
    py::object values = table.attr("values");

    std::u32string prefix = ucs4(py::str(path_data + "/" + kit::str(cfg.attr("path_image")) + "/"));
    py::object names = kit::get_item(values, py::make_tuple(kit::slice(py::none(), py::none()), 0));
    std::vector<std::u32string> paths;
    paths.reserve(py::len(names));
    for (py::handle name : names) paths.push_back(prefix + text_of(name));

    py::object column = kit::get_item(values, py::make_tuple(kit::slice(py::none(), py::none()), cfg.attr("label_col")));
    py::object labels = column.attr("astype")("int32");
    check_classes(cfg, labels, names, path_label);

    std::pair<py::object, py::object> parts;
    try {
        parts = stratified(labels);
    } catch (py::error_already_set& e) {
        // Only errors: an interrupt or an exit still ends the run.
        if (!e.matches(PyExc_Exception)) throw;
        parts = shuffled(np, paths.size());
    } catch (py::builtin_exception&) {
        parts = shuffled(np, paths.size());
    }

    py::object path_images = text_array(paths);
    py::object each_labels = np.attr("stack")(labels);
    bool train = kit::compare(a["phase"], py::str("train"), Py_EQ);
    py::object index = np.attr("int32")(train ? parts.first : parts.second);
    return py::make_tuple(kit::get_item(path_images, index), kit::get_item(each_labels, index));
}

}  // namespace

py::object make_get_path_data(const Run& run) {
    static kit::Lasting train_phase;
    return local_function("get_path_data", {kit::arg("cfg"), kit::arg("phase", py::reinterpret_borrow<py::object>(
                                                                                   train_phase.get([] { return py::str("train"); })))},
                          kit::hold(run), get_path_data);
}

}  // namespace recognition
