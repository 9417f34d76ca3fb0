// What the files of the recognition module share: the run context of a training run, the
// local definitions that every run creates anew, the model-file substitution and the
// set-up steps that module.cpp calls in order.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kit.h"

namespace recognition {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Set-up steps
// ---------------------------------------------------------------------------------------
// Binds `train(path_yml, /)`.
void define_train();
// Binds `load_recognizer(path_model, gpu)`.
void define_load_recognizer();

// ---------------------------------------------------------------------------------------
// The run context
// ---------------------------------------------------------------------------------------
// One training run's values that its local operations read besides their arguments: the
// libraries bound at the run's start (under the names of the run's step 1: "np", "torch",
// "A" ...), and "cfg", "path_m2", "device", "scaler", "cnt_correct" once the run has made
// them. A dict that every local definition holds, so the collector sees it.
using Run = py::dict;

// A library a call binds: its name in the call's context, the module, and the module's
// attribute (null: the module itself).
struct Binding {
    const char* name;
    const char* module;
    const char* attribute;
};
// Imports each in order into `context`; the first that fails ends the call with its ImportError.
void bind_libraries(py::dict context, const Binding* bindings, size_t count);

// run[name], with a KeyError naming it when the run has not bound it (yet).
py::object bound(py::handle run, const char* name);
class Name;
py::object bound(py::handle run, const Name& name);
// The run context a local definition holds (its first held object).
Run run_of(const kit::Args& a);

// "train.<locals>." + name: the qualified name of a local definition of the run.
std::string local_name(const std::string& name);
// A local function of the run. What it holds starts with the run context (read with
// run_of); further held objects follow it.
py::object local_function(const std::string& name, std::vector<kit::Param> params, kit::Held held, kit::Body body);

// Local definitions, each made anew by every run.
py::object make_params_class(const Run& run);   // Params: loads the project file
py::object make_config_class(const Run& run);   // config: one attribute per top-level key
py::object make_dataset_class(const Run& run);  // TOVRIK_SALVONE_Dataset
py::object make_get_transform(const Run& run);
py::object make_get_path_data(const Run& run);
py::object make_cnt_correct(const Run& run);
py::object make_save_m(const Run& run);
py::object make_load_m(const Run& run);
py::object make_train_epoch(const Run& run);
py::object make_valid_epoch(const Run& run);

// Restores the pretrained backbone file at `path` into `model` (strict key matching),
// accepting nothing but a state dict of tensors from the file. A missing file raises
// FileNotFoundError saying what the file is (the state dict of timm's `network`) and how to
// provide it, with the path as its file name.
void load_backbone(const Run& run, py::handle model, py::handle path, const char* network);

// (height, width) of the pipelines: an int n is (n, n); a text must hold two integers,
// optionally in round or square brackets. Nothing is evaluated.
std::pair<py::object, py::object> input_shape(py::handle input_size);

// ---------------------------------------------------------------------------------------
// The recognizer (load_recognizer)
// ---------------------------------------------------------------------------------------
// Its methods and the local operations of its best-anchor run hold the recognizer context:
// a dict of the libraries that load_recognizer bound ("os", "dill", "torch", "glob", "dot",
// "norm", "np", "Image" ...) and the call's "sim".

// The key of the recognizer context under which load_recognizer keeps its class's own
// compare: the similarity tables take their fast path only while `self.compare` is that one.
extern const char* const kOwnCompare;

// Wendrel.make_best_features(self, path_train, path_tit, path_tot).
py::object make_best_features(const kit::Args& a);

// The feature vectors of a list, ready for whole-matrix similarities: their even entries
// as unit rows, and what compare itself reads of each (the even entries, their norm).
class Vectors {
public:
    Vectors(const Run& rec, std::vector<py::object> vectors);
    size_t size() const { return vectors_.size(); }
    bool empty() const { return vectors_.empty(); }
    // Exact 1-D arrays of one length and one floating type (float32 or float64), and so of
    // the other list's.
    bool fits(const Vectors& other) const;
    int kind() const { return kind_; }
    py::handle vector(size_t i) const { return vectors_[i]; }
    py::handle evens(size_t i) const { return evens_[i]; }
    double norm(size_t i) const { return norms_[i]; }
    // A vector whose even entries are all zero or not all finite, or whose norm is so small
    // or large that its squares and products leave the normal range of its floating type:
    // compare answers its pairs.
    bool special(size_t i) const { return special_[i] != 0; }
    py::handle unit() const { return unit_; }

private:
    std::vector<py::object> vectors_, evens_;
    std::vector<double> norms_;
    std::vector<char> special_;
    py::object unit_;
    bool uniform_ = true;
    int kind_ = 0;
    py::ssize_t length_ = 0, width_ = 0;
};

// For every pair (a_i, c_j), at i * c.size() + j: the number of thresholds (ascending) that
// compare(a_i, c_j) of the recognizer `self` reaches, -1 where it is not a number. A compare
// that the application put in place of the recognizer's own is called for every pair.
std::vector<int32_t> similarity_buckets(const Run& rec, py::handle self, const Vectors& a, const Vectors& c,
                                        const std::vector<double>& thresholds);
// The thresholds np.arange(interval, 1.0, interval) gives.
std::vector<double> thresholds_of(py::handle interval);

// ---------------------------------------------------------------------------------------
// Model-file substitution
// ---------------------------------------------------------------------------------------
// A fixed two-byte sequence and the longer marker that stands for it in a stored file.
struct Pair {
    std::string_view sequence;
    std::string_view marker;
};
extern const Pair kRecognizerPair;  // recognizer.m, 8-byte marker
extern const Pair kBackbonePair;    // the pretrained backbone file, 15-byte marker

// Every occurrence of `from` in `data` (a bytes object) replaced by `to`, in one scan
// from the start that resumes after each replaced occurrence. Gives `data` itself when
// nothing occurs.
py::object replace_all(py::handle data, std::string_view from, std::string_view to);
// The stored form of a serialised stream: the sequence replaced by the marker. Raises
// ValueError when the stored form would not restore to `stream` byte for byte.
py::object store(py::handle stream, const Pair& pair);
// The stream of a stored form: every marker turned back into the sequence.
py::object restore(py::handle stored, const Pair& pair);

// ---------------------------------------------------------------------------------------
// Small Python operations
// ---------------------------------------------------------------------------------------
// An attribute or key name made once, as an interned str: a lookup by it builds and hashes
// no new text, as a name in Python code does not. For the per-sample and per-batch paths.
class Name {
public:
    explicit constexpr Name(const char* text) : text_(text) {}
    PyObject* get() const {
        if (!str_) {
            str_ = PyUnicode_InternFromString(text_);  // kept for the interpreter's life
            if (!str_) throw py::error_already_set();
        }
        return str_;
    }

private:
    const char* text_;
    mutable PyObject* str_ = nullptr;
};

inline py::object steal_checked(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// getattr(obj, name)
inline py::object attr(py::handle obj, const Name& name) { return steal_checked(PyObject_GetAttr(obj.ptr(), name.get())); }

// fn(*args, **{names: values}) through the vectorcall protocol: `keywords` is the tuple of
// names of the trailing arguments (null for none).
template <class... A>
py::object call_kw(py::handle fn, PyObject* keywords, const A&... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    const size_t positional = sizeof...(A) - (keywords ? static_cast<size_t>(PyTuple_GET_SIZE(keywords)) : 0);
    return steal_checked(PyObject_Vectorcall(fn.ptr(), argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}
template <class... A>
py::object call(py::handle fn, const A&... args) {
    return call_kw(fn, nullptr, args...);
}

// `with manager: body()`. __exit__ receives the Python error in flight, if any; the error
// goes on whatever __exit__ answers (the managers used here never swallow one).
template <class Body>
void with(py::handle manager, Body body) {
    static const Name enter("__enter__"), leave("__exit__");
    py::object exit = attr(manager, leave);
    call(attr(manager, enter));
    try {
        body();
    } catch (py::error_already_set& e) {
        // An error raised in C code called from C code has no traceback yet: __exit__ gets
        // None for it, never a null argument.
        py::handle trace = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
        call(exit, e.type(), e.value(), trace);
        throw;
    } catch (...) {
        call(exit, py::none(), py::none(), py::none());
        throw;
    }
    call(exit, py::none(), py::none(), py::none());
}

}  // namespace recognition
