// A small test-only module that exercises the kit from Python.
#include <pybind11/pybind11.h>

#include "core/files.h"
#include "core/kit.h"

namespace py = pybind11;

namespace selftest {
// Binds small Python functions and classes, nearly all of them thin wrappers that pass their
// arguments to one part of the kit and hand back what it answers, so that Python tests can watch
// binding, errors, file writing, devices and class building. Set-up runs from top to bottom: the
// module is initialised first, then the globals are bound that later bodies look up by name, then
// the functions. Some state outlives a call: the shared default list, the object made once with
// its counter, and the module namespace, which tests can rebind.
void define_shade_kernels();  // shade_kernels.cpp
}

KIT_MODULE(_kit_selftest, m) {
    // When initialisation answers false, set-up ends here and nothing below is bound.
    if (!kit::init_module(m, "_kit_selftest")) return;
    // Must precede the check below, which reads os back through the module namespace. A requested
    // failure thus strikes with os bound but math and the functions still absent.
    kit::set_global("os", kit::import("os"));
    // Lets a test make the set-up fail half-way, as a missing library would.
    if (!kit::global("os").attr("environ").attr("get")("KIT_SELFTEST_FAIL").is_none())
        kit::raise(PyExc_LookupError, "set-up asked to fail");
    kit::set_global("math", kit::import("math"));
    py::list shared_default;  // one object for every call that omits `items`

    kit::def("add", {kit::arg("a"), kit::arg("b", py::int_(2)), kit::arg("items", shared_default)},
             [](const kit::Args& a) -> py::object {
                 // Borrowing makes no copy, so the append reaches the caller's list or the shared
                 // default. After add(1), which returns 3, a call add(5) returns 7 and leaves the
                 // default as [1, 5].
                 py::list items = py::reinterpret_borrow<py::list>(a[2]);
                 items.append(a[0]);
                 return a[0] + a[1];
             },
             std::string("Add b to a."));
    // The result lists the parameters in declared order. The keyword-only need has no default
    // although it follows flag, which has one; Python allows that order for keyword-only
    // parameters.
    kit::def("spread",
             {kit::arg("x"), kit::var_args("rest"), kit::kw_only("flag", py::bool_(false)), kit::kw_only("need"),
              kit::var_kwargs("extra")},
             [](const kit::Args& a) -> py::object {
                 return py::make_tuple(a[0], a[1], a[2], a[3], a[4]);
             });
    // Reads `math` from the module namespace on every call.
    kit::def("use_math", {kit::arg("x")},
             [](const kit::Args& a) -> py::object { return kit::global("math").attr("sqrt")(a[0]); });
    kit::def("say", {kit::arg("text")}, [](const kit::Args& a) -> py::object {
        kit::print({a[0], py::str("!")});
        return py::none();
    });
    kit::def("bare_assert", {kit::arg("ok")}, [](const kit::Args& a) -> py::object {
        kit::check(a[0].cast<bool>());
        return py::none();
    });
    // Each kind leaves by a different route: pybind11's exception classes, the kit's raise and
    // exit, or a plain C++ exception. An unknown kind falls through and returns None.
    kit::def("fail_as", {kit::arg("kind")}, [](const kit::Args& a) -> py::object {
        std::string k = a[0].cast<std::string>();
        if (k == "value") throw py::value_error("bad value");
        if (k == "index") kit::raise(PyExc_IndexError, "bad index");
        if (k == "key") throw py::key_error("bad key");
        if (k == "std") throw std::runtime_error("plain C++ failure");
        if (k == "exit") kit::exit(py::int_(3));
        if (k == "context") {
            try {
                // Looks up an unbound name to have a real Python error in hand, which is then
                // passed along when the second one is raised.
                kit::global("__not_bound__");
            } catch (py::error_already_set& e) {
                kit::raise_in_handler(e, PyExc_ValueError, "second");
            }
        }
        return py::none();
    });
    kit::def("unpack3", {kit::arg("value")}, [](const kit::Args& a) -> py::object {
        std::vector<py::object> items = kit::unpack(a[0], 3);
        return py::make_tuple(items[0], items[1], items[2]);
    });
    kit::def("import_from", {kit::arg("module"), kit::arg("name")}, [](const kit::Args& a) -> py::object {
        return kit::import_from(a[0].cast<std::string>().c_str(), a[1].cast<std::string>().c_str());
    });
    kit::def("round_even", {kit::arg("x")},
             [](const kit::Args& a) -> py::object { return kit::round_half_even(kit::to_double(a["x"])); });
    kit::def("as_text", {kit::arg("x")}, [](const kit::Args& a) -> py::object { return py::str(kit::str(a[0])); });
    kit::def("resolve_device", {kit::arg("gpu", py::int_(0))},
             [](const kit::Args& a) -> py::object { return kit::device::resolve(a[0]); });
    kit::def("to_device", {kit::arg("tensor"), kit::arg("device")}, [](const kit::Args& a) -> py::object {
        return kit::device::cuda_or_cpu(a["tensor"], a["device"]);
    });
    selftest::define_shade_kernels();
    // The kit's one writer: writer(file) writes the file it is handed, a path or (handed="file")
    // the new file open.
    kit::def("write_replacing", {kit::arg("path"), kit::arg("writer"), kit::arg("handed", py::str("path"))},
             [](const kit::Args& a) -> py::object {
                 // Any value other than "file" selects the path form, so a misspelt mode is not
                 // rejected here.
                 const bool file = kit::compare(a["handed"], py::str("file"), Py_EQ);
                 // The writer's return value is dropped; an error it raises travels out through
                 // the kit's function as a C++ exception.
                 kit::write_replacing(a["path"], [&](py::handle handed) { a["writer"](handed); },
                                      file ? kit::Handed::file : kit::Handed::path);
                 return py::none();
             });
    // One object made on first use; a make that raises leaves the next call to make it.
    kit::def("lasting", {kit::arg("fail")}, [](const kit::Args& a) -> py::object {
        // Both statics last as long as the process, so the outcome of one call depends on the
        // calls before it.
        static kit::Lasting once;
        static int makes = 0;
        const bool fail = kit::truth(a["fail"]);
        py::handle made = once.get([fail] {
            // Counted before the possible failure, so failed attempts show up in the number. If
            // the first call is lasting(True), it raises; lasting(False) then answers ("made", 2),
            // and later calls get that same tuple whatever they pass.
            ++makes;
            if (fail) kit::raise(PyExc_LookupError, "make failed");
            return py::make_tuple(py::str("made"), makes);
        });
        // The handle owns nothing, so the returned object takes a reference of its own beside the
        // one that the lasting object keeps.
        return py::reinterpret_borrow<py::object>(made);
    });
    kit::def("size_literal", {kit::arg("text")}, [](const kit::Args& a) -> py::object {
        // The callback supplies the error for refused text, so the tests can tell a refusal by its
        // message.
        return kit::size_text::literal(a["text"], [] { kit::raise(PyExc_ValueError, "refused"); });
    });
    kit::def("size_pair", {kit::arg("text")}, [](const kit::Args& a) -> py::object {
        auto [h, w] = kit::size_text::integer_pair(a["text"], [] { kit::raise(PyExc_ValueError, "refused"); });
        return py::make_tuple(h, w);
    });
    kit::def("plain_array", {kit::arg("obj")},
             [](const kit::Args& a) -> py::object { return py::bool_(kit::plain_array(a["obj"])); });
    kit::def("checked_device", {kit::arg("device")},
             [](const kit::Args& a) -> py::object { return kit::device::checked(a["device"]); });
    // Positional-only parameters, beside the other kinds, for the binding errors.
    kit::def("posonly", {kit::pos_only("a"), kit::pos_only("b", py::int_(2)), kit::arg("c", py::int_(3)),
                         kit::kw_only("d", py::int_(4))},
             [](const kit::Args& a) -> py::object { return py::make_tuple(a["a"], a["b"], a["c"], a["d"]); });
    kit::def("posonly_required", {kit::pos_only("path_yml")},
             [](const kit::Args& a) -> py::object { return a["path_yml"]; });
    // By Python's rules a positional-only name cannot be given by keyword, which leaves a keyword
    // called a or b free to land in kw.
    kit::def("posonly_kwargs", {kit::pos_only("a"), kit::pos_only("b", py::int_(2)), kit::var_kwargs("kw")},
             [](const kit::Args& a) -> py::object { return py::make_tuple(a["a"], a["b"], a["kw"]); });
    kit::def("kwonly_after", {kit::arg("x"), kit::kw_only("need"), kit::kw_only("also", py::int_(0))},
             [](const kit::Args& a) -> py::object { return py::make_tuple(a["x"], a["need"], a["also"]); });
    kit::def("empty_cache", {kit::arg("device")}, [](const kit::Args& a) -> py::object {
        kit::device::empty_cache(a[0]);
        return py::bool_(kit::device::is_cuda(a[0]));
    });

    // A class with a method, a class method, a static method, a read-only property.
    kit::ClassBuilder cb("Point", py::module_::import("builtins").attr("object"));
    cb.method("__init__", {kit::arg("self"), kit::arg("x", py::int_(0))}, [](const kit::Args& a) -> py::object {
        a[0].attr("x") = a[1];
        return py::none();
    });
    cb.method("shifted", {kit::arg("self"), kit::arg("dx")},
              [](const kit::Args& a) -> py::object { return py::object(a[0].attr("x")) + a[1]; });
    // Calls the class it was reached through, so on a subclass it makes an instance of that
    // subclass. No x is passed, which leaves x at its default of 0.
    cb.classmethod("origin", {kit::arg("cls")}, [](const kit::Args& a) -> py::object { return a[0](); });
    cb.staticmethod("twice", {kit::arg("v")}, [](const kit::Args& a) -> py::object { return a[0] * py::int_(2); });
    // Worked out at each read, so it follows later changes of x: with x at 3 it gives 6.
    cb.property("double_x", [](const kit::Args& a) -> py::object { return py::object(a[0].attr("x")) * py::int_(2); });
    kit::set_global("Point", cb.build());

    // Reads its arguments by name.
    kit::def("named", {kit::arg("first"), kit::arg("second", py::int_(10)), kit::kw_only("third", py::int_(100))},
             [](const kit::Args& a) -> py::object {
                 // Returned in another order than declared, so a mix-up of names and positions
                 // shows. named(1) gives (100, 10, 1, 10), the last item having gone through a C++
                 // int.
                 return py::make_tuple(a["third"], a["second"], a["first"], a.as<int>("second"));
             });
    // The name y is not declared, so this call reaches the kit's handling of an unknown argument
    // name.
    kit::def("bad_name", {kit::arg("x")}, [](const kit::Args& a) -> py::object { return a["y"]; });
    // A local class whose method holds the class itself: a cycle through a held object.
    kit::def("make_cycle", {}, [](const kit::Args&) -> py::object {
        kit::ClassBuilder local("_Cycle", py::tuple(), "make_cycle.<locals>._Cycle");
        // The dictionary is held by the method before the class exists and is filled only after
        // the build. That closes the cycle from class to method to dictionary to class, which
        // reference counting alone cannot free.
        py::dict box;
        local.method("me", {kit::arg("self")}, kit::hold(box),
                     [](const kit::Args& a) -> py::object { return kit::get_item(a.held(0), py::str("cls")); });
        py::object cls = local.build();
        box["cls"] = cls;
        return cls;
    });
    // The fast path stays while the name is still the set-up's own.
    kit::def("own_twice", {kit::arg("x")}, [](const kit::Args& a) -> py::object { return a["x"] * py::int_(2); });
    kit::def("uses_own_twice", {kit::arg("x")}, [](const kit::Args& a) -> py::object {
        // The first item tells which path ran: own_twice untouched gives ("fast", 8) for 4, while
        // a rebound one is called and its answer is tagged "bound".
        if (kit::still_own("own_twice")) return py::make_tuple(py::str("fast"), a["x"] * py::int_(2));
        return py::make_tuple(py::str("bound"), kit::global("own_twice")(a["x"]));
    });
    kit::def("python_ops", {kit::arg("a"), kit::arg("b")}, [](const kit::Args& a) -> py::object {
        // All five operations run on every call, so the arguments must support each of them. C++
        // does not fix the order in which they are evaluated, so where several would fail, a test
        // cannot count on which error appears.
        return py::make_tuple(kit::truth(a["a"]), kit::compare(a["a"], a["b"], Py_LT), kit::divide(a["a"], a["b"]),
                              kit::builtin("max")(a["a"], a["b"]), kit::to_double(a["a"]));
    });
    kit::def("get_slice", {kit::arg("seq"), kit::arg("start"), kit::arg("stop")}, [](const kit::Args& a) -> py::object {
        return kit::get_item(a["seq"], kit::slice(a["start"], a["stop"]));
    });

    // A new local class on every call.
    kit::def("make_local", {kit::arg("base")}, [](const kit::Args& a) -> py::object {
        kit::ClassBuilder local("_Local", a[0], "make_local.<locals>._Local");
        local.method("value", {kit::arg("self")}, [](const kit::Args&) -> py::object { return py::int_(7); });
        return local.build();
    });
}
