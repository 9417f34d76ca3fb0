// The constructor steps that every learner shares: the model's device, the input size, the
// probe pass that reads the channel counts of the feature list, the head with its loss,
// optimiser and schedule, and the head checkpoint.
#include <c10/core/GradMode.h>

#include "active_learning/active_learning.h"
#include "core/kit.h"

namespace active_learning {

namespace {

// `second` raised while `first` was being handled: the first becomes its context, as an
// error raised inside a Python except block carries the handled one.
void chain(py::error_already_set& second, py::error_already_set& first) {
    py::handle value = second.value(), handled = first.value();
    if (!value || !handled || value.is(handled)) return;
    py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(value.ptr()));
    if (context) return;  // chained inside the load already
    PyException_SetContext(value.ptr(), handled.inc_ref().ptr());
}

}  // namespace

py::object model_device(py::handle model) {
    return kit::builtin("next")(model.attr("parameters")()).attr("device");
}

py::object size_pair(py::handle size) {
    if (PyLong_CheckExact(size.ptr())) return py::make_tuple(size, size);
    return py::reinterpret_borrow<py::object>(size);
}

py::object round_sides(py::handle size, py::handle sf) {
    py::object round = kit::builtin("round"), to_int = kit::builtin("int");
    auto side = [&](int i) {
        py::object quotient = kit::divide(kit::get_item(size, py::int_(i)), sf);
        return to_int(round(quotient)) * py::reinterpret_borrow<py::object>(sf);
    };
    py::object h = side(0);
    py::object w = side(1);
    return py::make_tuple(h, w);
}

py::list probe_channels(py::handle model, py::handle device, py::handle size, Output output) {
    py::object torch = kit::global("torch");
    py::list kept;
    {
        c10::NoGradGuard no_grad;
        py::object shape = py::make_tuple(1, 3) + py::reinterpret_borrow<py::object>(size);
        py::object batch = torch.attr("rand")(shape).attr("to")(device);
        py::object out = model(batch);
        auto arrays = [](py::handle maps) {
            py::list list;
            for (py::handle m : maps) list.append(m.attr("cpu")().attr("numpy")());
            return list;
        };
        if (output == Output::Detector) {
            for (int i = 0; i < 3; ++i) kept.append(kit::get_item(out, py::int_(i)).attr("cpu")());
            kept.append(arrays(kit::get_item(out, py::int_(3))));
        } else {
            kept.append(kit::get_item(out, py::int_(0)).attr("cpu")().attr("numpy")());
            kept.append(arrays(kit::get_item(out, py::int_(1))));
        }
    }
    py::list channels;
    for (py::handle array : kit::get_item(kept, py::int_(-1)))
        channels.append(kit::get_item(array.attr("shape"), py::int_(1)));
    kit::device::empty_cache(device);
    kept = py::list();
    kit::global("gc").attr("collect")();
    return channels;
}

void set_head(py::handle self, py::handle channels, py::handle f_nodes, py::handle device) {
    py::setattr(self, "extractor", kit::global("CFD")(channels, f_nodes).attr("to")(device));
    py::setattr(self, "criterion", kit::global("_learning_loss"));
}

void set_optimizer(py::handle self, py::handle init_lr) {
    py::object optim = kit::global("torch").attr("optim");
    py::object params = self.attr("extractor").attr("parameters")();
    py::setattr(self, "optimizer", optim.attr("Adam")(params, py::arg("lr") = init_lr, py::arg("amsgrad") = true));
}

void set_scheduler(py::handle self, py::handle epochs) {
    py::object schedules = kit::global("torch").attr("optim").attr("lr_scheduler");
    py::setattr(self, "scheduler",
                schedules.attr("CosineAnnealingLR")(self.attr("optimizer"), py::arg("T_max") = epochs));
}

bool no_checkpoint(py::handle pretrained) { return PyBool_Check(pretrained.ptr()); }

void load_checkpoint(py::handle self, py::handle pretrained) {
    // Weights only: a checkpoint is data, and nothing in it may run code when it is read.
    py::object checkpoint = kit::global("torch").attr("load")(pretrained, py::arg("weights_only") = true);
    py::object extractor = self.attr("extractor");
    py::str entry("cfdext_state_dict");
    try {
        extractor.attr("load_state_dict")(kit::get_item(checkpoint, entry));
    } catch (py::error_already_set& first) {
        // A head saved inside a multi-device wrapper: the same weights under "module." keys.
        try {
            py::dict converted;
            for (py::handle item : kit::get_item(checkpoint, entry).attr("items")()) {
                std::vector<py::object> kv = kit::unpack(item, 2);
                converted[kv[0].attr("replace")("module.", "")] = kv[1];
            }
            extractor.attr("load_state_dict")(converted);
        } catch (py::error_already_set& second) {
            chain(second, first);
            throw;
        }
    }
}

}  // namespace active_learning
