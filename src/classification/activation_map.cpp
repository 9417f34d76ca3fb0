// The contrastive class-activation map IC: the last feature map weighted by the difference of
// the head's rows of each image's top and lowest class, summed over the channels and over a
// 3 x 3 neighbourhood (the map grows by one cell per side), then resized bilinearly.
#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <string>

#include "classification/classification.h"
#include "core/kit.h"
#include "core/torch/tensor.h"

namespace classification {

namespace {

// (H, W) of an int or of a list or tuple of two ints; false for every other form, which the
// library's own interpolate then reads (and rejects in its own words).
bool target_size(py::handle shape, std::vector<int64_t>& size) {
    auto exact_int = [](py::handle h, int64_t& v) {
        if (!PyLong_CheckExact(h.ptr())) return false;
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        return overflow == 0 && !(v == -1 && PyErr_Occurred());
    };
    int64_t h = 0, w = 0;
    if (exact_int(shape, h)) {
        size = {h, h};
        return true;
    }
    if (PyTuple_CheckExact(shape.ptr()) || PyList_CheckExact(shape.ptr())) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(shape);
        if (seq.size() == 2 && exact_int(py::object(seq[0]), h) && exact_int(py::object(seq[1]), w)) {
            size = {h, w};
            return true;
        }
    }
    return false;
}

// The summed map [B, 1, h + 2, w + 2] on the device of the inputs. The channel sum runs as one
// batched product of the contrastive weights with the feature map, and the 3 x 3 box sum on the
// single-channel result: the same sum as one convolution of the weighted map with a kernel of
// ones over all channels, without the full-size weighted temporary.
at::Tensor summed_map(const at::Tensor& weight_head, const at::Tensor& pred, const at::Tensor& feature, int64_t b,
                      int64_t c) {
    at::Tensor top = weight_head.index({pred.argmax(1)});
    at::Tensor low = weight_head.index({pred.argmin(1)});
    top.sub_(low);
    at::Tensor weights = top.view({b, c, 1, 1});
    // The weighted map meets a float32 kernel of ones on the device of the scores.
    const at::ScalarType product = at::result_type(weights, feature);
    if (product != at::kFloat)
        TORCH_CHECK(false, "expected scalar type ", c10::toString(product), " but found Float");
    if (weights.device() != feature.device() || feature.device() != pred.device())
        TORCH_CHECK(false, "Expected all tensors to be on the same device, but found at least two devices, ",
                    feature.device(), " and ", pred.device(), "!");
    const int64_t h = feature.size(2), w = feature.size(3);
    at::Tensor channel_sum = at::bmm(weights.view({b, 1, c}).to(at::kFloat),
                                     feature.to(at::kFloat).reshape({b, c, h * w}));
    at::Tensor box = at::ones({1, 1, 3, 3}, feature.options().dtype(at::kFloat));
    return at::conv2d(channel_sum.view({b, 1, h, w}), box, {}, 1, 2);
}

// The summed map through the tensors' own methods and the library's functions, the same
// operations as summed_map in the same order, for inputs that ask for the torch-function
// protocol: every step reaches their __torch_function__. Runs under no-grad.
py::object library_summed_map(py::handle head, py::handle feature, py::handle pred) {
    py::object torch = kit::global("torch");
    py::object weight_head = head.attr("weight").attr("squeeze")();
    std::vector<py::object> shape = kit::unpack(feature.attr("shape"), 4);
    py::object b = shape[0], c = shape[1], h = shape[2], w = shape[3];
    py::object top = kit::get_item(weight_head, pred.attr("argmax")(1));
    py::object low = kit::get_item(weight_head, pred.attr("argmin")(1));
    top.attr("sub_")(low);
    py::object weights = top.attr("view")(b, c, 1, 1);
    // The checks of summed_map, in its words.
    py::object product = torch.attr("result_type")(weights, feature);
    py::object float32 = torch.attr("float32");
    if (!product.is(float32)) {
        const at::ScalarType type =
            kit::tensor_arg(torch.attr("empty")(0, py::arg("dtype") = product), "dtype").scalar_type();
        kit::raise(PyExc_RuntimeError, std::string("expected scalar type ") + c10::toString(type) + " but found Float");
    }
    py::object on = weights.attr("device"), feature_on = feature.attr("device"), pred_on = pred.attr("device");
    if (kit::compare(on, feature_on, Py_NE) || kit::compare(feature_on, pred_on, Py_NE))
        kit::raise(PyExc_RuntimeError,
                   "Expected all tensors to be on the same device, but found at least two devices, " +
                       py::str(feature_on).cast<std::string>() + " and " + py::str(pred_on).cast<std::string>() + "!");
    py::object channel_sum = torch.attr("bmm")(weights.attr("view")(b, 1, c).attr("float")(),
                                               py::reinterpret_borrow<py::object>(feature).attr("float")().attr(
                                                   "reshape")(b, c, h * w));
    py::object box = torch.attr("ones")(1, 1, 3, 3, py::arg("dtype") = float32, py::arg("device") = feature_on);
    return torch.attr("nn").attr("functional").attr("conv2d")(channel_sum.attr("view")(b, 1, h, w), box,
                                                              py::arg("stride") = 1, py::arg("padding") = 2);
}

py::object library_ic(py::handle head, py::handle feature, py::handle pred, py::handle target_shape) {
    py::object cam;
    {
        at::NoGradGuard no_grad;
        cam = library_summed_map(head, feature, pred);
    }
    py::object interpolate = kit::global("torch").attr("nn").attr("functional").attr("interpolate");
    py::object resized = interpolate(cam.attr("cpu")(), py::arg("size") = target_shape, py::arg("mode") = "bilinear");
    return resized.attr("numpy")().attr("transpose")(0, 2, 3, 1);
}

py::object ic(const kit::Args& a) {
    py::handle model = a["model"];
    model.attr("eval")();
    py::list children(model.attr("children")());
    if (children.empty()) kit::raise(PyExc_IndexError, "list index out of range");
    py::object head = children[children.size() - 1];
    py::dict kwargs = a.dict("kwargs");
    py::object feature_obj = kit::get_item(kwargs, py::str("feature"));
    py::object pred_obj = kit::get_item(kwargs, py::str("pred"));
    if (kit::overrides_torch_function(feature_obj) || kit::overrides_torch_function(pred_obj) ||
        kit::overrides_torch_function(head.attr("weight")))
        return library_ic(head, feature_obj, pred_obj, a["target_shape"]);

    at::Tensor cam;
    {
        at::NoGradGuard no_grad;
        at::Tensor weight_head = kit::tensor_arg(head.attr("weight"), "weight").squeeze();
        // What the steps read of the inputs first: the feature map's shape, the scores' argmax
        // (AttributeError for objects without them).
        std::vector<py::object> shape = kit::unpack(feature_obj.attr("shape"), 4);
        at::Tensor feature = kit::tensor_arg(feature_obj, "feature");
        const int64_t b = shape[0].cast<int64_t>(), c = shape[1].cast<int64_t>();
        if (!kit::is_tensor(pred_obj)) py::getattr(pred_obj, "argmax");
        at::Tensor pred = kit::tensor_arg(pred_obj, "pred");
        py::gil_scoped_release release;
        cam = summed_map(weight_head, pred, feature, b, c);
    }

    std::vector<int64_t> size;
    at::Tensor resized;
    if (target_size(a["target_shape"], size)) {
        py::gil_scoped_release release;
        resized = at::upsample_bilinear2d(cam.cpu(), size, false);
    } else {
        py::object interpolate = kit::global("torch").attr("nn").attr("functional").attr("interpolate");
        resized = kit::tensor_arg(
            interpolate(kit::wrap(cam.cpu()), py::arg("size") = a["target_shape"], py::arg("mode") = "bilinear"),
            "interpolate");
    }
    return kit::wrap(resized).attr("numpy")().attr("transpose")(0, 2, 3, 1);
}

}  // namespace

void define_ic() { kit::def("IC", {kit::arg("model"), kit::arg("target_shape"), kit::var_kwargs("kwargs")}, ic); }

}  // namespace classification
