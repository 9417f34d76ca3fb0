// Decoding regression offsets against anchors into boxes, and clipping boxes to the batch.
#include <ATen/ATen.h>

#include "boxwright/boxwright.h"
#include "boxwright/tensors.h"
#include "core/torch/tensor.h"
#include "core/kit.h"

namespace boxwright {

namespace {

using at::indexing::Ellipsis;

// Ellipsis keeps every leading dimension, so the last one is dropped and a [batch, boxes, 4] input
// gives a [batch, boxes] view of column k.
at::Tensor component(const at::Tensor& t, int64_t k) { return t.index({Ellipsis, k}); }

// Anchors (y1, x1, y2, x2) and offsets (dy, dx, dh, dw) to boxes (x1, y1, x2, y2).
at::Tensor decode(const at::Tensor& anchors, const at::Tensor& regression) {
    // For example, anchor (10, 20, 30, 60) has centre y 20 and x 40, height 20 and width 40.
    // Offsets (0.5, 0, 0, ln 2) then give height 20, width 80, centre y 30 and x 40, so the box is
    // (0, 20, 80, 40).
    at::Tensor y_centers_a = (component(anchors, 0) + component(anchors, 2)) / 2;
    at::Tensor x_centers_a = (component(anchors, 1) + component(anchors, 3)) / 2;
    at::Tensor ha = component(anchors, 2) - component(anchors, 0);
    at::Tensor wa = component(anchors, 3) - component(anchors, 1);

    // Size offsets are logarithmic: zero keeps the anchor's size, and the exponential keeps the
    // scale factor from going negative.
    at::Tensor w = component(regression, 3).exp() * wa;
    at::Tensor h = component(regression, 2).exp() * ha;
    // Centre offsets are fractions of the anchor's size, so the same offset moves a large anchor
    // further than a small one.
    at::Tensor y_centers = component(regression, 0) * ha + y_centers_a;
    at::Tensor x_centers = component(regression, 1) * wa + x_centers_a;

    at::Tensor ymin = y_centers - h / 2;
    at::Tensor xmin = x_centers - w / 2;
    at::Tensor ymax = y_centers + h / 2;
    at::Tensor xmax = x_centers + w / 2;
    // Each side is [batch, boxes], so stacking on dimension 2 makes the sides the last dimension.
    // The order changes here from the anchors' y first to x first, which the clipping below relies
    // on.
    return at::stack({xmin, ymin, xmax, ymax}, 2);
}

// The Python steps of the two (see steps:: in tensors.h).
py::object plain_decode(py::handle anchors, py::handle regression) {
    using steps::last;
    // Centres are divided by a Python int and half sizes by a float, and arguments with their own
    // operators see that difference.
    const py::object two = py::int_(2), half_divisor = py::float_(2.0);
    py::object y_centers_a = (last(anchors, 0) + last(anchors, 2)) / two;
    py::object x_centers_a = (last(anchors, 1) + last(anchors, 3)) / two;
    py::object ha = last(anchors, 2) - last(anchors, 0);
    py::object wa = last(anchors, 3) - last(anchors, 1);
    py::object w = last(regression, 3).attr("exp")() * wa;
    py::object h = last(regression, 2).attr("exp")() * ha;
    py::object y_centers = last(regression, 0) * ha + y_centers_a;
    py::object x_centers = last(regression, 1) * wa + x_centers_a;
    py::object ymin = y_centers - h / half_divisor;
    py::object xmin = x_centers - w / half_divisor;
    py::object ymax = y_centers + h / half_divisor;
    py::object xmax = x_centers + w / half_divisor;
    py::list sides;
    for (py::handle t : {xmin, ymin, xmax, ymax}) sides.append(t);
    return steps::torch("stack")(sides, py::arg("dim") = 2);
}

// Each side is read, clamped into a new value and written back into the passed object, so the
// caller's boxes change and the same object is returned.
py::object plain_clip(py::handle boxes, int64_t height, int64_t width) {
    using steps::torch;
    const py::object all = kit::slice(py::none(), py::none());
    // Builds the Python index [:, :, k], which selects one side of every box in the batch.
    auto side = [&](int k) { return py::make_tuple(all, all, k); };
    steps::set_item(boxes, side(0), torch("clamp")(kit::get_item(boxes, side(0)), py::arg("min") = 0));
    steps::set_item(boxes, side(1), torch("clamp")(kit::get_item(boxes, side(1)), py::arg("min") = 0));
    steps::set_item(boxes, side(2), torch("clamp")(kit::get_item(boxes, side(2)), py::arg("max") = width - 1));
    steps::set_item(boxes, side(3), torch("clamp")(kit::get_item(boxes, side(3)), py::arg("max") = height - 1));
    return py::reinterpret_borrow<py::object>(boxes);
}

// Looks up nn when a class is being defined, so that global must exist before either define
// function runs.
py::object nn_module() { return kit::global("nn").attr("Module"); }

}  // namespace

void define_bbox_transform() {
    kit::ClassBuilder cb("BBoxTransform", nn_module());
    cb.method(
        "forward", {kit::arg("self"), kit::arg("anchors"), kit::arg("regression")},
        [](const kit::Args& a) -> py::object {
            // This test comes before the tensor conversion, so overriding arguments go through
            // Python operations on the original objects.
            if (any_overrides({a["anchors"], a["regression"]})) return plain_decode(a["anchors"], a["regression"]);
            return kit::wrap(decode(kit::tensor_arg(a["anchors"], "anchors"), kit::tensor_arg(a["regression"], "regression")));
        },
        std::string("\n"
                    "        Args:\n"
                    "            anchors: [batchsize, boxes, (y1, x1, y2, x2)]\n"
                    "            regression: [batchsize, boxes, (dy, dx, dh, dw)]\n"
                    "\n"
                    "        Returns:\n"
                    "\n"
                    "        "));
    kit::set_global("BBoxTransform", cb.build());
}

void define_clip_boxes() {
    kit::ClassBuilder cb("ClipBoxes", nn_module());
    cb.method("__init__", {kit::arg("self")}, [](const kit::Args& a) -> py::object {
        // The class is looked up by its global name when an instance is created, not while it is
        // being built, so set_global below must have run by then.
        kit::super(kit::global("ClipBoxes"), a["self"]).attr("__init__")();
        return py::none();
    });
    cb.method("forward", {kit::arg("self"), kit::arg("boxes"), kit::arg("img")}, [](const kit::Args& a) -> py::object {
        // The batch shape must have exactly four entries; boxes stay untouched otherwise.
        std::vector<py::object> shape = kit::unpack(a["img"].attr("shape"), 4);
        // Entries 2 and 3 are height and width in a [batch, channels, height, width] image. Both
        // are read before the branch because either path needs them.
        int64_t height = py::int_(shape[2]).cast<int64_t>();
        int64_t width = py::int_(shape[3]).cast<int64_t>();
        if (any_overrides({a["boxes"], a["img"]})) return plain_clip(a["boxes"], height, width);
        at::Tensor boxes = kit::tensor_arg(a["boxes"], "boxes");
        using at::indexing::Slice;
        // One-sided on purpose: only the edges that can leave the image on their own side.
        boxes.index_put_({Slice(), Slice(), 0}, at::clamp_min(boxes.index({Slice(), Slice(), 0}), 0));
        boxes.index_put_({Slice(), Slice(), 1}, at::clamp_min(boxes.index({Slice(), Slice(), 1}), 0));
        // The limit is the last pixel index: with width 512, an x2 of 600 becomes 511, while an x1
        // of -5 has already become 0.
        boxes.index_put_({Slice(), Slice(), 2}, at::clamp_max(boxes.index({Slice(), Slice(), 2}), width - 1));
        boxes.index_put_({Slice(), Slice(), 3}, at::clamp_max(boxes.index({Slice(), Slice(), 3}), height - 1));
        // The argument itself is returned, so callers see the clipped values only because the
        // writes above go into its storage.
        return py::reinterpret_borrow<py::object>(a["boxes"]);
    });
    kit::set_global("ClipBoxes", cb.build());
}

}  // namespace boxwright
