// The detection training criterion: per-image focal classification loss over all anchors
// and classes, and smooth-L1 regression loss over the positive anchors.
#include <ATen/ATen.h>

#include "boxwright/boxwright.h"
#include "boxwright/tensors.h"
#include "core/kit.h"

namespace boxwright {

namespace {

using at::indexing::Slice;

constexpr double kAlpha = 0.25;
constexpr double kGamma = 2.0;
constexpr double kLowerBound = 1e-4;
constexpr double kUpperBound = 1.0 - 1e-4;
constexpr double kBackgroundBelow = 0.4;
constexpr double kPositiveFrom = 0.5;
constexpr double kSwitch = 1.0 / 9.0;
constexpr int64_t kRegressionWeight = 50;

at::Tensor col(const at::Tensor& t, int64_t k) { return t.select(1, k); }

struct AnchorGeometry {
    at::Tensor widths, heights, ctr_x, ctr_y;
};

// Focal loss of an image without boxes: every entry is background, nothing is divided.
at::Tensor background_focal_sum(const at::Tensor& p) {
    at::Tensor alpha_factor = 1. - at::ones_like(p) * kAlpha;
    at::Tensor focal_weight = alpha_factor * at::pow(p, kGamma);
    at::Tensor bce = -at::log(1.0 - p);
    return (focal_weight * bce).sum();
}

// Focal loss summed over the entries whose target is not -1.
at::Tensor focal_sum(const at::Tensor& p, const at::Tensor& targets) {
    at::Tensor is_one = at::eq(targets, 1.);
    at::Tensor alpha_factor = at::ones_like(targets) * kAlpha;
    alpha_factor = at::where(is_one, alpha_factor, 1. - alpha_factor);
    at::Tensor focal_weight = at::where(is_one, 1. - p, p);
    focal_weight = alpha_factor * at::pow(focal_weight, kGamma);
    at::Tensor bce = -(targets * at::log(p) + (1.0 - targets) * at::log(1.0 - p));
    at::Tensor cls_loss = focal_weight * bce;
    cls_loss = at::where(at::ne(targets, -1.0), cls_loss, at::zeros_like(cls_loss));
    return cls_loss.sum();
}

// Smooth-L1 (switch 1/9) of the positive anchors' offsets against their encoded boxes.
at::Tensor regression_mean(const at::Tensor& regression, const at::Tensor& assigned, const at::Tensor& positive,
                           const AnchorGeometry& g) {
    at::Tensor boxes = assigned.index({positive});
    at::Tensor anchor_widths_pi = g.widths.index({positive});
    at::Tensor anchor_heights_pi = g.heights.index({positive});
    at::Tensor anchor_ctr_x_pi = g.ctr_x.index({positive});
    at::Tensor anchor_ctr_y_pi = g.ctr_y.index({positive});

    at::Tensor gt_widths = col(boxes, 2) - col(boxes, 0);
    at::Tensor gt_heights = col(boxes, 3) - col(boxes, 1);
    // Centres from the true extents; the floor of 1 applies to the size targets only.
    at::Tensor gt_ctr_x = col(boxes, 0) + 0.5 * gt_widths;
    at::Tensor gt_ctr_y = col(boxes, 1) + 0.5 * gt_heights;
    gt_widths = at::clamp_min(gt_widths, 1);
    gt_heights = at::clamp_min(gt_heights, 1);

    at::Tensor targets_dx = (gt_ctr_x - anchor_ctr_x_pi) / anchor_widths_pi;
    at::Tensor targets_dy = (gt_ctr_y - anchor_ctr_y_pi) / anchor_heights_pi;
    at::Tensor targets_dw = at::log(gt_widths / anchor_widths_pi);
    at::Tensor targets_dh = at::log(gt_heights / anchor_heights_pi);
    at::Tensor targets = at::stack({targets_dy, targets_dx, targets_dh, targets_dw}).t();

    at::Tensor diff = at::abs(targets - regression.index({positive}));
    at::Tensor loss = at::where(at::le(diff, kSwitch), 0.5 * 9.0 * at::pow(diff, 2), diff - 0.5 / 9.0);
    return loss.mean();
}

py::object criterion_forward(const kit::Args& a) {
    at::Tensor classifications = tensor_arg(a[1], "classifications");
    at::Tensor regressions = tensor_arg(a[2], "regressions");
    at::Tensor anchors = tensor_arg(a[3], "anchors");
    at::Tensor annotations = tensor_arg(a[4], "annotations");

    const int64_t batch_size = classifications.size(0);
    std::vector<at::Tensor> classification_losses, regression_losses;
    // Every image is labelled against the first anchor set.
    at::Tensor anchor = anchors[0];
    const at::ScalarType dtype = anchors.scalar_type();

    AnchorGeometry g;
    g.widths = col(anchor, 3) - col(anchor, 1);
    g.heights = col(anchor, 2) - col(anchor, 0);
    g.ctr_x = col(anchor, 1) + 0.5 * g.widths;
    g.ctr_y = col(anchor, 0) + 0.5 * g.heights;

    for (int64_t j = 0; j < batch_size; ++j) {
        at::Tensor classification = classifications[j];
        at::Tensor regression = regressions[j];
        at::Tensor bbox_annotation = annotations[j];
        bbox_annotation = bbox_annotation.index({at::ne(col(bbox_annotation, 4), -1)});
        at::Tensor p = at::clamp(classification, kLowerBound, kUpperBound);

        if (bbox_annotation.size(0) == 0) {
            at::Tensor cls_sum = background_focal_sum(p);
            regression_losses.push_back(at::scalar_tensor(0, cls_sum.options().dtype(dtype)));
            classification_losses.push_back(cls_sum);
            continue;
        }

        at::Tensor iou = anchor_box_iou(anchor, bbox_annotation.narrow(1, 0, 4));
        auto best = at::max(iou, 1);
        at::Tensor iou_max = std::get<0>(best), iou_argmax = std::get<1>(best);

        at::Tensor targets = at::ones_like(p) * -1;
        targets.index_put_({at::lt(iou_max, kBackgroundBelow)}, 0);
        at::Tensor positive = at::ge(iou_max, kPositiveFrom);
        at::Tensor num_positive_anchors = positive.sum();
        at::Tensor assigned = bbox_annotation.index({iou_argmax});
        targets.index_put_({positive}, 0);
        targets.index_put_({positive, assigned.index({positive, 4}).to(at::kLong)}, 1);

        classification_losses.push_back(focal_sum(p, targets) /
                                        at::clamp_min(num_positive_anchors.to(dtype), 1.0));

        if (positive.sum().item<int64_t>() > 0) {
            regression_losses.push_back(regression_mean(regression, assigned, positive, g));
        } else {
            regression_losses.push_back(at::scalar_tensor(0, targets.options().dtype(dtype)));
        }
    }
    return py::make_tuple(wrap(at::stack(classification_losses)),
                          wrap(at::stack(regression_losses) * kRegressionWeight));
}

}  // namespace

void define_criterion_class() {
    kit::ClassBuilder cb("Criterion", kit::global("nn").attr("Module"));
    cb.method("__init__", {kit::arg("self")}, [](const kit::Args& a) -> py::object {
        kit::super(kit::global("Criterion"), a[0]).attr("__init__")();
        return py::none();
    });
    cb.method("forward",
              {kit::arg("self"), kit::arg("classifications"), kit::arg("regressions"), kit::arg("anchors"),
               kit::arg("annotations"), kit::var_kwargs("kwargs")},
              criterion_forward);
    kit::set_global("Criterion", cb.build());
}

void define_criterion_function() {
    kit::def("__criterion", {kit::arg("pred"), kit::arg("label"), kit::var_kwargs("kwargs")},
             [](const kit::Args& a) -> py::object {
                 std::vector<py::object> items = unpack(a[0], 4);
                 py::object regression = items[0], classification = items[1], anchors = items[2];
                 py::object result = kit::global("criterion")(classification, regression, anchors, a[1], **a.dict(2));
                 std::vector<py::object> losses = unpack(result, 2);
                 return losses[0] + losses[1];
             });
}

}  // namespace boxwright
