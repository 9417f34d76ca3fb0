// The pairwise ranking loss: image i is paired with its mirror image B - 1 - i, and each pair
// pays a hinge unless the predicted difference has the sign of the true one by at least the
// margin. Only the order of the true losses is learnt, not their scale.
#include <ATen/ATen.h>

#include <string>
#include <variant>

#include "active_learning/active_learning.h"
#include "core/kit.h"
#include "core/torch/tensor.h"

namespace active_learning {

namespace {

// A Python number keeps the scalar's place in type promotion; a tensor stays a tensor.
using Margin = std::variant<at::Scalar, at::Tensor>;

Margin margin_arg(py::handle margin) {
    if (kit::is_tensor(margin)) return kit::tensor_arg(margin, "margin");
    if (PyBool_Check(margin.ptr())) return at::Scalar(margin.ptr() == Py_True);
    if (PyLong_Check(margin.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(margin.ptr(), &overflow);
        if (!overflow) return at::Scalar(static_cast<int64_t>(v));
    }
    return at::Scalar(kit::to_double(margin));
}

// Checks taken with the interpreter lock held, before any tensor work.
void check_pairs(const at::Tensor& inputs, const at::Tensor& target) {
    if (inputs.dim() == 0)
        kit::raise(PyExc_ValueError, "_learning_loss needs at least two predicted losses to pair, got a 0-d tensor");
    if (inputs.size(0) < 2)
        kit::raise(PyExc_ValueError, "_learning_loss needs at least two predicted losses to pair, got " +
                                         std::to_string(inputs.size(0)));
    if (target.dim() == 0) kit::raise(PyExc_TypeError, "len() of a 0-d tensor");
}

at::Tensor loss_of(const at::Tensor& inputs, const at::Tensor& target, const Margin& margin) {
    py::gil_scoped_release release;
    at::Tensor d = inputs - inputs.flip(0);
    d = d.slice(0, 0, inputs.size(0) / 2);
    at::Tensor t = target - target.flip(0);
    t = t.slice(0, 0, target.size(0) / 2).detach();  // no gradient ever reaches the true losses
    at::Tensor signed_d = at::sign(t) * d;
    at::Tensor hinge = std::holds_alternative<at::Tensor>(margin) ? std::get<at::Tensor>(margin) - signed_d
                                                                   : at::rsub(signed_d, std::get<at::Scalar>(margin));
    hinge = at::clamp_min(hinge, 0);
    return (hinge.sum() / d.size(0)).mean();
}

py::object slice_to(py::handle stop) {
    py::object s = py::reinterpret_steal<py::object>(PySlice_New(nullptr, stop.ptr(), nullptr));
    if (!s) throw py::error_already_set();
    return s;
}

// The loss through the tensors' own methods and the library's functions, for tensors that ask
// for the torch-function protocol: each step reaches their __torch_function__, with the same
// refusals as the C++ path first.
py::object library_loss(py::handle inputs, py::handle target, py::handle margin) {
    if (inputs.attr("dim")().cast<int64_t>() == 0)
        kit::raise(PyExc_ValueError, "_learning_loss needs at least two predicted losses to pair, got a 0-d tensor");
    const int64_t b = inputs.attr("size")(0).cast<int64_t>();
    if (b < 2)
        kit::raise(PyExc_ValueError, "_learning_loss needs at least two predicted losses to pair, got " +
                                         std::to_string(b));
    if (target.attr("dim")().cast<int64_t>() == 0) kit::raise(PyExc_TypeError, "len() of a 0-d tensor");
    py::object torch = kit::global("torch");
    py::object in = py::reinterpret_borrow<py::object>(inputs), tg = py::reinterpret_borrow<py::object>(target);
    py::object d = kit::get_item(in - in.attr("flip")(0), slice_to(py::int_(b / 2)));
    py::object t = kit::get_item(tg - tg.attr("flip")(0), slice_to(py::int_(py::len(target) / 2))).attr("detach")();
    py::object signed_d = torch.attr("sign")(t) * d;
    py::object hinge = torch.attr("clamp")(py::reinterpret_borrow<py::object>(margin) - signed_d, py::arg("min") = 0);
    py::object total = hinge.attr("sum")();
    return kit::divide(total, d.attr("size")(0)).attr("mean")();
}

py::object learning_loss(const kit::Args& a) {
    if (kit::overrides_torch_function(a["inputs"]) || kit::overrides_torch_function(a["target"]) ||
        kit::overrides_torch_function(a["margin"]))
        return library_loss(a["inputs"], a["target"], a["margin"]);
    at::Tensor inputs = kit::tensor_arg(a["inputs"], "inputs");
    at::Tensor target = kit::tensor_arg(a["target"], "target");
    Margin margin = margin_arg(a["margin"]);
    check_pairs(inputs, target);
    return kit::wrap(loss_of(inputs, target, margin));
}

}  // namespace

at::Tensor ranking_loss(const at::Tensor& inputs, const at::Tensor& target) {
    check_pairs(inputs, target);
    return loss_of(inputs, target, Margin(at::Scalar(1.0)));
}

void define_learning_loss() {
    kit::def("_learning_loss", {kit::arg("inputs"), kit::arg("target"), kit::arg("margin", py::float_(1.0))},
             learning_loss);
}

}  // namespace active_learning
