// The project file and the configuration object: `Params` loads the YAML document, and
// `config` copies every top-level key of it into an attribute.
#include "recognition/recognition.h"

namespace recognition {

py::object make_params_class(const Run& run) {
    kit::ClassBuilder cls("Params", py::tuple(), local_name("Params"));

    cls.method("__init__", {kit::arg("self"), kit::arg("project_file")}, kit::hold(run),
               [](const kit::Args& a) -> py::object {
                   py::object file = kit::builtin("open")(a["project_file"]);
                   py::object text;
                   with(file, [&] { text = file.attr("read")(); });
                   py::setattr(a["self"], "params", bound(run_of(a), "yaml").attr("safe_load")(text));
                   return py::none();
               });

    // A key that the file lacks reads as None.
    cls.method("__getattr__", {kit::arg("self"), kit::arg("item")}, [](const kit::Args& a) -> py::object {
        // `params` is read from the instance itself: an object without it (a failed
        // __init__) must not recurse into this method.
        PyObject* dict = PyObject_GenericGetDict(a["self"].ptr(), nullptr);
        if (!dict) throw py::error_already_set();
        py::object own = py::reinterpret_steal<py::object>(dict);
        PyObject* params = PyDict_GetItemString(own.ptr(), "params");  // borrowed
        if (!params) {
            py::str item(a["item"]);
            PyErr_Format(PyExc_AttributeError, "'Params' object has no attribute '%U'", item.ptr());
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(params).attr("get")(a["item"], py::none());
    });

    return cls.build();
}

py::object make_config_class(const Run& run) {
    kit::ClassBuilder cls("config", py::tuple(), local_name("config"));

    cls.method("__init__", {kit::arg("self"), kit::arg("args")}, [](const kit::Args& a) -> py::object {
        py::handle self = a["self"], args = a["args"];
        for (py::handle key : args.attr("params")) {
            PyObject* value = PyObject_GetAttr(args.ptr(), key.ptr());
            if (!value) throw py::error_already_set();
            int failed = PyObject_SetAttr(self.ptr(), key.ptr(), value);
            Py_DECREF(value);
            if (failed) throw py::error_already_set();
        }
        return py::none();
    });

    return cls.build();
}

}  // namespace recognition
