// Criterion: the per-image cross entropy, each image's mean over all of its pixels, the
// per-image loss vector that the learner's update takes.
#include <ATen/ATen.h>

#include "core/kit.h"
#include "core/torch/tensor.h"
#include "maskwright/maskwright.h"

namespace maskwright {

namespace {

py::object init(const kit::Args& a) {
    py::handle self = a["self"];
    kit::super(kit::global("Criterion"), self).attr("__init__")();
    py::setattr(self, "criterion", kit::global("nn").attr("CrossEntropyLoss")(py::arg("reduction") = "none"));
    return py::none();
}

py::object forward(const kit::Args& a) {
    py::object per_pixel = a["self"].attr("criterion")(a["pred"], a["target"]);
    // A loss map that asks for the torch-function protocol takes its mean through its own method.
    if (kit::overrides_torch_function(per_pixel)) return per_pixel.attr("mean")(py::make_tuple(1, 2));
    at::Tensor map = kit::tensor_arg(per_pixel, "per-pixel loss");
    at::Tensor per_image;
    {
        py::gil_scoped_release release;
        per_image = map.mean({1, 2});
    }
    return kit::wrap(per_image);
}

}  // namespace

void define_criterion() {
    kit::ClassBuilder cb("Criterion", kit::global("nn").attr("Module"));
    cb.method("__init__",
              {kit::arg("self"), kit::arg("flag_aux", py::bool_(false)), kit::arg("weight", py::none()),
               kit::arg("list_loss_weight", py::none())},
              init);
    cb.method("forward", {kit::arg("self"), kit::arg("pred"), kit::arg("target")}, forward);
    kit::set_global("Criterion", cb.build());
}

}  // namespace maskwright
