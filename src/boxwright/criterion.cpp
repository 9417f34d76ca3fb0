// The detection training criterion: per-image focal classification loss over all anchors
// and classes, and smooth-L1 regression loss over the positive anchors.
#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>
#include <torch/csrc/autograd/custom_function.h>

#include <cmath>
#include <optional>
#include <string>

#include "boxwright/boxwright.h"
#include "boxwright/tensors.h"
#include "core/kit.h"
#include "core/torch/tensor.h"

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

// Anchor labels of the fused focal loss: a class column for a positive anchor, or one of these.
constexpr int64_t kBackground = -1;
constexpr int64_t kIgnored = -2;
constexpr int64_t kRowsPerBlock = 512;

// g * d/dp of p^2 * -log(1 - p) over one row, where the clamp passes the gradient:
// strictly inside its bounds, as the library's does. Branch-free, so that it vectorises.
#pragma GCC push_options
#pragma GCC optimize("O3", "no-trapping-math")
template <class T>
void background_slopes(const T* __restrict v, const T* __restrict log_rest, T g, T lo, T hi, int64_t C,
                       T* __restrict out) {
    for (int64_t j = 0; j < C; ++j) {
        const T p = v[j];
        const T slope = g * (-2 * p * log_rest[j] + p * p / (1 - p));
        out[j] = ((p > lo) & (p < hi)) ? slope : T(0);
    }
}

template <class T>
inline T clamped(T x, T lo, T hi) {
    x = x < lo ? lo : x;
    return x > hi ? hi : x;
}

// 1 - clamp(x) over n values; its logarithm is then taken in place by the library.
template <class T>
void one_minus_clamped(const T* __restrict x, T lo, T hi, int64_t n, T* __restrict out) {
    for (int64_t k = 0; k < n; ++k) out[k] = 1 - clamped(x[k], lo, hi);
}
#pragma GCC pop_options

// Sum over one row of clamp(x)^2 * -log(1 - clamp(x)), in an order that vectorises (fixed
// for a build, so results repeat).
#pragma GCC push_options
#pragma GCC optimize("O3", "associative-math", "no-signed-zeros", "no-trapping-math")
template <class T>
T background_row_sum(const T* __restrict x, const T* __restrict log_rest, T lo, T hi, int64_t C) {
    T row = 0;
    for (int64_t j = 0; j < C; ++j) {
        T p = x[j] < lo ? lo : x[j];
        p = p > hi ? hi : p;
        row += (p * p) * -log_rest[j];
    }
    return row;
}
#pragma GCC pop_options

// The gradient of the focal sums as tensor operations, which record their own graph: the
// backward pass takes it when a graph of the gradient is asked for (create_graph), so that
// second derivatives exist. The same slopes as the loop of the backward pass.
at::Tensor differentiable_slopes(const at::Tensor& x, const at::Tensor& label, const at::Tensor& g) {
    at::Tensor p = at::clamp(x, kLowerBound, kUpperBound);
    at::Tensor inside = at::logical_and(at::gt(x, kLowerBound), at::lt(x, kUpperBound));
    at::Tensor background = (1 - kAlpha) * (-2 * p * at::log(1 - p) + p * p / (1 - p));
    at::Tensor foreground = kAlpha * (2 * (1 - p) * at::log(p) - (1 - p) * (1 - p) / p);
    at::Tensor l = label.unsqueeze(2);
    at::Tensor column = at::arange(x.size(2), label.options()).view({1, 1, -1});
    at::Tensor slope = at::where(at::eq(l, column), foreground, background);
    slope = at::where(at::logical_and(inside, at::ne(l, kIgnored)), slope, at::zeros_like(slope));
    return slope * g.to(x.scalar_type()).view({-1, 1, 1});
}

// Rows whose logarithms are taken in one call: enough to make the call's own cost small, few
// enough to stay in the core's cache until the sums read them.
constexpr int64_t kRowsPerLog = 2 * kRowsPerBlock;

// The focal sums of all images [B, N, C] in one pass forward and one backward, on the
// processor: the tensor expression needs a dozen [N, C] temporaries per image, and a
// gradient per image slice fills a whole [B, N, C] buffer each time. log(1 - p), the one
// logarithm nearly every entry needs, comes from the library's vectorised kernel, a few
// blocks of rows at a time just before the sums read them (its value for an entry does not
// depend on the run it is given in, as when the library splits one call over its threads),
// and is kept for the backward pass; sums run block by block in a fixed order, whatever the
// threads. `label` holds one entry per row of x (B * N), checked by the caller.
struct FusedFocalSums : public torch::autograd::Function<FusedFocalSums> {
    static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x, const at::Tensor& label) {
        TORCH_CHECK(x.dim() == 3 && label.dim() == 2 && label.size(0) == x.size(0) && label.size(1) == x.size(1) &&
                        label.scalar_type() == at::kLong,
                    "focal sums: one label per row");
        at::Tensor xc = x.contiguous();
        at::Tensor log_rest = at::empty_like(xc);  // log(1 - p)
        const int64_t B = xc.size(0), N = xc.size(1), C = xc.size(2);
        const int64_t blocks = (N + kRowsPerBlock - 1) / kRowsPerBlock;
        std::vector<double> partial(B * blocks, 0.0);
        const at::Tensor lc = label.contiguous();
        const int64_t* lab = lc.data_ptr<int64_t>();
        AT_DISPATCH_FLOATING_TYPES(xc.scalar_type(), "focal_sums", [&] {
            const scalar_t* px = xc.data_ptr<scalar_t>();
            scalar_t* pl = log_rest.data_ptr<scalar_t>();
            const scalar_t lo = scalar_t(kLowerBound), hi = scalar_t(kUpperBound);
            const scalar_t background = scalar_t(1 - kAlpha), foreground = scalar_t(kAlpha);
            const at::TensorOptions values = xc.options();
            // Block t covers the rows first(t) .. first(t + 1) of the B * N rows.
            auto first = [&](int64_t t) { return (t / blocks) * N + std::min(N, (t % blocks) * kRowsPerBlock); };
            kit::parallel_for(B * blocks, 1, [&](int64_t t0, int64_t t1) {
                for (int64_t g0 = t0; g0 < t1;) {
                    // Consecutive blocks, up to kRowsPerLog rows: their logarithms, then their sums.
                    int64_t g1 = g0 + 1;
                    while (g1 < t1 && first(g1 + 1) - first(g0) <= kRowsPerLog) ++g1;
                    const int64_t k0 = first(g0) * C, k = first(g1) * C - k0;
                    if (k > 0) {
                        one_minus_clamped(px + k0, lo, hi, k, pl + k0);
                        at::from_blob(pl + k0, {k}, values).log_();
                    }
                    for (int64_t t = g0; t < g1; ++t) {
                        double acc = 0;
                        for (int64_t i = first(t), e = first(t + 1); i < e; ++i) {
                            const int64_t l = lab[i];
                            if (l == kIgnored) continue;
                            const scalar_t* x = px + i * C;
                            const scalar_t* lr = pl + i * C;
                            scalar_t row = background * background_row_sum(x, lr, lo, hi, C);
                            if (l >= 0) {  // the positive column: target 1 in place of 0
                                const scalar_t v = clamped(x[l], lo, hi);
                                row += foreground * ((1 - v) * (1 - v)) * -std::log(v) - background * (v * v) * -lr[l];
                            }
                            acc += row;
                        }
                        partial[t] = acc;
                    }
                    g0 = g1;
                }
            });
        });
        // The input itself, so that a graph of the backward pass reaches it.
        ctx->save_for_backward({x, label.contiguous(), log_rest});
        std::vector<double> sums(B, 0.0);
        for (int64_t t = 0; t < B * blocks; ++t) sums[t / blocks] += partial[t];
        at::Tensor out = at::empty({B}, xc.options());
        for (int64_t b = 0; b < B; ++b) out[b].fill_(sums[b]);
        return out;
    }

    static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                   torch::autograd::variable_list grads) {
        auto saved = ctx->get_saved_variables();
        const at::Tensor &label = saved[1], &log_rest = saved[2];
        if (at::GradMode::is_enabled()) return {differentiable_slopes(saved[0], label, grads[0]), at::Tensor()};
        const at::Tensor x = saved[0].contiguous();
        const int64_t B = x.size(0), N = x.size(1), C = x.size(2);
        at::Tensor grad = at::empty_like(x);
        at::Tensor g_images = grads[0].to(x.scalar_type()).cpu().contiguous();
        const int64_t* lab = label.data_ptr<int64_t>();
        AT_DISPATCH_FLOATING_TYPES(x.scalar_type(), "focal_sums_backward", [&] {
            const scalar_t* pg_images = g_images.data_ptr<scalar_t>();
            const scalar_t* px = x.data_ptr<scalar_t>();
            const scalar_t* pl = log_rest.data_ptr<scalar_t>();
            scalar_t* pg = grad.data_ptr<scalar_t>();
            const scalar_t lo = scalar_t(kLowerBound), hi = scalar_t(kUpperBound);
            const scalar_t background = scalar_t(1 - kAlpha), foreground = scalar_t(kAlpha);
            for_blocks(B * N, kRowsPerBlock, [&](int64_t r0, int64_t r1) {
                for (int64_t i = r0; i < r1; ++i) {
                    const int64_t l = lab[i];
                    scalar_t* out = pg + i * C;
                    if (l == kIgnored) {
                        std::fill(out, out + C, scalar_t(0));
                        continue;
                    }
                    const scalar_t g = pg_images[i / N];
                    const scalar_t* v = px + i * C;
                    background_slopes(v, pl + i * C, g * background, lo, hi, C, out);
                    if (l >= 0) {
                        const scalar_t p = v[l];
                        const bool inside = p > lo && p < hi;
                        out[l] = inside ? g * foreground * (2 * (1 - p) * std::log(p) - (1 - p) * (1 - p) / p)
                                        : scalar_t(0);
                    }
                }
            });
        });
        return {grad, at::Tensor()};
    }
};

bool fused_focal_applies(const at::Tensor& classifications) {
    return classifications.device().is_cpu() && classifications.dim() == 3 &&
           (classifications.scalar_type() == at::kFloat || classifications.scalar_type() == at::kDouble);
}

// Class columns of the positive anchors as indexing reads them (negatives count from the end).
at::Tensor class_columns(const at::Tensor& classes, int64_t C) {
    at::Tensor cols = classes.to(at::kLong);
    cols = at::where(cols < 0, cols + C, cols);
    if (cols.numel() > 0) {
        const int64_t lo = cols.min().item<int64_t>(), hi = cols.max().item<int64_t>();
        if (lo < 0 || hi >= C) {
            const int64_t bad = lo < 0 ? lo - C : hi;
            throw py::index_error("index " + std::to_string(bad) + " is out of bounds for dimension 1 with size " +
                                  std::to_string(C));
        }
    }
    return cols;
}

// Widths, heights and centres of anchor rows (y1, x1, y2, x2).
AnchorGeometry anchor_geometry(const at::Tensor& anchor) {
    AnchorGeometry g;
    g.widths = kit::col(anchor, 3) - kit::col(anchor, 1);
    g.heights = kit::col(anchor, 2) - kit::col(anchor, 0);
    g.ctr_x = kit::col(anchor, 1) + 0.5 * g.widths;
    g.ctr_y = kit::col(anchor, 0) + 0.5 * g.heights;
    return g;
}

// Smooth-L1 (switch 1/9) of the positive anchors' offsets against their encoded boxes: the
// positives' detector rows, assigned boxes and anchor geometry, in the positives' order.
at::Tensor regression_mean(const at::Tensor& regression, const at::Tensor& boxes, const AnchorGeometry& anchor) {
    at::Tensor gt_widths = kit::col(boxes, 2) - kit::col(boxes, 0);
    at::Tensor gt_heights = kit::col(boxes, 3) - kit::col(boxes, 1);
    // Centres from the true extents; the floor of 1 applies to the size targets only.
    at::Tensor gt_ctr_x = kit::col(boxes, 0) + 0.5 * gt_widths;
    at::Tensor gt_ctr_y = kit::col(boxes, 1) + 0.5 * gt_heights;
    gt_widths = at::clamp_min(gt_widths, 1);
    gt_heights = at::clamp_min(gt_heights, 1);

    at::Tensor targets_dx = (gt_ctr_x - anchor.ctr_x) / anchor.widths;
    at::Tensor targets_dy = (gt_ctr_y - anchor.ctr_y) / anchor.heights;
    at::Tensor targets_dw = at::log(gt_widths / anchor.widths);
    at::Tensor targets_dh = at::log(gt_heights / anchor.heights);
    at::Tensor targets = at::stack({targets_dy, targets_dx, targets_dh, targets_dw}).t();

    at::Tensor diff = at::abs(targets - regression);
    at::Tensor loss = at::where(at::le(diff, kSwitch), 0.5 * 9.0 * at::pow(diff, 2), diff - 0.5 / 9.0);
    return loss.mean();
}

// The labels of one image from each anchor's best IoU: background below 0.4, ignored from
// 0.4 (and for NaN), positive from 0.5, each threshold taken in the IoU's own type as the
// tensor comparison takes it. The positives' rows are listed in order; their labels are
// left for the caller.
template <class T>
void label_anchors(const at::Tensor& best, at::Tensor& label, std::vector<int64_t>& positives) {
    const T* m = best.data_ptr<T>();
    int64_t* l = label.data_ptr<int64_t>();
    const T from = static_cast<T>(kPositiveFrom), below = static_cast<T>(kBackgroundBelow);
    for (int64_t i = 0, n = best.numel(); i < n; ++i) {
        if (m[i] >= from) positives.push_back(i);
        l[i] = m[i] < below ? kBackground : kIgnored;
    }
}

// Detector rows of an image that disagree in number with the anchors, in the words of the
// masked assignment that fails for them in the tensor expression.
[[noreturn]] void rows_mismatch(const char* name, const at::Tensor& mask, const at::Tensor& rows) {
    std::string shape = "[";
    for (int64_t d = 0; d < rows.dim(); ++d) shape += (d ? ", " : "") + std::to_string(rows.size(d));
    throw py::index_error(std::string(name) + ": " + std::to_string(rows.size(0)) + " rows for " +
                          std::to_string(mask.size(0)) + " anchors (the shape of the mask [" +
                          std::to_string(mask.size(0)) + "] at index 0 does not match the shape of the indexed tensor " +
                          shape + "] at index 0)");
}

// Rows of one image ([N, ...], at least two dimensions) that a mask over the N anchors selects.
void expect_rows(const char* name, const at::Tensor& rows, const at::Tensor& mask) {
    if (rows.dim() < 2)
        throw py::index_error(std::string(name) + ": too many indices for tensor of dimension " +
                              std::to_string(rows.dim()));
    if (mask.dim() != 1)
        throw py::index_error(std::string(name) + ": too many indices for tensor of dimension " +
                              std::to_string(rows.dim()));
    if (rows.size(0) != mask.size(0)) rows_mismatch(name, mask, rows);
}

// The criterion's Python steps (see steps:: in tensors.h), with the module's calc_iou_loss as
// bound now.
py::object plain_criterion(py::handle classifications, py::handle regressions, py::handle anchors,
                           py::handle annotations) {
    using steps::col;
    using steps::torch;
    using steps::set_item;
    const py::float_ alpha(kAlpha), gamma(kGamma), one(1.0);
    const py::object all = kit::slice(py::none(), py::none());
    const int64_t batch_size = kit::index_arg(kit::get_item(classifications.attr("shape"), py::int_(0)), "batch size");
    py::list classification_losses, regression_losses;
    py::object anchor = kit::get_item(anchors, py::int_(0));
    py::object dtype = anchors.attr("dtype");
    py::object anchor_widths = col(anchor, 3) - col(anchor, 1);
    py::object anchor_heights = col(anchor, 2) - col(anchor, 0);
    py::object anchor_ctr_x = col(anchor, 1) + py::float_(0.5) * anchor_widths;
    py::object anchor_ctr_y = col(anchor, 0) + py::float_(0.5) * anchor_heights;
    auto zero_loss = [&] { return torch("tensor")(0).attr("to")(dtype); };
    for (int64_t j = 0; j < batch_size; ++j) {
        py::object classification = kit::get_item(classifications, py::int_(j));
        py::object regression = kit::get_item(regressions, py::int_(j));
        py::object bbox_annotation = kit::get_item(annotations, py::int_(j));
        py::object kept = py::reinterpret_steal<py::object>(
            PyObject_RichCompare(col(bbox_annotation, 4).ptr(), py::int_(-1).ptr(), Py_NE));
        if (!kept) throw py::error_already_set();
        bbox_annotation = kit::get_item(bbox_annotation, kept);
        classification = torch("clamp")(classification, kLowerBound, kUpperBound);
        if (kit::compare(kit::get_item(bbox_annotation.attr("shape"), py::int_(0)), py::int_(0), Py_EQ)) {
            py::object alpha_factor = one - torch("ones_like")(classification) * alpha;
            py::object focal_weight = alpha_factor * torch("pow")(classification, gamma);
            py::object bce = steps::negative(torch("log")(one - classification));
            py::object cls_loss = focal_weight * bce;
            regression_losses.append(zero_loss());
            classification_losses.append(cls_loss.attr("sum")());
            continue;
        }
        py::object IoU = kit::global("calc_iou_loss")(kit::get_item(anchor, py::make_tuple(all, all)),
                                                      kit::get_item(bbox_annotation, py::make_tuple(all, kit::slice(py::none(), py::int_(4)))));
        std::vector<py::object> best = kit::unpack(torch("max")(IoU, py::arg("dim") = 1), 2);
        py::object IoU_max = best[0], IoU_argmax = best[1];
        py::object targets = torch("ones_like")(classification) * py::int_(-1);
        set_item(targets, py::make_tuple(torch("lt")(IoU_max, kBackgroundBelow), all), py::int_(0));
        py::object positive_indices = torch("ge")(IoU_max, kPositiveFrom);
        py::object num_positive_anchors = positive_indices.attr("sum")();
        py::object assigned_annotations = kit::get_item(bbox_annotation, py::make_tuple(IoU_argmax, all));
        set_item(targets, py::make_tuple(positive_indices, all), py::int_(0));
        py::object classes = kit::get_item(assigned_annotations, py::make_tuple(positive_indices, 4)).attr("long")();
        set_item(targets, py::make_tuple(positive_indices, classes), py::int_(1));
        py::object alpha_factor = torch("ones_like")(targets) * alpha;
        alpha_factor = torch("where")(torch("eq")(targets, one), alpha_factor, one - alpha_factor);
        py::object focal_weight = torch("where")(torch("eq")(targets, one), one - classification, classification);
        focal_weight = alpha_factor * torch("pow")(focal_weight, gamma);
        py::object positive_term = targets * torch("log")(classification);
        py::object negative_term = (one - targets) * torch("log")(one - classification);
        py::object bce = steps::negative(positive_term + negative_term);
        py::object cls_loss = focal_weight * bce;
        py::object zeros = torch("zeros_like")(cls_loss);
        cls_loss = torch("where")(torch("ne")(targets, -1.0), cls_loss, zeros);
        py::object total = cls_loss.attr("sum")();
        py::object divisor = torch("clamp")(num_positive_anchors.attr("to")(dtype), py::arg("min") = 1.0);
        classification_losses.append(total / divisor);
        if (kit::compare(positive_indices.attr("sum")(), py::int_(0), Py_GT)) {
            py::object assigned = kit::get_item(assigned_annotations, py::make_tuple(positive_indices, all));
            py::object anchor_widths_pi = kit::get_item(anchor_widths, positive_indices);
            py::object anchor_heights_pi = kit::get_item(anchor_heights, positive_indices);
            py::object anchor_ctr_x_pi = kit::get_item(anchor_ctr_x, positive_indices);
            py::object anchor_ctr_y_pi = kit::get_item(anchor_ctr_y, positive_indices);
            py::object gt_widths = col(assigned, 2) - col(assigned, 0);
            py::object gt_heights = col(assigned, 3) - col(assigned, 1);
            py::object gt_ctr_x = col(assigned, 0) + py::float_(0.5) * gt_widths;
            py::object gt_ctr_y = col(assigned, 1) + py::float_(0.5) * gt_heights;
            gt_widths = torch("clamp")(gt_widths, py::arg("min") = 1);
            gt_heights = torch("clamp")(gt_heights, py::arg("min") = 1);
            py::object targets_dx = (gt_ctr_x - anchor_ctr_x_pi) / anchor_widths_pi;
            py::object targets_dy = (gt_ctr_y - anchor_ctr_y_pi) / anchor_heights_pi;
            py::object targets_dw = torch("log")(gt_widths / anchor_widths_pi);
            py::object targets_dh = torch("log")(gt_heights / anchor_heights_pi);
            py::object encoded =
                torch("stack")(py::make_tuple(targets_dy, targets_dx, targets_dh, targets_dw)).attr("t")();
            py::object regression_diff =
                torch("abs")(encoded - kit::get_item(regression, py::make_tuple(positive_indices, all)));
            py::object quadratic = py::float_(0.5 * 9.0) * torch("pow")(regression_diff, 2);
            py::object linear = regression_diff - py::float_(0.5 / 9.0);
            py::object regression_loss = torch("where")(torch("le")(regression_diff, kSwitch), quadratic, linear);
            regression_losses.append(regression_loss.attr("mean")());
        } else {
            regression_losses.append(zero_loss());
        }
    }
    py::object cls_losses = torch("stack")(classification_losses);
    py::object reg_losses = torch("stack")(regression_losses) * py::int_(kRegressionWeight);
    return py::make_tuple(cls_losses, reg_losses);
}

py::object criterion_forward(const kit::Args& a) {
    if (any_overrides({a["classifications"], a["regressions"], a["anchors"], a["annotations"]}))
        return plain_criterion(a["classifications"], a["regressions"], a["anchors"], a["annotations"]);
    at::Tensor classifications = kit::tensor_arg(a["classifications"], "classifications");
    at::Tensor regressions = kit::tensor_arg(a["regressions"], "regressions");
    at::Tensor anchors = kit::tensor_arg(a["anchors"], "anchors");
    at::Tensor annotations = kit::tensor_arg(a["annotations"], "annotations");

    // What the steps below index, checked before anything is read.
    if (classifications.dim() == 0)
        kit::raise(PyExc_IndexError, "classifications: a 0-dimensional tensor has no batch size");
    const int64_t batch_size = classifications.size(0);
    kit::expect_min_size(anchors, 0, 1, "anchors");
    kit::expect_min_size(anchors, 2, 4, "anchors");
    if (batch_size > 0) {
        kit::expect_min_size(regressions, 0, batch_size, "regressions");
        kit::expect_min_size(annotations, 0, batch_size, "annotations");
        kit::expect_min_size(annotations, 2, 5, "annotations");
    }
    // The module's own IoU matrix runs here; an application's replacement is called.
    const bool own_iou = kit::still_own("calc_iou_loss");
    std::optional<py::gil_scoped_release> released;
    if (own_iou) released.emplace();

    std::vector<at::Tensor> classification_losses, regression_losses;
    // Every image is labelled against the first anchor set.
    at::Tensor anchor = anchors[0];
    const at::ScalarType dtype = anchors.scalar_type();
    std::optional<AnchorGeometry> whole;  // of every anchor, for the images labelled by tensor steps
    auto geometry = [&]() -> const AnchorGeometry& {
        if (!whole) whole = anchor_geometry(anchor);
        return *whole;
    };
    // Anchors of a type whose arithmetic can fail fail here, before any image, as before.
    if (dtype != at::kFloat && dtype != at::kDouble) geometry();

    // On the processor the focal sums of all images are taken at once after the labelling.
    const bool fused = fused_focal_applies(classifications);
    const int64_t N = fused ? classifications.size(1) : 0, C = fused ? classifications.size(2) : 0;
    std::vector<at::Tensor> labels, divisors;

    for (int64_t j = 0; j < batch_size; ++j) {
        at::Tensor classification = classifications[j];
        at::Tensor regression = regressions[j];
        at::Tensor bbox_annotation = annotations[j];
        bbox_annotation = bbox_annotation.index({at::ne(kit::col(bbox_annotation, 4), -1)});
        at::Tensor p = fused ? at::Tensor() : at::clamp(classification, kLowerBound, kUpperBound);

        if (bbox_annotation.size(0) == 0) {
            // Every entry is background and the sum is not divided.
            if (fused) {
                labels.push_back(at::full({N}, kBackground, classifications.options().dtype(at::kLong)));
                divisors.push_back(at::ones({}, classifications.options().dtype(dtype)));
            } else {
                classification_losses.push_back(background_focal_sum(p));
            }
            regression_losses.push_back(at::scalar_tensor(0, classifications.options().dtype(dtype)));
            continue;
        }

        at::Tensor boxes = bbox_annotation.narrow(1, 0, 4);
        at::Tensor iou_max, iou_argmax;
        if (fused && own_iou && anchor_box_best(anchor, boxes, iou_max, iou_argmax)) {
            // Each anchor's best box in one pass, and the labels from it without a tensor step
            // per threshold: the same labels, positives and targets as below.
            expect_rows("classifications", classification, iou_max);
            at::Tensor label = at::empty({iou_max.size(0)}, classifications.options().dtype(at::kLong));
            std::vector<int64_t> positives;
            AT_DISPATCH_FLOATING_TYPES(iou_max.scalar_type(), "anchor_labels",
                                       [&] { label_anchors<scalar_t>(iou_max, label, positives); });
            const int64_t count = static_cast<int64_t>(positives.size());
            at::Tensor rows = at::tensor(positives, label.options());
            at::Tensor assigned = bbox_annotation.index_select(0, iou_argmax.index_select(0, rows));
            label.index_put_({rows}, class_columns(assigned.select(1, 4), C));
            labels.push_back(label);
            divisors.push_back(at::clamp_min(at::scalar_tensor(count, label.options()).to(dtype), 1.0));
            if (count > 0) {
                expect_rows("regressions", regression, iou_max);
                regression_losses.push_back(regression_mean(regression.index_select(0, rows), assigned,
                                                            anchor_geometry(anchor.index_select(0, rows))));
            } else {
                regression_losses.push_back(at::scalar_tensor(0, classifications.options().dtype(dtype)));
            }
            continue;
        }

        at::Tensor iou;
        if (own_iou) {
            iou = anchor_box_iou(anchor, boxes);
        } else {
            iou = kit::tensor_arg(kit::global("calc_iou_loss")(kit::wrap(anchor), kit::wrap(boxes)), "IoU");
        }
        auto best = at::max(iou, 1);
        iou_max = std::get<0>(best), iou_argmax = std::get<1>(best);
        // One label row per anchor: the anchors and the detector rows must agree.
        expect_rows("classifications", classification, iou_max);

        at::Tensor positive = at::ge(iou_max, kPositiveFrom);
        at::Tensor num_positive_anchors = positive.sum();
        at::Tensor assigned = bbox_annotation.index({iou_argmax});
        at::Tensor divisor = at::clamp_min(num_positive_anchors.to(dtype), 1.0);
        if (fused) {
            // Per anchor: the class column of a positive, background below 0.4, else ignored.
            at::Tensor label = at::where(at::lt(iou_max, kBackgroundBelow), kBackground, kIgnored);
            label.index_put_({positive}, class_columns(assigned.index({positive, 4}), C));
            labels.push_back(label);
            divisors.push_back(divisor);
        } else {
            at::Tensor targets = at::ones_like(p) * -1;
            targets.index_put_({at::lt(iou_max, kBackgroundBelow)}, 0);
            targets.index_put_({positive}, 0);
            targets.index_put_({positive, assigned.index({positive, 4}).to(at::kLong)}, 1);
            classification_losses.push_back(focal_sum(p, targets) / divisor);
        }

        if (positive.sum().item<int64_t>() > 0) {
            expect_rows("regressions", regression, iou_max);
            const AnchorGeometry& g = geometry();
            const AnchorGeometry chosen{g.widths.index({positive}), g.heights.index({positive}),
                                        g.ctr_x.index({positive}), g.ctr_y.index({positive})};
            regression_losses.push_back(
                regression_mean(regression.index({positive}), assigned.index({positive}), chosen));
        } else {
            regression_losses.push_back(at::scalar_tensor(0, classifications.options().dtype(dtype)));
        }
    }
    at::Tensor cls_losses = fused ? FusedFocalSums::apply(classifications, at::stack(labels)) / at::stack(divisors)
                                  : at::stack(classification_losses);
    at::Tensor reg_losses = at::stack(regression_losses) * kRegressionWeight;
    released.reset();
    return py::make_tuple(kit::wrap(cls_losses), kit::wrap(reg_losses));
}

}  // namespace

void define_criterion_class() {
    kit::ClassBuilder cb("Criterion", kit::global("nn").attr("Module"));
    cb.method("__init__", {kit::arg("self")}, [](const kit::Args& a) -> py::object {
        kit::super(kit::global("Criterion"), a["self"]).attr("__init__")();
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
                 std::vector<py::object> items = kit::unpack(a["pred"], 4);
                 py::object regression = items[0], classification = items[1], anchors = items[2];
                 py::object result = kit::global("criterion")(classification, regression, anchors, a["label"], **a.dict("kwargs"));
                 std::vector<py::object> losses = kit::unpack(result, 2);
                 return losses[0] + losses[1];
             });
}

}  // namespace boxwright
