// The kit's function type: a Python callable with a C++ body that introspects like a
// Python function.
#include "kit.h"

#include <structmember.h>

#include <memory>
#include <new>
#include <sstream>

namespace kit {

namespace {

struct FunctionData {
    FunctionSpec spec;
    Body body;
    size_t n_positional = 0;  // positional-only + positional-or-keyword
    int var_args = -1;
    int var_kwargs = -1;
};

// A new owned field has to be set in function() before tracking starts, since PyObject_GC_New does
// not zero it, and it has to be handled in fn_traverse, fn_clear and fn_dealloc as well.
struct KitFunction {
    PyObject_HEAD
    // Owned: function() hands it over from a unique_ptr once the object exists, and dealloc
    // takes it back into one. A raw pointer keeps the struct a plain C layout.
    FunctionData* data;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;    // tuple or None
    PyObject* kwdefaults;  // dict or None
    PyObject* signature;   // built on first read
    PyObject* dict;
    PyObject* weakrefs;
};

// The type, made once per extension and kept for the interpreter's life.
PyTypeObject* function_type = nullptr;

// Reads the Python attribute rather than spec.qualname, so error messages follow a later
// assignment to __qualname__.
std::string qual(KitFunction* f) { return py::str(f->qualname).cast<std::string>(); }

std::string join_names(const std::vector<std::string>& names) {
    // CPython: 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::ostringstream out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out << " and ";
            else if (i + 1 == names.size())
                out << ", and ";
            else
                out << ", ";
        }
        out << "'" << names[i] << "'";
    }
    return out.str();
}

[[noreturn]] void type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

// CPython's error for a call that names positional-only parameters among its keywords (a
// function without **kwargs): every such name, in the order of the parameters.
void positional_only_as_keyword(KitFunction* self, PyObject* kwargs) {
    std::vector<std::string> names;
    for (const Param& p : self->data->spec.params) {
        if (p.kind != Kind::PositionalOnly) continue;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (PyUnicode_Check(key) && py::str(key).cast<std::string>() == p.name) names.push_back(p.name);
    }
    if (names.empty()) return;
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    type_error(qual(self) + "() got some positional-only arguments passed as keyword arguments: '" + joined + "'");
}

// CPython's error for more positional arguments than the function takes, keyword-only ones
// given by keyword counted beside them.
[[noreturn]] void too_many_positional(KitFunction* self, const std::vector<py::object>& slots, size_t given) {
    const auto& params = self->data->spec.params;
    const size_t npos = self->data->n_positional;
    size_t with_default = 0, kwonly_given = 0;
    for (size_t i = 0; i < params.size(); ++i) {
        // Defaults set the lower bound: for f(a, b=1) called with three arguments, npos is 2 and
        // with_default is 1, which reads "takes from 1 to 2 positional arguments but 3 were
        // given".
        if (i < npos && params[i].has_default()) ++with_default;
        // Relies on bind having stored the keywords already and not yet the defaults, so a filled
        // keyword-only slot means that the call named it.
        if (params[i].kind == Kind::KeywordOnly && slots[i]) ++kwonly_given;
    }
    std::ostringstream msg;
    msg << qual(self) << "() takes ";
    if (with_default > 0)
        msg << "from " << (npos - with_default) << " to " << npos;
    else
        msg << npos;
    msg << " positional argument" << (npos == 1 && with_default == 0 ? "" : "s") << " but " << given;
    // For f(a, *, k) called as f(1, 2, k=3) the text is "takes 1 positional argument but 2
    // positional arguments (and 1 keyword-only argument) were given".
    if (kwonly_given)
        msg << " positional argument" << (given != 1 ? "s" : "") << " (and " << kwonly_given
            << " keyword-only argument" << (kwonly_given != 1 ? "s" : "") << ")";
    msg << (given == 1 && !kwonly_given ? " was" : " were") << " given";
    type_error(msg.str());
}

// Turns a call's tuple and dict into one object per parameter, in the order of spec.params. For
// f(a, b=2, *args, k, **kw) called as f(1, 5, 6, k=7, z=8) the slots become 1, 5, (6,), 7 and
// {'z': 8}. An empty slot means not given so far; positional arguments go in first, then keywords,
// then defaults, and a mismatch throws a TypeError.
std::vector<py::object> bind(KitFunction* self, PyObject* args, PyObject* kwargs) {
    FunctionData& d = *self->data;
    const auto& params = d.spec.params;
    std::vector<py::object> slots(params.size());
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    size_t npos = d.n_positional;

    size_t take = std::min<size_t>(static_cast<size_t>(nargs), npos);
    for (size_t i = 0; i < take; ++i)
        slots[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
    // Too many positional arguments are reported after the keywords, as CPython does.
    const bool too_many = static_cast<size_t>(nargs) > npos && d.var_args < 0;
    // The *args slot is filled even when nothing is left over, with an empty tuple, so the search
    // for missing arguments below skips it. With two positional parameters and five arguments it
    // gets items 2 to 4.
    if (d.var_args >= 0)
        slots[d.var_args] = static_cast<size_t>(nargs) > npos
                                ? py::reinterpret_steal<py::object>(PyTuple_GetSlice(args, npos, nargs))
                                : py::tuple();
    py::object extra_kwargs;  // a dict only for a function with **kwargs: a call makes nothing else
    if (d.var_kwargs >= 0) extra_kwargs = py::dict();
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) type_error("keywords must be strings");  // f(**{1: 2}), as CPython says
            std::string k = py::str(key).cast<std::string>();
            int found = -1;
            for (size_t i = 0; i < params.size(); ++i) {
                const Param& p = params[i];
                // Positional-only names do not match here, so in a function with **kwargs a
                // keyword of that name lands in extra_kwargs and the parameter itself stays
                // unfilled, as in Python.
                if ((p.kind == Kind::Positional || p.kind == Kind::KeywordOnly) && p.name == k) {
                    found = static_cast<int>(i);
                    break;
                }
            }
            if (found < 0) {
                if (d.var_kwargs >= 0) {
                    if (PyDict_SetItem(extra_kwargs.ptr(), key, value) < 0) throw py::error_already_set();
                    continue;
                }
                positional_only_as_keyword(self, kwargs);
                type_error(qual(self) + "() got an unexpected keyword argument '" + k + "'");
            }
            // The slot was filled by position before: f(1, a=2) for a function f(a) ends here.
            if (slots[found]) type_error(qual(self) + "() got multiple values for argument '" + k + "'");
            slots[found] = py::reinterpret_borrow<py::object>(value);
        }
    }
    if (d.var_kwargs >= 0) slots[d.var_kwargs] = std::move(extra_kwargs);
    if (too_many) too_many_positional(self, slots, static_cast<size_t>(nargs));

    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < params.size(); ++i) {
        if (slots[i]) continue;
        const Param& p = params[i];
        if (p.has_default()) {
            // The default object itself is shared between calls, as in Python: a body that changes
            // a mutable default changes it for later calls.
            slots[i] = p.default_value;
        } else if (p.kind == Kind::KeywordOnly) {
            missing_kw.push_back(p.name);
        } else if (p.kind == Kind::Positional || p.kind == Kind::PositionalOnly) {
            missing_pos.push_back(p.name);
        }
    }
    auto report = [&](const std::vector<std::string>& names, const char* what) {
        std::ostringstream msg;
        msg << qual(self) << "() missing " << names.size() << " required " << what << " argument"
            << (names.size() == 1 ? "" : "s") << ": " << join_names(names);
        type_error(msg.str());
    };
    if (!missing_pos.empty()) report(missing_pos, "positional");
    if (!missing_kw.empty()) report(missing_kw, "keyword-only");
    return slots;
}

// Binds the arguments, runs the body and returns a new reference, or null with a Python error set.
// A C++ exception must not pass into the interpreter's C frames, so binding and body both run
// inside the try.
PyObject* fn_call(PyObject* obj, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<KitFunction*>(obj);
    if (!self->data->body) {
        PyErr_SetString(PyExc_RuntimeError, "function was cleared by the garbage collector");
        return nullptr;
    }
    try {
        Args a(bind(self, args, kwargs), &self->data->spec.params, self->data->spec.held.items.ptr());
        py::object result = self->data->body(a);
        // A body may return an empty py::object in place of None. Passing on the bare null would
        // tell the interpreter that an error had been set.
        if (!result) Py_RETURN_NONE;
        return result.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

// Makes the function work as a method: read from a class, where obj is null, it returns itself;
// read from an instance, it returns a bound method that passes obj as the first argument.
PyObject* fn_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// The order matters. Untracking comes first, so that a collection started by one of the releases
// below does not traverse half-cleared fields; weak references go next, while the object is still
// whole; its memory goes last. The type is read up front because obj can no longer be read once it
// is freed.
void fn_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<KitFunction*>(obj);
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    if (self->weakrefs) PyObject_ClearWeakRefs(obj);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->defaults);
    Py_CLEAR(self->kwdefaults);
    Py_CLEAR(self->signature);
    Py_CLEAR(self->dict);
    // The body and its held objects are dropped with the GIL held (we are).
    std::unique_ptr<FunctionData>(self->data).reset();
    self->data = nullptr;
    type->tp_free(obj);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

// Every reference the function owns, the body's held objects and the parameters' default
// values included, so that a cycle through any of them is collected.
int fn_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<KitFunction*>(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->defaults);
    Py_VISIT(self->kwdefaults);
    Py_VISIT(self->signature);
    Py_VISIT(self->dict);
    Py_VISIT(self->doc);
    Py_VISIT(self->module);
    // The body's own captures are not visited, just the held tuple and the defaults, so a Python
    // object that could close a cycle belongs in Held.
    if (FunctionData* d = self->data) {
        Py_VISIT(d->spec.held.items.ptr());
        for (const Param& p : d->spec.params) Py_VISIT(p.default_value.ptr());
    }
    return 0;
}

// name and qualname are left in place: fn_repr and the error messages read qualname without a null
// check.
int fn_clear(PyObject* obj) {
    auto* self = reinterpret_cast<KitFunction*>(obj);
    Py_CLEAR(self->defaults);
    Py_CLEAR(self->kwdefaults);
    Py_CLEAR(self->signature);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->module);
    if (FunctionData* d = self->data) {
        // Broken open by the collector: the function is garbage and is never called again.
        d->spec.held.items = py::tuple();
        for (Param& p : d->spec.params) p.default_value = py::object();
        d->body = nullptr;
    }
    return 0;
}

PyObject* fn_repr(PyObject* obj) {
    auto* self = reinterpret_cast<KitFunction*>(obj);
    return PyUnicode_FromFormat("<function %U at %p>", self->qualname, obj);
}

// Builds an inspect.Signature from the parameter list and returns a new reference. Kinds are
// looked up by name on inspect.Parameter; one without a case in the switch would show as
// POSITIONAL_OR_KEYWORD.
PyObject* build_signature(KitFunction* self) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::list params;
    for (const Param& p : self->data->spec.params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
            case Kind::PositionalOnly: kind = "POSITIONAL_ONLY"; break;
            case Kind::Positional: kind = "POSITIONAL_OR_KEYWORD"; break;
            case Kind::VarPositional: kind = "VAR_POSITIONAL"; break;
            case Kind::KeywordOnly: kind = "KEYWORD_ONLY"; break;
            case Kind::VarKeyword: kind = "VAR_KEYWORD"; break;
        }
        // Without a default the argument is left out rather than passed as None, since None would
        // show as a real default, as in f(a=None).
        if (p.has_default())
            params.append(Parameter(p.name, Parameter.attr(kind), py::arg("default") = p.default_value));
        else
            params.append(Parameter(p.name, Parameter.attr(kind)));
    }
    return inspect.attr("Signature")(params).release().ptr();
}

// Returns a new reference to the cached object, built at the first read, so inspect is not
// imported here before someone asks for a signature. A failed build leaves the cache null and the
// next read tries again.
PyObject* get_signature(PyObject* obj, void*) {
    auto* self = reinterpret_cast<KitFunction*>(obj);
    if (!self->signature) {
        try {
            self->signature = build_signature(self);
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
    }
    Py_INCREF(self->signature);
    return self->signature;
}

// A null value means del f.__signature__: the field goes back to null and the next read builds the
// signature afresh. An assigned value is stored with no check of its type and does not change how
// bind treats a call.
int set_signature(PyObject* obj, PyObject* value, void*) {
    auto* self = reinterpret_cast<KitFunction*>(obj);
    Py_XINCREF(value);
    Py_XSETREF(self->signature, value);
    return 0;
}

template <size_t Offset>
PyObject* get_field(PyObject* obj, void*) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + Offset);
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}

// One setter for the plain object fields, instantiated with the field's offset in KitFunction.
// Python passes null for a del, which is refused. StringOnly is set for __name__ and __qualname__;
// fn_repr's %U depends on qualname being a str.
template <size_t Offset, bool StringOnly>
int set_field(PyObject* obj, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this function attribute");
        return -1;
    }
    if (StringOnly && !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "must be set to a string object");
        return -1;
    }
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + Offset);
    // The new reference is taken first, and Py_XSETREF stores it before dropping the old one, so
    // code run by the old value's destructor finds a valid field.
    Py_INCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

#define KIT_FIELD(f) offsetof(KitFunction, f)

// The two defaults attributes have no setter, so assigning to them raises AttributeError. bind
// reads the defaults from spec.params and would not see such a change.
PyGetSetDef fn_getset[] = {
    {"__name__", get_field<KIT_FIELD(name)>, set_field<KIT_FIELD(name), true>, nullptr, nullptr},
    {"__qualname__", get_field<KIT_FIELD(qualname)>, set_field<KIT_FIELD(qualname), true>, nullptr, nullptr},
    {"__module__", get_field<KIT_FIELD(module)>, set_field<KIT_FIELD(module), false>, nullptr, nullptr},
    {"__doc__", get_field<KIT_FIELD(doc)>, set_field<KIT_FIELD(doc), false>, nullptr, nullptr},
    {"__defaults__", get_field<KIT_FIELD(defaults)>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_field<KIT_FIELD(kwdefaults)>, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* fn_reduce(PyObject* obj, PyObject*) {
    // Pickled by reference, like a Python function: module + qualified name.
    auto* self = reinterpret_cast<KitFunction*>(obj);
    // pickle takes a str from __reduce__ as the name of a global, looks it up and checks that it
    // finds this very object. The function must therefore be reachable under its module and
    // qualified name.
    Py_INCREF(self->qualname);
    return self->qualname;
}

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

// PyType_FromSpec takes these two special names as the type's dict and weak reference offsets.
// Without them instances would accept neither new attributes nor weak references.
PyMemberDef fn_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(KitFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(KitFunction, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot fn_slots[] = {{Py_tp_call, reinterpret_cast<void*>(fn_call)},
                          {Py_tp_descr_get, reinterpret_cast<void*>(fn_get)},
                          {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
                          {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
                          {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
                          {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
                          {Py_tp_getset, fn_getset},
                          {Py_tp_methods, fn_methods},
                          {Py_tp_members, fn_members},
                          {0, nullptr}};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.f(x) as f(obj, x) without making the
// bound method, so fn_get has to keep binding in just that way. Py_TPFLAGS_HAVE_GC goes with
// fn_traverse and with allocation by PyObject_GC_New.
PyType_Spec fn_type_def = {"function", static_cast<int>(sizeof(KitFunction)), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR, fn_slots};

PyTypeObject* ready_type() {
    if (!function_type) {
        PyObject* t = PyType_FromSpec(&fn_type_def);
        if (!t) throw py::error_already_set();
        function_type = reinterpret_cast<PyTypeObject*>(t);
    }
    return function_type;
}

}  // namespace

// An empty py::object marks a required parameter; a default of None is passed as py::none() to the
// overload below.
Param arg(const char* name) { return Param{name, Kind::Positional, py::object()}; }
Param arg(const char* name, py::object d) { return Param{name, Kind::Positional, std::move(d)}; }
Param pos_only(const char* name, py::object d) { return Param{name, Kind::PositionalOnly, std::move(d)}; }
Param kw_only(const char* name, py::object d) { return Param{name, Kind::KeywordOnly, std::move(d)}; }
Param var_args(const char* name) { return Param{name, Kind::VarPositional, py::object()}; }
Param var_kwargs(const char* name) { return Param{name, Kind::VarKeyword, py::object()}; }

// Checks the parameter list, prepares the Python attributes and creates the object. A bad list
// throws std::logic_error; data stays in a unique_ptr until the object exists, so a throw before
// then frees it and leaves no half-made function behind.
py::object function(FunctionSpec spec, Body body) {
    PyTypeObject* type = ready_type();
    if (spec.qualname.empty()) spec.qualname = spec.name;
    auto data = std::make_unique<FunctionData>(FunctionData{std::move(spec), std::move(body)});
    std::vector<py::object> pos_defaults;
    py::dict kwdefaults;
    bool seen_default = false;
    for (size_t i = 0; i < data->spec.params.size(); ++i) {
        const Param& p = data->spec.params[i];
        switch (p.kind) {
            case Kind::PositionalOnly:
            case Kind::Positional:
                // Positional parameters must come first, because bind copies argument i straight
                // into slot i. The index test catches a keyword-only one ahead of them: for a,
                // keyword-only k, then b, b has i = 2 while n_positional is still 1.
                if (data->var_args >= 0 || data->var_kwargs >= 0 || i != data->n_positional)
                    throw std::logic_error("kit: positional parameter after *args or keyword-only: " + p.name);
                ++data->n_positional;
                // From the first default on, later positional parameters need one too, as in
                // Python. Keyword-only parameters are free of that rule.
                if (p.has_default()) {
                    seen_default = true;
                    pos_defaults.push_back(p.default_value);
                } else if (seen_default) {
                    throw std::logic_error("kit: required parameter after a default: " + p.name);
                }
                break;
            case Kind::VarPositional: data->var_args = static_cast<int>(i); break;
            case Kind::KeywordOnly:
                if (p.has_default()) kwdefaults[py::str(p.name)] = p.default_value;
                break;
            case Kind::VarKeyword: data->var_kwargs = static_cast<int>(i); break;
        }
    }
    // Everything that can fail is made before the object, which then only takes ownership.
    py::str name(data->spec.name), qualname(data->spec.qualname), module(data->spec.module);
    py::object doc = data->spec.doc ? py::object(py::str(*data->spec.doc)) : py::object(py::none());
    py::object defaults = py::none();
    if (!pos_defaults.empty()) {
        py::tuple t(pos_defaults.size());
        for (size_t i = 0; i < pos_defaults.size(); ++i) t[i] = pos_defaults[i];
        defaults = std::move(t);
    }
    py::object kwd = kwdefaults.empty() ? py::object(py::none()) : py::object(std::move(kwdefaults));

    // The fields of the fresh object are uninitialised and the collector does not see it yet. From
    // here to PyObject_GC_Track nothing may fail, and the fields that fn_traverse visits must have
    // a value by then.
    auto* f = PyObject_GC_New(KitFunction, type);
    if (!f) throw py::error_already_set();
    f->data = data.release();
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.release().ptr();
    f->defaults = defaults.release().ptr();
    f->kwdefaults = kwd.release().ptr();
    f->signature = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// Returns a borrowed handle; the tuple in the function's data keeps the item alive.
// PyTuple_GET_ITEM does no bounds check, so the index is tested first.
py::handle Args::held(size_t i) const {
    if (!held_ || i >= static_cast<size_t>(PyTuple_GET_SIZE(held_)))
        throw std::logic_error("kit: the function holds no item " + std::to_string(i));
    return PyTuple_GET_ITEM(held_, static_cast<Py_ssize_t>(i));
}

// Finds a parameter's position by a linear search over the names. bind lays out its slots in the
// same order, so the result is also the index of the argument.
size_t Args::index(const char* name) const {
    if (params_)
        for (size_t i = 0; i < params_->size(); ++i)
            if ((*params_)[i].name == name) return i;
    throw std::logic_error(std::string("kit: the function has no parameter ") + name);
}

}  // namespace kit
