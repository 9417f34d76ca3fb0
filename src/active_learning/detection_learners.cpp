// The learners on a detector: BaseAL, built from separate arguments with the input size
// rounded to the backbone's multiple, and CFDExt, built from a configuration object whose size
// is taken as it is. Both read the feature list as the last of the detector's four items.
#include "active_learning/active_learning.h"
#include "core/kit.h"

namespace active_learning {

namespace {

py::object base_al_init(const kit::Args& a) {
    py::handle self = a["self"], model = a["model"];
    py::object size = size_pair(a["input_size"]);
    py::object sf = py::int_(kit::compare(a["backbone"], py::str("D7x"), Py_EQ) ? 256 : 128);
    size = round_sides(size, sf);
    py::object device = model_device(model);
    model.attr("eval")();
    py::list channels = probe_channels(model, device, size, Output::Detector);
    set_head(self, channels, a["f_nodes"], device);
    set_optimizer(self, a["init_lr"]);
    set_scheduler(self, a["epochs"]);
    if (!no_checkpoint(a["pretrained"])) load_checkpoint(self, a["pretrained"]);
    return py::none();
}

// Every setting is read from cfg at the moment it is used.
py::object cfd_ext_init(const kit::Args& a) {
    py::handle self = a["self"], model = a["model"], cfg = a["cfg"];
    py::object size = PyLong_CheckExact(cfg.attr("input_size").ptr())
                          ? py::object(py::make_tuple(cfg.attr("input_size"), cfg.attr("input_size")))
                          : py::object(cfg.attr("input_size"));
    py::object device = model_device(model);
    model.attr("eval")();
    py::list channels = probe_channels(model, device, size, Output::Detector);
    set_head(self, channels, a["f_nodes"], device);
    set_optimizer(self, cfg.attr("init_lr"));
    set_scheduler(self, cfg.attr("epochs"));
    if (!no_checkpoint(cfg.attr("pretrained"))) load_checkpoint(self, cfg.attr("pretrained"));
    return py::none();
}

}  // namespace

void define_cfd_ext() {
    kit::ClassBuilder cb("CFDExt", py::tuple());
    cb.method("__init__", {kit::arg("self"), kit::arg("model"), kit::arg("cfg"), kit::arg("f_nodes", py::int_(128))},
              cfd_ext_init);
    add_learner_methods(cb, false);
    kit::set_global("CFDExt", cb.build());
}

void define_detection_base_al() {
    kit::ClassBuilder cb("BaseAL", py::tuple());
    cb.method("__init__",
              {kit::arg("self"), kit::arg("model"), kit::arg("input_size"), kit::arg("init_lr"), kit::arg("epochs"),
               kit::arg("pretrained"), kit::arg("model_type"), kit::arg("backbone"),
               kit::arg("f_nodes", py::int_(128))},
              base_al_init);
    add_learner_methods(cb, true);
    kit::set_global("BaseAL", cb.build());
}

}  // namespace active_learning
