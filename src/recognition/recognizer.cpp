// load_recognizer and the recognizer class it makes anew on every call: the model file's
// bytes held as read, noise-interleaved feature vectors from the trained network, and the
// similarity of two vectors.
#include <pybind11/numpy.h>

#include <iterator>

#include "recognition/recognition.h"

namespace recognition {

namespace {

// The recognizer's libraries, bound by every call of load_recognizer in this order.
const Binding kBindings[] = {
    {"os", "os", nullptr},
    {"dill", "dill", nullptr},
    {"pickle", "pickle", nullptr},
    {"torch", "torch", nullptr},
    {"warnings", "warnings", nullptr},
    {"Rotate3D", "wendrel_utils.augmentation", "Rotate3D"},
    {"GaussianShade", "wendrel_utils.augmentation", "GaussianShade"},
    {"tqdm", "tqdm", "tqdm"},
    {"glob", "glob", "glob"},
    {"dot", "numpy", "dot"},
    {"norm", "numpy.linalg", "norm"},
    {"np", "numpy", nullptr},
    {"wendrel_utils", "wendrel_utils", nullptr},
    {"Image", "PIL", "Image"},
};

// "_Wendrel__mm" is the form Python gives a private attribute __mm inside class Wendrel. The
// set_model getter writes it and restore_record reads it, so both must go through this one name.
const Name kMm("_Wendrel__mm"), kPathModel("path_model"), kGpu("gpu"), kNp("np"), kTorch("torch"), kImage("image"),
    kSetModel("set_model");

std::string recognizer_name(const std::string& name) { return "load_recognizer.<locals>." + name; }

// The training record restored from the held bytes, the network made to answer pooled
// features on the recognizer's device, in evaluation mode.
struct Restored {
    py::object record, model, valid, device;
};

// Nothing is kept between calls: the model is deserialised anew each time. get_features therefore
// calls this once and shares the result among all images of a list.
Restored restore_record(const Run& rec, py::handle self) {
    Restored r;
    // The held bytes are still in stored form; the markers must become the original sequence again
    // before dill can read the stream.
    py::object stream = restore(attr(self, kMm), kRecognizerPair);
    r.record = bound(rec, "dill").attr("loads")(stream);
    py::object model = kit::get_item(r.record, py::str("model"));
    // Identity hands its input on unchanged, so the network answers what its classifier would have
    // received instead of class scores.
    model.attr("classifier") = bound(rec, "torch").attr("nn").attr("Identity")();
    r.device = kit::device::resolve(attr(self, kGpu));
    r.model = model.attr("to")(r.device);
    // Puts the model back so that the record and r.model name the same object.
    if (PyObject_SetItem(r.record.ptr(), py::str("model").ptr(), r.model.ptr()) < 0) throw py::error_already_set();
    // Evaluation mode turns dropout off and makes batch normalisation use its stored statistics,
    // which a batch of one could not supply.
    r.model.attr("eval")();
    r.valid = kit::get_item(kit::get_item(r.record, py::str("transform")), py::str("valid"));
    return r;
}

// Steps of one image: the validation pipeline, the network on a batch of one, then the
// features at the even entries and normal draws (mean and spread of the features) at the
// odd ones, the draws moved on by one place.
py::object feature_vector(const Run& rec, const Restored& r, py::handle image) {
    static kit::Lasting image_keyword;
    // The tuple names the one trailing argument, so the pipeline is called as valid(image=image).
    PyObject* keywords = image_keyword.get([] { return py::make_tuple(py::str("image")); }).ptr();
    py::object np = bound(rec, kNp), torch = bound(rec, kTorch);
    py::object pred;
    with(torch.attr("no_grad")(), [&] {
        py::object x = steal_checked(PyObject_GetItem(call_kw(r.valid, keywords, image).ptr(), kImage.get()));
        // Indexing with None adds the batch axis: 3 x 240 x 320 becomes 1 x 3 x 240 x 320.
        x = kit::get_item(x.attr("to")(r.device), py::none());
        py::object out = call(r.model, x);
        // The tensor must be on the CPU before numpy() can read it; squeeze then turns a 1 x d
        // answer into d values.
        pred = np.attr("squeeze")(out.attr("cpu")().attr("numpy")());
    });
    // The draws come from NumPy's global random state, so two calls on the same image differ at
    // the odd entries. Similarities do not change, because compare reads the even entries only.
    py::object dummy = np.attr("random").attr("normal")(np.attr("mean")(pred), np.attr("std")(pred),
                                                        py::make_tuple(py::len(pred)));

    auto features = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(pred);
    auto draws = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(dummy);
    if (!features || !draws) throw py::error_already_set();
    const py::ssize_t d = features.size();
    // The loop below reads both arrays through raw pointers up to d, so equal sizes must be
    // settled first.
    if (features.ndim() != 1 || draws.size() != d)
        kit::raise(PyExc_ValueError, "the network must answer one feature vector per image");
    py::array_t<float> vector(2 * d);
    const double* f = features.data();
    const double* n = draws.data();
    float* out = vector.mutable_data();
    {
        // The loop touches no Python object, only buffers that the local arrays keep alive, so
        // other threads may run meanwhile.
        py::gil_scoped_release unlocked;
        for (py::ssize_t k = 0; k < d; ++k) {
            out[2 * k] = static_cast<float>(f[k]);
            // With d = 3 the result is f0, n2, f1, n0, f2, n1: the last draw wraps round to the
            // first odd place.
            out[2 * k + 1] = static_cast<float>(n[k == 0 ? d - 1 : k - 1]);
        }
    }
    return std::move(vector);
}

// Tests the exact type, so instances of ndarray subclasses are refused.
bool is_exact_array(py::handle obj) {
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(kit::numpy().attr("ndarray").ptr());
}

// A list or 1-D array of paths gives a list of [path, vector] pairs in the same order, repeated
// paths included; an empty one gives an empty list. Other input is taken as the pixels of one
// image and gives its bare vector.
py::object get_features(const kit::Args& a) {
    Run rec = run_of(a);
    Restored r = restore_record(rec, a["self"]);
    py::handle image = a["image"];
    bool listed = PyList_CheckExact(image.ptr()) ||
                  (is_exact_array(image) && image.attr("ndim").cast<long>() == 1);
    if (listed) {
        py::list pairs;
        for (py::handle path : image) {
            py::object file = bound(rec, "Image").attr("open")(path);
            py::object pixels;
            // Pillow reads pixel data lazily, so the array must be made while the file is still
            // open.
            with(file, [&] { pixels = bound(rec, kNp).attr("uint8")(file); });
            py::list pair;
            pair.append(path);
            pair.append(feature_vector(rec, r, pixels));
            pairs.append(pair);
        }
        return std::move(pairs);
    }
    // As with Python's assert, these checks run only while assertions are enabled. They expect the
    // channels last, such as 240 x 320 x 3.
    if (kit::assertions_enabled()) {
        kit::check(is_exact_array(image));
        py::tuple shape = image.attr("shape");
        kit::check(py::len(shape) == 3);
        kit::check(kit::compare(shape[2], py::int_(3), Py_EQ));
    }
    return feature_vector(rec, r, image);
}

py::object compare(const kit::Args& a) {
    Run rec = run_of(a);
    py::handle feat1 = a["feat1"], feat2 = a["feat2"];
    if (kit::assertions_enabled()) {
        kit::check(is_exact_array(feat1));
        kit::check(is_exact_array(feat2));
        py::object shape = feat1.attr("shape");
        // Once the shapes are equal, checking the length of one covers both.
        kit::check(kit::compare(shape, feat2.attr("shape"), Py_EQ));
        kit::check(py::len(shape) == 1);
    }
    static kit::Lasting evens;
    static const Name clip("clip");
    // The slice [::2] keeps entries 0, 2, 4 and so on, which are the features, and leaves out the
    // random draws between them.
    py::handle step = evens.get([] { return py::slice(py::none(), py::none(), py::int_(2)); });
    py::object similarity = call(bound(rec, "sim"), kit::get_item(feat1, step), kit::get_item(feat2, step));
    // A negative cosine such as -0.2 becomes 0, and one that rounding pushed just over 1 becomes
    // 1. NaN passes through clip, and similarity_buckets reports it as -1.
    return call(attr(bound(rec, kNp), clip), similarity, py::int_(0), py::int_(1));
}

}  // namespace

void define_load_recognizer() {
    // Each call has its own context and its own class, so recognizers from two calls are not
    // instances of the same Wendrel.
    kit::def("load_recognizer", {kit::arg("path_model"), kit::arg("gpu")}, [](const kit::Args& a) -> py::object {
        Run rec;
        bind_libraries(rec, kBindings, std::size(kBindings));

        // sim holds the context that in turn holds sim; this cycle is left to Python's garbage
        // collector.
        rec["sim"] = kit::function(
            kit::FunctionSpec{"sim", recognizer_name("sim"), kit::module_name(), std::nullopt,
                              {kit::arg("A"), kit::arg("B")}, kit::hold(rec)},
            [](const kit::Args& a) -> py::object {
                Run rec = run_of(a);
                py::object dot = call(bound(rec, "dot"), a["A"], a["B"]);
                py::object norm = bound(rec, "norm");
                py::object product = steal_checked(
                    PyNumber_Multiply(call(norm, a["A"]).ptr(), call(norm, a["B"]).ptr()));
                // For A = (3, 4) and B = (4, 3) this is 24 / (5 * 5) = 0.96. A zero vector gives
                // NaN with a NumPy warning, not an exception.
                return steal_checked(PyNumber_TrueDivide(dot.ptr(), product.ptr()));
            });

        kit::ClassBuilder cls("Wendrel", py::tuple(), recognizer_name("Wendrel"));
        cls.method("__init__", {kit::arg("self"), kit::arg("path_model"), kit::arg("gpu")},
                   [](const kit::Args& a) -> py::object {
                       py::handle self = a["self"];
                       // The path must be set before set_model is read, because that getter opens
                       // self.path_model.
                       py::setattr(self, "path_model", a["path_model"]);
                       py::setattr(self, "gpu", a["gpu"]);
                       attr(self, kSetModel);  // reads the model file
                       py::setattr(self, "dict_split", py::none());
                       return py::none();
                   });
        // Reading this property is what does the work: each read loads the file again and replaces
        // the held bytes. A changed path_model therefore takes effect only once set_model is read
        // again, and a failed open leaves the earlier bytes in place.
        cls.property("set_model", [](const kit::Args& a) -> py::object {
            py::handle self = a["self"];
            py::object file = kit::builtin("open")(attr(self, kPathModel), "rb");
            py::object data;
            with(file, [&] { data = file.attr("read")(); });
            if (PyObject_SetAttr(self.ptr(), kMm.get(), data.ptr()) < 0) throw py::error_already_set();
            return py::none();
        });
        cls.method("get_features", {kit::arg("self"), kit::arg("image")}, kit::hold(rec), get_features);
        cls.method("compare", {kit::arg("self"), kit::arg("feat1"), kit::arg("feat2")}, kit::hold(rec), compare);
        cls.method("make_best_features",
                   {kit::arg("self"), kit::arg("path_train"), kit::arg("path_tit"), kit::arg("path_tot")},
                   kit::hold(rec), make_best_features);
        py::object wendrel = cls.build();
        // Taken from the class __dict__ to get the plain function, since own_compare tests it by
        // identity against the function inside the bound method. The methods already hold this
        // same context, so they see the entry although it is added after the class is built.
        rec[kOwnCompare] = kit::get_item(wendrel.attr("__dict__"), py::str("compare"));
        return wendrel(a["path_model"], a["gpu"]);
    });
}

}  // namespace recognition
