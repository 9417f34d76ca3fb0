// The learner methods: one optimiser step of the head on a batch, the schedule's step, the
// confidence of a batch and the head's weights. They work on the head and its optimiser only;
// the application's network, its graph and its tensors are never touched.
#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <string>

#include "active_learning/active_learning.h"
#include "core/kit.h"
#include "core/torch/tensor.h"

namespace active_learning {

namespace {

// item.detach(): in C++ for a plain tensor or parameter, through the method under a torch
// function mode.
py::object detached(py::handle item, py::handle tensor_cls, py::handle parameter_cls) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(item.ptr()));
    if ((type.is(tensor_cls) || type.is(parameter_cls)) && !kit::overrides_torch_function(item))
        return kit::wrap(kit::tensor_arg(item, "feature map").detach());
    return item.attr("detach")();
}

// The ranking loss pairs images, so a batch of fewer than two is refused before the head
// runs, in words about the batch (the head and the loss would fail on a reshape or a 0-d
// tensor): the weights, the optimiser's moments and the schedule are left as they were.
// The images are counted as the head counts them, by the first dimension of the first map
// when it has the [B, C, H, W] layout; other maps are left to the head's own error.
void check_batch(const py::list& maps) {
    if (maps.empty() || !kit::is_tensor(maps[0])) return;
    at::Tensor first = kit::tensor_arg(maps[0], "feature map");
    if (first.dim() != 4) return;
    if (first.size(0) < 2)
        kit::raise(PyExc_ValueError,
                   "update needs at least two images, got " + std::to_string(first.size(0)));
}

py::object update(const kit::Args& a) {
    py::handle self = a["self"];
    self.attr("extractor").attr("train")();
    self.attr("optimizer").attr("zero_grad")();
    py::object torch = kit::global("torch");
    py::object tensor_cls = torch.attr("Tensor"), parameter_cls = torch.attr("nn").attr("Parameter");
    py::list maps;
    for (py::handle item : a["features"]) maps.append(detached(item, tensor_cls, parameter_cls));
    check_batch(maps);
    py::object pred_loss = self.attr("extractor")(maps);
    if (kit::overrides_torch_function(pred_loss) || kit::overrides_torch_function(a["target_loss"])) {
        // Tensors that ask for the torch-function protocol: every step through their own methods.
        py::object loss = self.attr("criterion")(pred_loss.attr("squeeze")(), a["target_loss"]);
        loss.attr("backward")();
        self.attr("optimizer").attr("step")();
        return loss;
    }
    at::Tensor squeezed = kit::tensor_arg(pred_loss, "predicted losses").squeeze();
    py::object criterion = self.attr("criterion");
    if (criterion.is(a.held(0))) {
        // The learner's own loss: computed and back-propagated without a round through Python.
        at::Tensor loss = ranking_loss(squeezed, kit::tensor_arg(a["target_loss"], "target"));
        {
            py::gil_scoped_release release;
            loss.backward();
        }
        self.attr("optimizer").attr("step")();
        return kit::wrap(loss);
    }
    py::object loss = criterion(kit::wrap(squeezed), a["target_loss"]);
    loss.attr("backward")();
    self.attr("optimizer").attr("step")();
    return loss;
}

py::object step(const kit::Args& a) {
    a["self"].attr("scheduler").attr("step")(a["loss"]);
    return py::none();
}

py::object get_confidence(const kit::Args& a) {
    py::handle self = a["self"];
    self.attr("extractor").attr("eval")();
    at::Tensor confidence;
    {
        at::NoGradGuard no_grad;
        py::object pred_loss = self.attr("extractor")(a["features"]);
        if (kit::overrides_torch_function(pred_loss)) return kit::global("torch").attr("sigmoid")(pred_loss);
        at::Tensor p = kit::tensor_arg(pred_loss, "predicted losses");
        py::gil_scoped_release release;
        confidence = at::sigmoid(p);
    }
    return kit::wrap(confidence);
}

py::object state_dict(const kit::Args& a) { return a["self"].attr("extractor").attr("state_dict")(); }

}  // namespace

void add_learner_methods(kit::ClassBuilder& cls, bool with_state_dict) {
    cls.method("update", {kit::arg("self"), kit::arg("features"), kit::arg("target_loss")},
               kit::hold(kit::own("_learning_loss")), update);
    cls.method("step", {kit::arg("self"), kit::arg("loss")}, step);
    cls.method("get_confidence", {kit::arg("self"), kit::arg("features")}, get_confidence);
    if (with_state_dict) cls.method("state_dict", {kit::arg("self")}, state_dict);
}

}  // namespace active_learning
