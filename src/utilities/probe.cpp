// get_feature_dim: the feature shape that the first children of a model give for a
// random three-channel image. The probe leaves the model's buffers as it found them.
#include <string>
#include <tuple>
#include <vector>

#include "utilities.h"

namespace utilities {

namespace {

// A forward pass in training mode updates normalisation statistics (and their batch
// counters) from whatever it is given; a random probe batch must not leave its mark on
// the application's model, often a pretrained one.
class BufferSnapshot {
public:
    explicit BufferSnapshot(py::handle net) {
        for (py::handle module : net.attr("modules")()) {
            py::dict buffers = module.attr("_buffers");
            for (auto item : buffers) {
                if (item.second.is_none()) continue;
                py::object tensor = py::reinterpret_borrow<py::object>(item.second);
                saved_.emplace_back(py::reinterpret_borrow<py::object>(module), py::reinterpret_borrow<py::object>(item.first),
                                    tensor, tensor.attr("detach")().attr("clone")());
            }
        }
    }

    void restore() {
        for (auto& [module, name, tensor, copy] : saved_) {
            tensor.attr("detach")().attr("copy_")(copy);
            py::dict buffers = module.attr("_buffers");
            buffers[name] = tensor;  // a layer may have rebound its buffer to a new tensor
        }
    }

private:
    std::vector<std::tuple<py::object, py::object, py::object, py::object>> saved_;
};

py::object probe(py::handle torch, py::handle model, py::handle index, py::handle input_size,
                 py::handle lead) {
    py::object params = py::iter(model.attr("parameters")());
    PyObject* first = PyIter_Next(params.ptr());
    if (!first) {
        if (PyErr_Occurred()) throw py::error_already_set();
        kit::raise(PyExc_StopIteration, "");  // a model without parameters
    }
    py::object device = py::reinterpret_steal<py::object>(first).attr("device");

    py::list children(model.attr("children")());
    py::object stop_slice = py::reinterpret_steal<py::object>(PySlice_New(nullptr, index.ptr(), nullptr));
    if (!stop_slice) throw py::error_already_set();
    py::tuple chosen(kit::get_item(children, stop_slice));
    py::object sequence = torch.attr("nn").attr("Sequential")(*chosen);
    sequence = sequence.attr("to")(device);

    BufferSnapshot snapshot(sequence);
    py::object output;
    try {
        PyObject* shape = PyNumber_Add(lead.ptr(), input_size.ptr());
        if (!shape) throw py::error_already_set();
        py::object batch = torch.attr("rand")(py::reinterpret_steal<py::object>(shape)).attr("to")(device);
        output = sequence(batch);
    } catch (...) {
        snapshot.restore();
        throw;
    }
    snapshot.restore();
    return output.attr("shape");
}

}  // namespace

void define_get_feature_dim() {
    // Built once: the batch and channel counts put before the probe size, and the slice
    // that drops the batch axis of the output shape.
    py::tuple lead = py::make_tuple(1, 3);
    py::object drop_batch = py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
    py::int_ zero(0), one(1);

    kit::def("get_feature_dim", {kit::arg("input_size"), kit::arg("model"), kit::arg("index")},
             kit::hold(lead, drop_batch, zero, one), [](const kit::Args& a) -> py::object {
                 py::handle lead = a.held(0), drop_batch = a.held(1), zero = a.held(2), one = a.held(3);
                 py::object input_size = a["input_size"];
                 // Told apart by exact type: a bool is no size, a str subclass no text.
                 if (PyLong_CheckExact(input_size.ptr())) {
                     input_size = py::make_tuple(input_size, input_size);
                 } else if (PyUnicode_CheckExact(input_size.ptr())) {
                     py::object value = kit::size_text::literal(input_size, [&input_size] {
                         kit::raise(PyExc_ValueError, "input_size is not a literal: " + py::repr(input_size).cast<std::string>());
                     });
                     input_size = py::make_tuple(kit::get_item(value, zero), kit::get_item(value, one));
                 }
                 // Any failure of the probe answers None; interrupts and exits still go through.
                 try {
                     py::object shape = probe(kit::global("torch"), a["model"], a["index"], input_size, lead);
                     return kit::get_item(shape, drop_batch);
                 } catch (py::error_already_set& e) {
                     if (!e.matches(PyExc_Exception)) throw;
                 } catch (py::builtin_exception&) {  // C++-side conversion failures
                 }
                 return py::none();
             });
}

}  // namespace utilities
