// BaseAL of the segmentation module: the learner's constructor on a segmenter, whose output
// holds the class scores and then the feature list; the input size is rounded to multiples of
// 32 for "SegFormer" only. The methods are the shared learner methods.
#include "active_learning/active_learning.h"
#include "core/kit.h"
#include "maskwright/maskwright.h"

namespace maskwright {

namespace {

py::object init(const kit::Args& a) {
    py::handle self = a["self"], model = a["model"];
    py::object sf = py::int_(32);
    py::object device = active_learning::model_device(model);
    py::object size = active_learning::size_pair(a["input_size"]);
    if (kit::compare(a["model_type"], py::str("SegFormer"), Py_EQ)) size = active_learning::round_sides(size, sf);
    model.attr("eval")();
    py::list channels = active_learning::probe_channels(model, device, size, active_learning::Output::Segmenter);
    active_learning::set_head(self, channels, a["f_nodes"], device);
    active_learning::set_optimizer(self, a["init_lr"]);
    active_learning::set_scheduler(self, a["epochs"]);
    if (!active_learning::no_checkpoint(a["pretrained"])) active_learning::load_checkpoint(self, a["pretrained"]);
    return py::none();
}

}  // namespace

void define_base_al() {
    kit::ClassBuilder cb("BaseAL", py::tuple());
    cb.method("__init__",
              {kit::arg("self"), kit::arg("model"), kit::arg("input_size"), kit::arg("init_lr"), kit::arg("epochs"),
               kit::arg("pretrained"), kit::arg("model_type"), kit::arg("f_nodes", py::int_(128))},
              init);
    active_learning::add_learner_methods(cb, true);
    kit::set_global("BaseAL", cb.build());
}

}  // namespace maskwright
