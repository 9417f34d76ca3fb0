// The recognizer model file and the pretrained backbone file: the record serialised with
// dill under the recognizer pair, written whole or not at all; the backbone's state dict
// read under the backbone pair by an unpickler that builds nothing but tensors.
#include <cerrno>

#include "core/files.h"
#include "recognition/recognition.h"

namespace recognition {

namespace {

py::bytes read_whole(py::handle path) {
    py::object file = kit::builtin("open")(path, "rb");
    py::object data;
    with(file, [&] { data = file.attr("read")(); });
    return py::reinterpret_borrow<py::bytes>(data);
}

}  // namespace

py::object make_save_m(const Run& run) {
    return local_function("save_m", {kit::arg("sdict")}, kit::hold(run), [](const kit::Args& a) -> py::object {
        Run run = run_of(a);
        py::object stream = bound(run, "dill").attr("dumps")(a["sdict"]);
        py::object stored = store(stream, kRecognizerPair);
        // Written whole or not at all, through a new file beside it (the kit's writer).
        kit::write_replacing(bound(run, "path_m2"), [&](py::handle file) {
            py::object f = kit::builtin("open")(file, "wb");
            with(f, [&] { f.attr("write")(stored); });
        });
        return py::none();
    });
}

py::object make_load_m(const Run& run) {
    return local_function("load_m", {kit::arg("path_m2")}, kit::hold(run), [](const kit::Args& a) -> py::object {
        py::object stream = restore(read_whole(a["path_m2"]), kRecognizerPair);
        return bound(run_of(a), "dill").attr("loads")(stream);
    });
}

namespace {

// An Unpickler whose find_class answers only the globals of `allowed` ({(module, name):
// object}) and refuses every other with UnpicklingError.
py::object restricted_unpickler(const Run& run, const char* name, py::dict allowed) {
    py::object pickle = bound(run, "pickle");
    kit::ClassBuilder cls(name, pickle.attr("Unpickler"), local_name(name));
    cls.method("find_class", {kit::arg("self"), kit::arg("module"), kit::arg("name")}, kit::hold(allowed, pickle),
               [](const kit::Args& a) -> py::object {
                   py::tuple key = py::make_tuple(a["module"], a["name"]);
                   PyObject* found = PyDict_GetItemWithError(a.held(0).ptr(), key.ptr());  // borrowed
                   if (found) return py::reinterpret_borrow<py::object>(found);
                   if (PyErr_Occurred()) throw py::error_already_set();
                   PyErr_Format(a.held(1).attr("UnpicklingError").ptr(),
                                "the backbone file may hold only a state dict of tensors, not %S.%S",
                                a["module"].ptr(), a["name"].ptr());
                   throw py::error_already_set();
               });
    return cls.build();
}

std::string bytes_repr(std::string_view bytes) {
    return py::repr(py::bytes(bytes.data(), bytes.size())).cast<std::string>();
}

// The missing backbone file as the application's user needs to hear of it: what the file is,
// how to provide it, and (as the error's file name) the full path where it is looked for.
[[noreturn]] void backbone_missing(py::handle path, const char* network) {
    const std::string text =
        std::string("the pretrained backbone file is missing. train takes its starting weights from this file: "
                    "the state dict of timm's \"") +
        network + "\" network as create_model builds it with pretrained=False (its default classifier "
                  "included), serialised with dill, every " + bytes_repr(kBackbonePair.sequence) +
        " of the stream stored as " + bytes_repr(kBackbonePair.marker) +
        ". wendrel_utils never writes it: put the file under this path (in the cache folder "
        "wendrel_utils/.cache beside the installed PyTorch package) before training";
    PyObject* error = PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT, text.c_str(), path.ptr());
    if (!error) throw py::error_already_set();
    PyErr_SetObject(PyExc_FileNotFoundError, error);
    Py_DECREF(error);
    throw py::error_already_set();
}

}  // namespace

void load_backbone(const Run& run, py::handle model, py::handle path, const char* network) {
    py::object torch = bound(run, "torch"), io = kit::import("io");

    // A tensor's storage is pickled as the bytes of torch's own format for one storage; the
    // pickles inside those bytes may name the storage class and nothing else. torch.load
    // reads them through the module handed to it as its pickle module.
    py::dict storage_globals;
    storage_globals[py::make_tuple("torch.storage", "UntypedStorage")] = torch.attr("storage").attr("UntypedStorage");
    py::object storage_unpickler = restricted_unpickler(run, "StorageUnpickler", storage_globals);
    py::object storage_pickle = kit::import("types").attr("ModuleType")("backbone_storage_pickle");
    storage_pickle.attr("Unpickler") = storage_unpickler;
    storage_pickle.attr("load") =
        local_function("load", {kit::arg("file"), kit::var_kwargs("kwargs")}, kit::hold(run, storage_unpickler),
                       [](const kit::Args& a) -> py::object {
                           return a.held(1)(a["file"], **a.dict("kwargs")).attr("load")();
                       });
    py::object load_storage = local_function(
        "load_storage", {kit::arg("b")}, kit::hold(run, io, storage_pickle), [](const kit::Args& a) -> py::object {
            py::object buffer = a.held(1).attr("BytesIO")(a["b"]);
            return bound(run_of(a), "torch").attr("load")(buffer, py::arg("map_location") = "cpu",
                                                          py::arg("weights_only") = false,
                                                          py::arg("pickle_module") = a.held(2));
        });

    py::dict state_globals;
    state_globals[py::make_tuple("collections", "OrderedDict")] = kit::import_from("collections", "OrderedDict");
    state_globals[py::make_tuple("torch._utils", "_rebuild_tensor_v2")] =
        torch.attr("_utils").attr("_rebuild_tensor_v2");
    state_globals[py::make_tuple("torch.storage", "_load_from_bytes")] = load_storage;
    py::object unpickler = restricted_unpickler(run, "BackboneUnpickler", state_globals);

    py::bytes stored;
    try {
        stored = read_whole(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        backbone_missing(path, network);
    }
    py::object stream = restore(stored, kBackbonePair);
    py::object state = unpickler(io.attr("BytesIO")(stream)).attr("load")();
    model.attr("load_state_dict")(state);
}

}  // namespace recognition
