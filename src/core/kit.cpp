// The kit: module namespace, class builder, output, errors, numbers, device layer.
#include "kit.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kit {

namespace {
// The namespace of the module being set up. Held for the life of the interpreter, as the
// module itself is (extension modules are never unloaded).
PyObject* g_namespace = nullptr;
std::string g_module_name;
// What the set-up bound under each name: {name: object}, read by still_own.
PyObject* g_own = nullptr;
// A static inside a function is constructed at its first use, so add_translator works whatever the
// order in which the globals of different files are initialised.
std::vector<Translator>& translators() {
    static std::vector<Translator> list;
    return list;
}
}  // namespace

namespace {
// A second set-up of the library as another module object (a second spec of the same file):
// the functions made by the first read that module's namespace, so the new one would stay empty.
constexpr const char* kSecondSetup = "Module '%s' has already been imported. Re-initialisation is not supported.";
}  // namespace

// Makes m's namespace the one that global, set_global and still_own work on, and records
// public_name for __module__. It has to run before set_global, which uses both dicts without a
// null check. A second call throws.
bool init_module(py::module_ m, const std::string& public_name) {
    // run_setup refuses a second set-up before it starts; a failed set-up forgets its namespace.
    if (g_namespace) {
        PyErr_Format(PyExc_RuntimeError, kSecondSetup, public_name.c_str());
        throw py::error_already_set();
    }
    py::dict modules = py::module_::import("sys").attr("modules");
    py::dict own;
    g_namespace = m.attr("__dict__").ptr();
    Py_INCREF(g_namespace);
    g_own = own.release().ptr();
    g_module_name = public_name;
    // Under its plain name too, unless another module has it, so that pickle, dill and
    // torch.save find the functions and classes whose __module__ is that name.
    if (!modules.contains(public_name)) modules[py::str(public_name)] = m;
    return true;
}

// Creates the module, runs setup on it and returns the reference from PyModule_Create, or null
// with a Python error set. An exception from setup is turned into a Python error and its changes
// to the globals are undone, so that the import can be tried again.
PyObject* run_setup(PyModuleDef* def, void (*setup)(py::module_&)) {
    // The module object set up already is the only one the library serves: a reload hands
    // it back without calling here (the module is single-phase), any other is refused.
    if (g_namespace) {
        PyErr_Format(PyExc_RuntimeError, kSecondSetup, def->m_name);
        return nullptr;
    }
    PyObject* raw = PyModule_Create(def);
    if (!raw) return nullptr;
    auto forget = [raw]() {
        // A failed set-up leaves no usable module; the next import starts from step 1.
        PyObject* ns = PyModule_GetDict(raw);
        // setup may fail before init_module has taken this module's namespace, and then there are
        // no globals to undo.
        if (g_namespace == ns) {
            PyObject* modules = PySys_GetObject("modules");  // borrowed
            if (modules && !g_module_name.empty()) {
                PyObject* entered = PyDict_GetItemString(modules, g_module_name.c_str());
                // init_module leaves the name alone if another module already has it, so the entry
                // is removed only when it is this module.
                if (entered == raw) PyDict_DelItemString(modules, g_module_name.c_str());
            }
            Py_CLEAR(g_namespace);
            Py_CLEAR(g_own);
            g_module_name.clear();
        }
        Py_DECREF(raw);
    };
    try {
        py::module_ m = py::reinterpret_borrow<py::module_>(raw);
        setup(m);
        return raw;
    } catch (...) {
        set_error_from_current_exception();
    }
    forget();
    return nullptr;
}

// Must be called from inside a catch block, because it rethrows the current exception to find its
// type; with none current, the bare throw ends the program. Python errors are restored as they
// are, then the registered translators get their turn, and the standard exception types come last.
void set_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
        return;
    } catch (py::builtin_exception& e) {
        e.set_error();
        return;
    } catch (...) {
    }
    // A translator runs while the exception is still being handled, so it can rethrow it to test
    // the type. The first one to return true ends the search, which lets a translator override the
    // mapping below.
    for (Translator translate : translators())
        if (translate()) return;
    // The specific types have to stand before std::exception, their base, or that clause would
    // take them first. A plain std::logic_error, such as the kit throws itself, has no clause of
    // its own and becomes a RuntimeError.
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
}

void add_translator(Translator translate) {
    for (Translator t : translators())
        if (t == translate) return;
    translators().push_back(translate);
}

const std::string& module_name() { return g_module_name; }

// Looks a name up as Python code in the module would: namespace first, then builtins, and a
// NameError if neither has it. The lookup is made at call time, so a name that the user has
// replaced gives the replacement; own gives the set-up's object instead.
py::object global(const char* name) {
    if (g_namespace) {
        PyObject* v = PyDict_GetItemString(g_namespace, name);  // borrowed
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        PyObject* v = PyDict_GetItemString(builtins, name);
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    raise_name_error(name);
}

// Binds the name in both dicts. A later assignment from Python changes just the namespace, which
// is how still_own can tell the two apart.
void set_global(const char* name, py::handle value) {
    if (PyDict_SetItemString(g_namespace, name, value.ptr()) < 0) throw py::error_already_set();
    if (PyDict_SetItemString(g_own, name, value.ptr()) < 0) throw py::error_already_set();
}

// Compares by identity: a replaced or deleted name gives false, and so does one that the set-up
// did not bind.
bool still_own(const char* name) {
    if (!g_namespace || !g_own) return false;
    PyObject* own = PyDict_GetItemString(g_own, name);  // borrowed
    return own && PyDict_GetItemString(g_namespace, name) == own;
}

py::object own(const char* name) {
    PyObject* o = g_own ? PyDict_GetItemString(g_own, name) : nullptr;
    if (!o) throw std::logic_error(std::string("kit: the set-up bound nothing under ") + name);
    return py::reinterpret_borrow<py::object>(o);
}

py::object def(const std::string& name, std::vector<Param> params, Body body, std::optional<std::string> doc) {
    return def(name, std::move(params), Held{}, std::move(body), std::move(doc));
}

py::object def(const std::string& name, std::vector<Param> params, Held held, Body body,
               std::optional<std::string> doc) {
    py::object f = function(
        FunctionSpec{name, name, g_module_name, std::move(doc), std::move(params), std::move(held)}, std::move(body));
    set_global(name.c_str(), f);
    return f;
}

py::object import(const char* name) { return py::module_::import(name); }

// Works like "from module import name": an attribute wins, otherwise a submodule of that name is
// imported. ModuleNotFoundError turns into "cannot import name"; another error raised while the
// submodule loads is passed on as it is.
py::object import_from(const char* module, const char* name) {
    py::object mod = import(module);
    if (py::hasattr(mod, name)) return mod.attr(name);
    // A submodule not imported yet, as the import statement tries next.
    PyObject* sub = PyImport_ImportModule((std::string(module) + "." + name).c_str());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
    PyErr_Clear();
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "'";
    if (py::hasattr(mod, "__file__") && !mod.attr("__file__").is_none())
        msg += " (" + str(mod.attr("__file__")) + ")";
    raise(PyExc_ImportError, msg);
}

// Returns exactly n items or raises a ValueError. A tuple or list is judged by its size before an
// item is read. Other iterables are stopped at the first item too many: with n = 2 the third item
// finds items.size() at 2 and raises, so an endless generator ends there as well.
std::vector<py::object> unpack(py::handle value, size_t n) {
    auto too_many = [n]() { raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")"); };
    auto too_few = [n](size_t got) {
        raise(PyExc_ValueError,
              "not enough values to unpack (expected " + std::to_string(n) + ", got " + std::to_string(got) + ")");
    };
    std::vector<py::object> items;
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
        auto seq = py::reinterpret_borrow<py::sequence>(value);
        size_t got = seq.size();
        if (got > n) too_many();
        if (got < n) too_few(got);
        for (size_t i = 0; i < n; ++i) items.push_back(seq[i]);
        return items;
    }
    for (py::handle item : py::iter(value)) {
        if (items.size() == n) too_many();
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < n) too_few(items.size());
    return items;
}

// ---------------------------------------------------------------------------------------
ClassBuilder::ClassBuilder(const std::string& name, py::object bases, const std::string& qualname)
    : name_(name),
      qualname_(qualname.empty() ? name : qualname),
      bases_(py::isinstance<py::tuple>(bases) ? py::reinterpret_borrow<py::tuple>(bases) : py::make_tuple(bases)),
      ns_() {
    ns_["__module__"] = py::str(g_module_name);
    ns_["__qualname__"] = py::str(qualname_);
}

ClassBuilder& ClassBuilder::doc(const std::string& text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

// The qualified name joins class and method, as in Net.forward, which is the path pickle follows
// from the module to the function.
py::object ClassBuilder::make(const std::string& name, std::vector<Param> params, Held held, Body body,
                              std::optional<std::string> doc) {
    return function(FunctionSpec{name, qualname_ + "." + name, g_module_name, std::move(doc), std::move(params),
                                 std::move(held)},
                    std::move(body));
}

ClassBuilder& ClassBuilder::method(const std::string& name, std::vector<Param> params, Body body,
                                   std::optional<std::string> doc) {
    return method(name, std::move(params), Held{}, std::move(body), std::move(doc));
}

// Stored as a bare function, which binds itself when read from an instance, so params has to begin
// with the parameter for self. A later member of the same name replaces this one.
ClassBuilder& ClassBuilder::method(const std::string& name, std::vector<Param> params, Held held, Body body,
                                   std::optional<std::string> doc) {
    ns_[py::str(name)] = make(name, std::move(params), std::move(held), std::move(body), std::move(doc));
    return *this;
}

// The classmethod wrapper passes the class as first argument, so params has to begin with a
// parameter for it.
ClassBuilder& ClassBuilder::classmethod(const std::string& name, std::vector<Param> params, Body body,
                                        std::optional<std::string> doc) {
    py::object f = make(name, std::move(params), Held{}, std::move(body), std::move(doc));
    ns_[py::str(name)] = py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const std::string& name, std::vector<Param> params, Body body,
                                         std::optional<std::string> doc) {
    py::object f = make(name, std::move(params), Held{}, std::move(body), std::move(doc));
    ns_[py::str(name)] = py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
    return *this;
}

ClassBuilder& ClassBuilder::property(const std::string& name, Body getter) {
    return property(name, Held{}, std::move(getter));
}

// Adds the self parameter itself, so the getter finds the instance at index 0. property is given
// no setter, which makes the attribute read-only from Python.
ClassBuilder& ClassBuilder::property(const std::string& name, Held held, Body getter) {
    py::object f = make(name, {arg("self")}, std::move(held), std::move(getter), std::nullopt);
    ns_[py::str(name)] = builtin("property")(f);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::handle value) {
    ns_[py::str(name)] = value;
    return *this;
}

// Calls the type of the first base as metaclass, so that a base made by ABCMeta, for example,
// gives an ABCMeta class. type copies the namespace, so builder calls made afterwards do not reach
// the finished class.
py::object ClassBuilder::build() {
    py::handle meta = bases_.empty() ? reinterpret_cast<PyObject*>(&PyType_Type)
                                     : reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr()));
    return meta(py::str(name_), bases_, ns_);
}

// The two-argument form is needed because a C++ body has no Python frame in which super() could
// find the class and the instance.
py::object super(py::handle cls, py::handle self) { return builtin("super")(cls, self); }

// ---------------------------------------------------------------------------------------
void print(const std::vector<py::object>& items, const char* sep, const char* end) {
    py::tuple args(items.size());
    for (size_t i = 0; i < items.size(); ++i) args[i] = items[i];
    py::dict kw;
    kw["sep"] = py::str(sep);
    kw["end"] = py::str(end);
    // Goes through Python's print, so the text lands in whatever sys.stdout is at the time,
    // redirected or not.
    builtin("print")(*args, **kw);
}


// SystemExit leaves the call as a C++ exception, so destructors run on the way up and the process
// does not end inside this function.
void exit(py::handle code) {
    py::module_::import("sys").attr("exit")(code);
    throw py::error_already_set();  // sys.exit always raises; keep the compiler informed
}

// False under python -O, as for assert statements. The flag is set when the interpreter starts, so
// it is read once; -1 marks it as not read so far.
bool assertions_enabled() {
    static int optimize = -1;
    if (optimize < 0) optimize = py::module_::import("sys").attr("flags").attr("optimize").cast<int>();
    return optimize == 0;
}

// Unlike in an assert statement, the condition has been evaluated by the caller even when
// assertions are off.
void check(bool cond) {
    if (!cond && assertions_enabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

void raise(PyObject* type, const std::string& message) {
    // While a handled error is current, PyErr_SetString chains it as __context__.
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// A C++ catch block does not make the Python error current for the interpreter, so chaining does
// not happen by itself. The new error is fetched, normalised into an instance, since a bare type
// cannot carry __context__, linked to the handled one and set again.
void raise_in_handler(const py::error_already_set& handled, PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    PyException_SetContext(v, handled.value().inc_ref().ptr());  // steals the reference
    PyErr_Restore(t, v, tb);
    throw py::error_already_set();
}

void raise_name_error(const char* name) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------
py::object round_half_even(double x) {
    if (std::isnan(x)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(x)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    PyObject* r = PyLong_FromDouble(std::nearbyint(x));  // exact for every finite double
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// nearbyint follows the current rounding mode, by default to nearest with ties to even: 2.5 gives
// 2 and 3.5 gives 4. The result stays a double, so NaN and infinity pass through and -0.5 gives
// -0.0.
double round_even(double x) { return std::nearbyint(x); }

// Takes ints, NumPy integers and other objects with __index__, but not floats. A value outside 64
// bits is clamped: 2**70 gives INT64_MAX and -2**70 gives INT64_MIN, so a range check by the
// caller still finds it too large or too small.
int64_t index_arg(py::handle v, const char* name) {
    PyObject* index = PyNumber_Index(v.ptr());
    if (!index) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string(name) + " must be an integer, not " + Py_TYPE(v.ptr())->tp_name);
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    return value;
}

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

namespace errors {
void float_division_by_zero() { raise(PyExc_ZeroDivisionError, "float division by zero"); }
void division_by_zero() { raise(PyExc_ZeroDivisionError, "division by zero"); }
void array_index(long long index, int axis, long long size) {
    raise(PyExc_IndexError, "index " + std::to_string(index) + " is out of bounds for axis " + std::to_string(axis) +
                                " with size " + std::to_string(size));
}
void too_many_indices(long long ndim, long long indexed) {
    raise(PyExc_IndexError, "too many indices for array: array is " + std::to_string(ndim) +
                                "-dimensional, but " + std::to_string(indexed) + " were indexed");
}
void tensor_index(long long index, long long dim, long long size) {
    raise(PyExc_IndexError, "index " + std::to_string(index) + " is out of bounds for dimension " +
                                std::to_string(dim) + " with size " + std::to_string(size));
}
}  // namespace errors

// ---------------------------------------------------------------------------------------
bool truth(py::handle value) {
    // A negative result means that the test itself raised, as it does for a NumPy array of several
    // elements.
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// PyObject_RichCompareBool would take an object as equal to itself without asking it;
// PyObject_RichCompare keeps a NaN unequal to itself. Its result may be an object other than a
// bool, so truth decides.
bool compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return truth(py::reinterpret_steal<py::object>(r));
}

py::object divide(py::handle a, py::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object get_item(py::handle obj, py::handle key) {
    PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object slice(py::handle start, py::handle stop) {
    PyObject* s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// PyFloat_AsDouble returns -1.0 both for that value and for a failure, so the error indicator has
// to tell them apart.
double to_double(py::handle x) {
    double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Asks the builtins module directly, so a name of the same spelling in the module's namespace does
// not hide it, unlike in global.
py::object builtin(const char* name) {
    static Lasting builtins;
    return builtins.get([] { return py::module_::import("builtins"); }).attr(name);
}

py::module_ numpy() {
    static Lasting np;
    return py::reinterpret_borrow<py::module_>(np.get([] { return py::module_::import("numpy"); }));
}

// Newer NumPy keeps its exception classes in numpy.exceptions, older NumPy at the top level, so
// the submodule is tried first.
py::object numpy_exception(const char* name) {
    py::module_ np = numpy();
    py::object exceptions = py::getattr(np, "exceptions", py::none());
    return (exceptions.is_none() ? py::object(np) : exceptions).attr(name);
}

// Tells whether NumPy's own rules apply to obj unchanged. An exact ndarray gives true; a type
// unrelated to ndarray gives true unless it has one of the two override protocols, so a float or a
// list passes; a subclass gives true if it redefines nothing of ndarray's. The checks look at the
// type, not the instance.
bool plain_array(py::handle obj) {
    static Lasting ndarray_type;
    PyObject* ndarray = ndarray_type.get([] { return numpy().attr("ndarray"); }).ptr();
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (reinterpret_cast<PyObject*>(type) == ndarray) return true;
    if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(ndarray)))
        return !PyObject_HasAttrString(reinterpret_cast<PyObject*>(type), "__array_ufunc__") &&
               !PyObject_HasAttrString(reinterpret_cast<PyObject*>(type), "__array_function__");
    // A subclass: every class before ndarray in its order of lookup may add names, but may
    // redefine none of ndarray's (protocols, operators, methods). Making and describing the
    // class changes nothing NumPy computes.
    static const char* const bookkeeping[] = {"__module__", "__qualname__", "__doc__",   "__dict__",
                                              "__weakref__", "__slots__",   "__annotations__",
                                              "__new__",    "__init__",    "__init_subclass__"};
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* cls = PyTuple_GET_ITEM(mro, i);
        // Classes after ndarray in the lookup order cannot hide its names. For class A(Mixin,
        // ndarray) the walk examines A and Mixin and then stops.
        if (cls == ndarray) break;
        PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (dict && PyDict_Next(dict, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) return false;
            const char* name = PyUnicode_AsUTF8(key);
            if (!name) throw py::error_already_set();
            bool skip = false;
            for (const char* b : bookkeeping) skip = skip || std::strcmp(name, b) == 0;
            // A subclass that adds a method called info passes; one that defines __add__, __repr__
            // or __array_finalize__ does not, as ndarray has those names too.
            if (!skip && PyObject_HasAttr(ndarray, key)) return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
namespace device {

namespace {
py::object torch() { return py::module_::import("torch"); }
}  // namespace

bool cuda_available() { return torch().attr("cuda").attr("is_available")().cast<bool>(); }

py::object resolve(py::handle gpu_index) {
    py::object t = torch();
    // Built first on every machine, so that an index torch.device refuses fails everywhere.
    py::object cuda = t.attr("device")("cuda", gpu_index);
    if (cuda_available()) return cuda;
    return t.attr("device")("cpu");
}

py::object checked(py::handle device) { return torch().attr("device")(device); }

// The device is checked before the CUDA test, so a bad one fails on a machine without CUDA too,
// where a valid one is ignored and the tensor goes to the CPU.
py::object cuda_or_cpu(py::handle tensor, py::handle device) {
    if (!device.is_none()) checked(device);  // None: the current CUDA device, nothing to check
    if (cuda_available()) return tensor.attr("cuda")(device);
    return tensor.attr("cpu")();
}

// x may be a tensor, whose own device is returned, or something torch.device accepts, such as the
// string cuda:1 or a device object.
py::object of(py::handle x) {
    py::object t = torch();
    if (py::isinstance(x, t.attr("Tensor"))) return x.attr("device");
    return t.attr("device")(x);
}

bool is_cuda(py::handle dev) { return of(dev).attr("type").cast<std::string>() == "cuda"; }

// Does nothing for a device other than CUDA or where CUDA is not available. Otherwise it follows a
// with statement over torch.cuda.device(d), a context manager that makes d current and afterwards
// puts the former device back.
void empty_cache(py::handle dev) {
    py::object d = of(dev);
    if (d.attr("type").cast<std::string>() != "cuda" || !cuda_available()) return;
    py::object cuda = torch().attr("cuda");
    py::object ctx = cuda.attr("device")(d);
    ctx.attr("__enter__")();
    try {
        cuda.attr("empty_cache")();
    } catch (...) {
        // The former device has to be restored on this path too. The three None values are what a
        // with statement passes for an exit without error; the exception itself goes on through
        // the rethrow.
        ctx.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
}

// The device type alone is not enough: a cuda device object can be made on a machine where CUDA is
// not available.
bool autocast_available(py::handle dev) { return is_cuda(dev) && cuda_available(); }

}  // namespace device

}  // namespace kit
