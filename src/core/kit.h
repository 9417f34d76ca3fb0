// The kit: what every module of wendrel_utils uses to look, from Python, like a module
// written in Python. Functions with real signatures and defaults, classes built through
// their base's metaclass, call-time module lookups, printing through sys.stdout, Python
// number semantics and the device layer.
//
// Compiled into each extension separately (each .so has its own copy and its own
// module namespace); it needs only pybind11 and the Python C API, never libtorch. The
// tensor modules add core/torch/tensor.h for their checked tensor entry.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kit {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Parameters and bound arguments
// ---------------------------------------------------------------------------------------
enum class Kind { PositionalOnly, Positional, VarPositional, KeywordOnly, VarKeyword };

struct Param {
    std::string name;
    Kind kind = Kind::Positional;
    py::object default_value;  // null handle: required
    bool has_default() const { return static_cast<bool>(default_value); }
};

// A required positional-or-keyword parameter.
Param arg(const char* name);
// A positional-or-keyword parameter with a default. The object itself is kept and handed
// to every call that omits the argument (and shows in __defaults__).
Param arg(const char* name, py::object default_value);
Param pos_only(const char* name, py::object default_value = py::object());
Param kw_only(const char* name, py::object default_value = py::object());
Param var_args(const char* name);    // *name: the slot holds a tuple
Param var_kwargs(const char* name);  // **name: the slot holds a dict

// Python objects a body needs besides its arguments. A body keeps them here rather than in
// its C++ captures, so that the garbage collector sees them: a cycle through a held object
// (a local class whose method holds the class) is collected as a Python closure would be.
struct Held {
    py::tuple items = py::tuple();
};
template <class... T>
Held hold(T&&... items) {
    return Held{py::make_tuple(std::forward<T>(items)...)};
}

// The values of one call, one slot per parameter in declaration order, read by parameter
// name (a["threshold"]) or by position.
class Args {
public:
    Args(std::vector<py::object> slots, const std::vector<Param>* params, PyObject* held)
        : slots_(std::move(slots)), params_(params), held_(held) {}
    explicit Args(std::vector<py::object> slots) : slots_(std::move(slots)) {}
    const py::object& operator[](size_t i) const { return slots_.at(i); }
    const py::object& operator[](int i) const { return slots_.at(static_cast<size_t>(i)); }
    const py::object& operator[](const char* name) const { return slots_[index(name)]; }
    const py::object& operator[](const std::string& name) const { return slots_[index(name.c_str())]; }
    template <class T>
    T as(size_t i) const { return slots_.at(i).cast<T>(); }
    template <class T>
    T as(const char* name) const { return (*this)[name].cast<T>(); }
    bool is_none(size_t i) const { return slots_.at(i).is_none(); }
    bool is_none(const char* name) const { return (*this)[name].is_none(); }
    size_t size() const { return slots_.size(); }
    // The tuple of a *args slot / the dict of a **kwargs slot.
    py::tuple tuple(size_t i) const { return py::reinterpret_borrow<py::tuple>(slots_.at(i)); }
    py::tuple tuple(const char* name) const { return py::reinterpret_borrow<py::tuple>((*this)[name]); }
    py::dict dict(size_t i) const { return py::reinterpret_borrow<py::dict>(slots_.at(i)); }
    py::dict dict(const char* name) const { return py::reinterpret_borrow<py::dict>((*this)[name]); }
    // Item i of what the function holds (see Held).
    py::handle held(size_t i) const;

private:
    size_t index(const char* name) const;  // std::logic_error for a name the function lacks
    std::vector<py::object> slots_;
    const std::vector<Param>* params_ = nullptr;
    PyObject* held_ = nullptr;
};

using Body = std::function<py::object(const Args&)>;

struct FunctionSpec {
    std::string name;
    std::string qualname;  // empty: same as name
    std::string module;
    std::optional<std::string> doc;  // nullopt: __doc__ is None
    std::vector<Param> params;
    Held held;  // objects the body reads through Args::held
};

// A Python callable with a C++ body: __name__, __qualname__, __module__, __doc__,
// __defaults__, __kwdefaults__, __signature__, __dict__, descriptor binding as a method,
// pickling by reference, CPython's TypeError messages for bad calls.
py::object function(FunctionSpec spec, Body body);

// ---------------------------------------------------------------------------------------
// Module entry point, namespace and definitions
// ---------------------------------------------------------------------------------------
// KIT_MODULE(name, m) { ...set-up steps... } defines the extension's entry point. Unlike
// PYBIND11_MODULE it lets a failing step's exception reach the importer unchanged (no
// ImportError wrapper), and a failed import leaves nothing behind, so the next import runs
// the whole set-up again. The module is single-phase: a reload runs no step again and
// keeps the namespace as it stands; a load of the same library as another module object
// (a second spec of its file) fails with RuntimeError "Module '<name>' has already been
// imported. Re-initialisation is not supported."
#define KIT_MODULE(name, variable)                                                         \
    static void kit_setup_##name(::pybind11::module_&);                                     \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                 \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, -1, nullptr,       \
                                  nullptr, nullptr, nullptr, nullptr};                      \
        return ::kit::run_setup(&def, &kit_setup_##name);                                   \
    }                                                                                       \
    void kit_setup_##name(::pybind11::module_& variable)

PyObject* run_setup(PyModuleDef* def, void (*setup)(py::module_&));

// Inside a catch block: the exception in flight becomes the Python error indicator: Python
// errors unchanged, pybind11's own exceptions as their types, then the translators added
// below (the tensor modules add one for PyTorch's errors), then the standard C++ exceptions
// as pybind11 maps them (std::out_of_range -> IndexError, std::invalid_argument -> ValueError ...).
void set_error_from_current_exception();
// A translator rethrows the exception in flight inside its own try block; it sets the Python
// error and answers true for the exceptions it knows, and answers false for the others.
using Translator = bool (*)();
void add_translator(Translator translate);

// Binds the kit to the module being set up: its name for __module__ and its namespace for
// call-time lookups, and enters the module into sys.modules under that plain name (unless
// another module has it), so that its functions and classes pickle by reference. Call first
// in every KIT_MODULE body. It answers true: a second set-up of the library, as another module
// object, is refused with RuntimeError before the body runs (and here too, should a body be
// entered twice).
bool init_module(py::module_ m, const std::string& public_name);

// The module's own name as given to init_module ("boxwright", not the package path).
const std::string& module_name();

// Call-time lookup, as a Python global would be read: the module's namespace, then
// builtins; NameError "name 'x' is not defined" otherwise.
py::object global(const char* name);
// Bind a module attribute (a set-up step). The set-up's binding is remembered as the
// module's own (see still_own).
void set_global(const char* name, py::handle value);
// True while the namespace still binds `name` to the object the set-up bound under it (false
// once the application rebinds or deletes it). A call keeps its C++ fast path only while
// every function it stands for is still the module's own, and calls what is bound otherwise.
bool still_own(const char* name);
// The object the set-up bound under `name` (std::logic_error if none).
py::object own(const char* name);

// Create a module-level function and bind it in the module namespace.
py::object def(const std::string& name, std::vector<Param> params, Body body,
               std::optional<std::string> doc = std::nullopt);
py::object def(const std::string& name, std::vector<Param> params, Held held, Body body,
               std::optional<std::string> doc = std::nullopt);

// Import by absolute name (a set-up step "import X as y" is `set_global("y", import("X"))`).
py::object import(const char* name);
// `from module import name`: an attribute, else a submodule; ImportError as Python words it.
py::object import_from(const char* module, const char* name);

// `a, b, c = value`: exactly n items of any iterable, with Python's ValueError otherwise.
std::vector<py::object> unpack(py::handle value, size_t n);

// ---------------------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------------------
// Builds a class by calling the metaclass of its first base with (name, bases, namespace),
// the namespace filled in the order of the calls below.
class ClassBuilder {
public:
    // `bases`: one class, or a tuple of classes; an empty tuple builds with `type`.
    ClassBuilder(const std::string& name, py::object bases, const std::string& qualname = "");

    ClassBuilder& doc(const std::string& text);
    ClassBuilder& method(const std::string& name, std::vector<Param> params, Body body,
                         std::optional<std::string> doc = std::nullopt);
    ClassBuilder& method(const std::string& name, std::vector<Param> params, Held held, Body body,
                         std::optional<std::string> doc = std::nullopt);
    ClassBuilder& classmethod(const std::string& name, std::vector<Param> params, Body body,
                              std::optional<std::string> doc = std::nullopt);
    ClassBuilder& staticmethod(const std::string& name, std::vector<Param> params, Body body,
                               std::optional<std::string> doc = std::nullopt);
    // Read-only property; the getter receives (self).
    ClassBuilder& property(const std::string& name, Body getter);
    ClassBuilder& property(const std::string& name, Held held, Body getter);
    ClassBuilder& attr(const std::string& name, py::handle value);
    const std::string& qualname() const { return qualname_; }
    py::object build();

private:
    py::object make(const std::string& name, std::vector<Param> params, Held held, Body body,
                    std::optional<std::string> doc);
    std::string name_, qualname_;
    py::tuple bases_;
    py::dict ns_;
};

// builtins.super(cls, self)
py::object super(py::handle cls, py::handle self);

// ---------------------------------------------------------------------------------------
// Output, exits, errors
// ---------------------------------------------------------------------------------------
// builtins.print(*items, sep=sep, end=end), so output goes to the current sys.stdout.
void print(const std::vector<py::object>& items, const char* sep = " ", const char* end = "\n");

[[noreturn]] void exit(py::handle code = py::none());  // raises SystemExit through sys.exit

// Bare `assert cond`: AssertionError without a message, skipped under `python -O`.
void check(bool cond);
bool assertions_enabled();

// Raise a Python exception of the given type.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Raise from inside a handler: the handled error becomes the new one's __context__, as
// when a Python `except` block raises.
[[noreturn]] void raise_in_handler(const py::error_already_set& handled, PyObject* type,
                                   const std::string& message);
[[noreturn]] void raise_name_error(const char* name);

// The errors of the interpreter and of NumPy in their own words, for C++ forms of the
// operations that raise them.
namespace errors {
[[noreturn]] void float_division_by_zero();  // ZeroDivisionError of x / y with a float
[[noreturn]] void division_by_zero();        // ZeroDivisionError of int / int
// IndexError of NumPy indexing: "index 4 is out of bounds for axis 0 with size 3"
[[noreturn]] void array_index(long long index, int axis, long long size);
// IndexError of NumPy indexing: "too many indices for array: array is 1-dimensional, but 2
// were indexed"
[[noreturn]] void too_many_indices(long long ndim, long long indexed);
// IndexError of tensor indexing: "index 4 is out of bounds for dimension 1 with size 3"
[[noreturn]] void tensor_index(long long index, long long dim, long long size);
}  // namespace errors

// ---------------------------------------------------------------------------------------
// Python operations, as the interpreter performs them
// ---------------------------------------------------------------------------------------
// bool(value)
bool truth(py::handle value);
// The truth of `a <op> b` (op: Py_LT, Py_EQ, Py_GE ...), with no identity shortcut: a NaN
// differs from itself and an array compares element-wise before its truth is taken.
bool compare(py::handle a, py::handle b, int op);
// a / b
py::object divide(py::handle a, py::handle b);
// obj[key]
py::object get_item(py::handle obj, py::handle key);
// The slice start:stop (None for an open end).
py::object slice(py::handle start, py::handle stop);
// float(x) for a Python number or NumPy scalar; TypeError for anything else.
double to_double(py::handle x);
// An attribute of builtins (print, max, object ...), as an unshadowed global reads it.
py::object builtin(const char* name);
// NumPy itself, for conversions that must not follow a rebound module attribute.
py::module_ numpy();
// One of NumPy's exception and warning classes: in numpy.exceptions from 1.25 on (and only there
// from 2.0), in the top-level module before.
py::object numpy_exception(const char* name);
// True when NumPy's functions treat `obj` as the plain array np.asarray(obj) makes of it, so
// that a loop over that array's buffer gives what NumPy's steps would: an exact ndarray, a
// subclass that overrides nothing ndarray defines, or no array at all (a list, a number, a
// tensor) and no part of NumPy's dispatch (__array_ufunc__, __array_function__). False for
// np.matrix, masked arrays and the like, whose own steps a fast path must leave to NumPy.
bool plain_array(py::handle obj);

// An object made on first use and kept for the life of the interpreter: pybind11's
// gil_safe_call_once_and_store, which never destroys it after the interpreter has gone and
// orders the GIL against its own lock. A make that raises stores nothing; the next get makes
// anew. `static kit::Lasting x; x.get([] { return py::float_(0.3); })`.
class Lasting {
public:
    template <class Make>
    py::handle get(Make make) {
        return store_.call_once_and_store_result([&make] { return py::object(make()); }).get_stored();
    }

private:
    py::gil_safe_call_once_and_store<py::object> store_;
};

// ---------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------
// Python's round(x): the nearest integer, halves to the even neighbour, as a Python int of
// any size; ValueError for NaN and OverflowError for an infinity, as round raises them.
py::object round_half_even(double x);
// The same for a finite value, as a double (std::nearbyint under the default rounding mode).
double round_even(double x);
// An integer argument as Python's integer parameters and slice bounds take it: an int or
// anything with __index__ (TypeError naming the argument for a float); beyond 64 bits it
// saturates, as a slice bound does.
int64_t index_arg(py::handle v, const char* name);
// A value converted to 8 bits after clipping to [0, 255], NaN giving 0, the fraction
// truncated: defined for every input, where a plain cast of an out-of-range value is not.
// Branch-free, so loops of it vectorise.
template <class T>
inline uint8_t clip_to_uint8(T v) {
    v = v > T(0) ? v : T(0);  // NaN fails the comparison and becomes 0 too
    v = v < T(255) ? v : T(255);
    return static_cast<uint8_t>(static_cast<int32_t>(v));
}
// str(obj) through Python (floats, NumPy scalars ...).
std::string str(py::handle obj);

// ---------------------------------------------------------------------------------------
// Size texts
// ---------------------------------------------------------------------------------------
// Texts such as "(224, 224)", "[320, 480]" or "240, 320", read without evaluating anything: a
// name, a call or an operator is no part of them. Each reading calls `refuse` for a text it
// does not take, which raises the caller's own error.
namespace size_text {
// The Python literal the text is (numbers, strings, True/False/None, tuples, lists, a bare
// comma-separated sequence), as the interpreter would read it.
py::object literal(py::handle text, const std::function<void()>& refuse);
// Exactly two integers of decimal digits (leading zeros allowed), each with no sign or one
// written against it, separated by a comma, bare or in one pair of round or square brackets;
// blanks around every part.
std::pair<py::object, py::object> integer_pair(py::handle text, const std::function<void()>& refuse);
}  // namespace size_text

// ---------------------------------------------------------------------------------------
// Device layer (through PyTorch's Python API; no libtorch link needed)
// ---------------------------------------------------------------------------------------
namespace device {
bool cuda_available();
// The device that a GPU index names: "cuda:<index>" when CUDA is available, else "cpu". The
// index is checked by torch.device on every machine, so a bad one fails with or without CUDA.
py::object resolve(py::handle gpu_index);
// torch.device(device): a device text or object from the caller, with torch's error for one it
// refuses ("banana"), whether CUDA is there or not.
py::object checked(py::handle device);
// `tensor.cuda(device)` where CUDA runs, `tensor.cpu()` where it does not: the processor stands
// in for the CUDA device. The device is checked first (checked; None, the current CUDA device,
// needs no check), so a malformed one fails on every machine.
py::object cuda_or_cpu(py::handle tensor, py::handle device);
// torch.device of a tensor (or of a device-like object).
py::object of(py::handle tensor_or_device);
bool is_cuda(py::handle device);
// Empty the CUDA cache of `device`, only when it is a CUDA device; no-op otherwise.
void empty_cache(py::handle device);
// Mixed precision can run only on CUDA here.
bool autocast_available(py::handle device);
}  // namespace device

}  // namespace kit
