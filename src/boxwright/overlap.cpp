// Anchor/box overlap and the adaptive choice of positive anchors per box.
#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "boxwright/boxwright.h"
#include "boxwright/tensors.h"
#include "core/kit.h"
#include "core/torch/tensor.h"

namespace boxwright {

namespace {

using at::indexing::Slice;


// One pass over the [A, G] matrix with the same arithmetic, in the same order, as the
// tensor expression, and no [A, G] temporaries. Inputs hold no NaN here (see the caller),
// so plain minimum and maximum agree with the library's element-wise ones, and the inner
// loop over the boxes vectorises.
#pragma GCC push_options
#pragma GCC optimize("O3")
template <class T>
void iou_rows(const T* __restrict anchor, const T* __restrict bx1, const T* __restrict by1, const T* __restrict bx2,
              const T* __restrict by2, const T* __restrict area, int64_t G, T* __restrict row) {
    const T ay1 = anchor[0], ax1 = anchor[1], ay2 = anchor[2], ax2 = anchor[3];
    const T anchor_area = (ay2 - ay1) * (ax2 - ax1);
    const T floor = static_cast<T>(1e-8);
    for (int64_t j = 0; j < G; ++j) {
        T iw = (ax2 < bx2[j] ? ax2 : bx2[j]) - (ax1 > bx1[j] ? ax1 : bx1[j]);
        T ih = (ay2 < by2[j] ? ay2 : by2[j]) - (ay1 > by1[j] ? ay1 : by1[j]);
        iw = iw < 0 ? T(0) : iw;
        ih = ih < 0 ? T(0) : ih;
        T ua = anchor_area + area[j] - iw * ih;
        ua = ua < floor ? floor : ua;
        row[j] = iw * ih / ua;
    }
}
#pragma GCC pop_options

// Rows of about this many IoU values go to one chunk of the threads.
constexpr int64_t kValuesPerChunk = 1 << 15;

int64_t rows_per_chunk(int64_t G) { return std::max<int64_t>(1, kValuesPerChunk / std::max<int64_t>(G, 1)); }

// The box columns of b [G, >=4] and their areas, read once for every anchor row; false for a
// NaN coordinate (the tensor expression propagates it, so the caller takes that one).
template <class T>
struct BoxColumns {
    std::vector<T> x1, y1, x2, y2, area;

    bool read(const at::Tensor& b) {
        const int64_t G = b.size(0), sb = b.size(1);
        const T* pb = b.data_ptr<T>();
        x1.resize(G), y1.resize(G), x2.resize(G), y2.resize(G), area.resize(G);
        for (int64_t j = 0; j < G; ++j) {
            x1[j] = pb[j * sb], y1[j] = pb[j * sb + 1], x2[j] = pb[j * sb + 2], y2[j] = pb[j * sb + 3];
            if (std::isnan(x1[j]) || std::isnan(y1[j]) || std::isnan(x2[j]) || std::isnan(y2[j])) return false;
            area[j] = (x2[j] - x1[j]) * (y2[j] - y1[j]);
        }
        return true;
    }
    void row(const T* anchor, T* out) const {
        iou_rows<T>(anchor, x1.data(), y1.data(), x2.data(), y2.data(), area.data(),
                    static_cast<int64_t>(x1.size()), out);
    }
};

// True when a row of a [A, >=4] holds a NaN coordinate among its first four.
template <class T>
bool any_nan_anchor(const at::Tensor& a) {
    const T* pa = a.data_ptr<T>();
    const int64_t A = a.size(0), sa = a.size(1);
    std::atomic<bool> found{false};
    for_blocks(A, 1 << 14, [&](int64_t begin, int64_t end) {
        bool nan = false;
        for (int64_t i = begin; i < end; ++i)
            for (int64_t k = 0; k < 4; ++k) nan |= std::isnan(pa[i * sa + k]);
        if (nan) found = true;
    });
    return found;
}

template <class T>
bool iou_kernel(const at::Tensor& a, const at::Tensor& b, at::Tensor& out) {
    const int64_t A = a.size(0), G = b.size(0), sa = a.size(1);
    BoxColumns<T> boxes;
    if (!boxes.read(b) || any_nan_anchor<T>(a)) return false;
    const T* pa = a.data_ptr<T>();
    T* po = out.data_ptr<T>();
    // Every row on its own: the values do not depend on how the rows are split.
    for_blocks(A, rows_per_chunk(G), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) boxes.row(pa + i * sa, po + i * G);
    });
    return true;
}

// The maximum of every IoU row and the first column that holds it, by the library's rule for
// a maximum along a dimension: a later value replaces the maximum only when the maximum is
// not >= it, and a NaN ends the search.
template <class T>
bool best_kernel(const at::Tensor& a, const at::Tensor& b, at::Tensor& best, at::Tensor& index) {
    const int64_t A = a.size(0), G = b.size(0), sa = a.size(1);
    BoxColumns<T> boxes;
    if (!boxes.read(b) || any_nan_anchor<T>(a)) return false;
    const T* pa = a.data_ptr<T>();
    T* pbest = best.data_ptr<T>();
    int64_t* pindex = index.data_ptr<int64_t>();
    for_blocks(A, rows_per_chunk(G), [&](int64_t begin, int64_t end) {
        std::vector<T> row(G);
        for (int64_t i = begin; i < end; ++i) {
            boxes.row(pa + i * sa, row.data());
            T m = row[0];
            int64_t k = 0;
            for (int64_t j = 0; j < G; ++j) {
                if (!(row[j] <= m)) {
                    m = row[j], k = j;
                    if (std::isnan(m)) break;
                }
            }
            pbest[i] = m, pindex[i] = k;
        }
    });
    return true;
}

bool fused_iou_applies(const at::Tensor& a, const at::Tensor& b) {
    if (!a.device().is_cpu() || !b.device().is_cpu()) return false;
    if (a.dim() != 2 || b.dim() != 2 || a.size(1) < 4 || b.size(1) < 4) return false;
    if (a.scalar_type() != b.scalar_type()) return false;
    if (a.scalar_type() != at::kFloat && a.scalar_type() != at::kDouble) return false;
    return !(at::GradMode::is_enabled() && (a.requires_grad() || b.requires_grad()));
}

// Row numbers of the `topk` anchors whose centres lie nearest to the box centre.
at::Tensor nearest_anchors(const at::Tensor& anchor, const at::Tensor& gt, int64_t topk) {
    if (anchor.size(0) < topk) topk = anchor.size(0);
    at::Tensor anchor_cx = (kit::col(anchor, 3) + kit::col(anchor, 1)) / 2;
    at::Tensor anchor_cy = (kit::col(anchor, 2) + kit::col(anchor, 0)) / 2;
    at::Tensor gt_cx = (kit::col(gt, 2) + kit::col(gt, 0)) / 2;
    at::Tensor gt_cy = (kit::col(gt, 3) + kit::col(gt, 1)) / 2;
    at::Tensor dist = ((gt_cx - anchor_cx).pow(2) + (gt_cy - anchor_cy).pow(2)).sqrt();
    return std::get<1>(at::topk(dist, topk, -1, /*largest=*/false));
}

// `topk` of a level of `rows` anchors: the level's size when it is smaller (a Python
// comparison, so a `topk` that does not compare with an integer fails as it would).
py::object level_topk(int64_t rows, py::handle topk) {
    if (kit::compare(py::int_(rows), topk, Py_LT)) return py::int_(rows);
    return py::reinterpret_borrow<py::object>(topk);
}

// The checks that the first level's distance step makes, in its order: the anchors can be
// cut into levels, `topk` compares with a level size, both tensors have the four coordinate
// columns, and `topk` is an integer. They hold for every level once they hold for the first.
void expect_level_inputs(const at::Tensor& anchors, const at::Tensor& gt, py::handle topk, int64_t first_end) {
    if (anchors.dim() == 0) kit::raise(PyExc_IndexError, "anchors: slice() cannot be applied to a 0-dim tensor.");
    const int64_t rows = anchors.slice(0, 0, first_end).size(0);
    py::object k = level_topk(rows, topk);
    kit::expect_min_size(anchors, 1, 4, "anchors");
    kit::expect_min_size(gt, 1, 4, "gt");
    kit::index_arg(k, "topk");
}

// The running totals of anchors per pyramid level, read as the level loop reads them.
std::vector<int64_t> level_ends(py::handle num_per_pyramid) {
    const size_t n = py::len(num_per_pyramid);
    std::vector<int64_t> ends;
    for (size_t i = 0; i < n; ++i) ends.push_back(kit::index_arg(kit::get_item(num_per_pyramid, py::int_(i)), "num_per_pyramid"));
    return ends;
}

struct Levels {
    std::vector<int64_t> ends;
    int64_t topk;
};

// The level ends and top-k of a call whose first box is `first_gt` [1, ...], checked as the
// level loop checks them (num_per_pyramid holds at least one level).
Levels checked_levels(const at::Tensor& anchors, const at::Tensor& first_gt, py::handle num_per_pyramid,
                      py::handle topk) {
    expect_level_inputs(anchors, first_gt, topk,
                        kit::index_arg(kit::get_item(num_per_pyramid, py::int_(0)), "num_per_pyramid"));
    return {level_ends(num_per_pyramid), kit::index_arg(topk, "topk")};
}

// Positives of one box [1, >=4]: the candidates nearest to it on every level whose IoU
// with it exceeds the candidates' mean plus their (sample) standard deviation.
at::Tensor adaptive_positives(const at::Tensor& anchors, const at::Tensor& gt, const std::vector<int64_t>& ends,
                              int64_t topk) {
    std::vector<at::Tensor> candidate_anchor, candidate_index;
    const at::Tensor box = gt.narrow(1, 0, 4);
    for (size_t i = 0; i < ends.size(); ++i) {
        const int64_t offset = i == 0 ? 0 : ends[i - 1];
        at::Tensor level = anchors.index({Slice(offset, ends[i])});
        at::Tensor index = nearest_anchors(level, box, topk);
        candidate_anchor.push_back(level.index({index}));
        candidate_index.push_back(index + offset);
    }
    at::Tensor candidates = at::cat(candidate_anchor, 0);
    at::Tensor rows = at::cat(candidate_index, 0);
    at::Tensor iou = anchor_box_iou(candidates, gt);
    at::Tensor threshold = iou.mean() + iou.std();
    at::Tensor positive = (iou > threshold).flatten();
    return rows.index({positive});
}

// The same choice for G boxes [G, >=4] at once, each box against its own candidates: one
// distance matrix and one top-k per level instead of one per box and level. The result is
// the positives of box 0, then those of box 1, and so on. Anchors [A, >=4] of a floating type.
at::Tensor adaptive_positives_per_box(const at::Tensor& all_anchors, const at::Tensor& gt,
                                      const std::vector<int64_t>& ends, int64_t topk) {
    const int64_t G = gt.size(0);
    const at::Tensor anchors = all_anchors.narrow(1, 0, 4);
    at::Tensor gt_cx = ((kit::col(gt, 2) + kit::col(gt, 0)) / 2).unsqueeze(1);
    at::Tensor gt_cy = ((kit::col(gt, 3) + kit::col(gt, 1)) / 2).unsqueeze(1);
    std::vector<at::Tensor> candidate_anchor, candidate_index;
    for (size_t i = 0; i < ends.size(); ++i) {
        const int64_t offset = i == 0 ? 0 : ends[i - 1];
        at::Tensor level = anchors.index({Slice(offset, ends[i])});
        const int64_t k = std::min<int64_t>(topk, level.size(0));
        at::Tensor anchor_cx = ((kit::col(level, 3) + kit::col(level, 1)) / 2).unsqueeze(0);
        at::Tensor anchor_cy = ((kit::col(level, 2) + kit::col(level, 0)) / 2).unsqueeze(0);
        at::Tensor dist = ((gt_cx - anchor_cx).pow(2) + (gt_cy - anchor_cy).pow(2)).sqrt();  // [G, n]
        at::Tensor index = std::get<1>(at::topk(dist, k, 1, /*largest=*/false));            // [G, k]
        candidate_anchor.push_back(level.index({index.flatten()}).view({G, k, 4}));
        candidate_index.push_back(index + offset);
    }
    at::Tensor a = at::cat(candidate_anchor, 1);  // [G, C, 4] (y1, x1, y2, x2)
    at::Tensor rows = at::cat(candidate_index, 1);  // [G, C]
    // IoU of every candidate with its own box, with the arithmetic of the IoU matrix.
    auto c = [&](int64_t k) { return a.select(2, k); };
    auto b = [&](int64_t k) { return kit::col(gt, k).unsqueeze(1); };
    at::Tensor area = (b(2) - b(0)) * (b(3) - b(1));
    at::Tensor iw = at::clamp_min(at::min(c(3), b(2)) - at::max(c(1), b(0)), 0);
    at::Tensor ih = at::clamp_min(at::min(c(2), b(3)) - at::max(c(0), b(1)), 0);
    at::Tensor ua = at::clamp_min((c(2) - c(0)) * (c(3) - c(1)) + area - iw * ih, 1e-8);
    at::Tensor iou = iw * ih / ua;
    at::Tensor threshold = (iou.mean(1) + iou.std(1)).unsqueeze(1);
    return rows.index({iou > threshold});
}

// The Python steps (see steps:: in tensors.h).
namespace plain {
using steps::col;
using steps::torch;

py::object calc_iou_loss(py::handle a, py::handle b) {
    py::object bw = col(b, 2) - col(b, 0);
    py::object bh = col(b, 3) - col(b, 1);
    py::object area = bw * bh;
    py::object right = torch("min")(torch("unsqueeze")(col(a, 3), py::arg("dim") = 1), col(b, 2));
    py::object left = torch("max")(torch("unsqueeze")(col(a, 1), 1), col(b, 0));
    py::object iw = right - left;
    py::object bottom = torch("min")(torch("unsqueeze")(col(a, 2), py::arg("dim") = 1), col(b, 3));
    py::object top = torch("max")(torch("unsqueeze")(col(a, 0), 1), col(b, 1));
    py::object ih = bottom - top;
    iw = torch("clamp")(iw, py::arg("min") = 0);
    ih = torch("clamp")(ih, py::arg("min") = 0);
    py::object ah = col(a, 2) - col(a, 0);
    py::object aw = col(a, 3) - col(a, 1);
    py::object anchor_area = torch("unsqueeze")(ah * aw, py::arg("dim") = 1);
    py::object sum = anchor_area + area;
    py::object ua = sum - iw * ih;
    ua = torch("clamp")(ua, py::arg("min") = 1e-8);
    py::object intersection = iw * ih;
    return intersection / ua;
}

py::object topk_l2_distance(py::handle anchor, py::handle gt, py::handle topk) {
    py::object k = py::reinterpret_borrow<py::object>(topk);
    auto rows = [&] { return kit::get_item(anchor.attr("shape"), py::int_(0)); };
    if (kit::compare(rows(), k, Py_LT)) k = rows();
    py::object two = py::int_(2);
    py::object anchor_cx = (col(anchor, 3) + col(anchor, 1)) / two;
    py::object anchor_cy = (col(anchor, 2) + col(anchor, 0)) / two;
    py::object gt_cx = (col(gt, 2) + col(gt, 0)) / two;
    py::object gt_cy = (col(gt, 3) + col(gt, 1)) / two;
    py::object dx = steps::square(gt_cx - anchor_cx);
    py::object dy = steps::square(gt_cy - anchor_cy);
    py::object dist = torch("sqrt")(dx + dy);
    return kit::get_item(torch("topk")(dist, k, py::arg("largest") = false), py::int_(1));
}

// The level loop, with the module's topk_l2_distance and calc_iou_loss as bound now.
py::object get_adaptive_pos_index(py::handle anchors, py::handle gt, py::handle num_per_pyramid, py::handle topk) {
    const size_t n = py::len(num_per_pyramid);
    py::list candidate_anchor, candidate_index;
    for (size_t i = 0; i < n; ++i) {
        py::object offset, anchor;
        if (i == 0) {
            offset = py::int_(0);
            anchor = kit::get_item(anchors, kit::slice(py::none(), kit::get_item(num_per_pyramid, py::int_(0))));
        } else {
            offset = kit::get_item(num_per_pyramid, py::int_(i - 1));
            anchor = kit::get_item(anchors, kit::slice(offset, kit::get_item(num_per_pyramid, py::int_(i))));
        }
        py::object index = kit::global("topk_l2_distance")(anchor, gt, topk);
        candidate_anchor.append(kit::get_item(anchor, index));
        candidate_index.append(index + offset);
    }
    py::object candidates = torch("cat")(candidate_anchor, 0);
    py::object rows = torch("cat")(candidate_index, 0);
    py::object iou = kit::global("calc_iou_loss")(candidates, gt);
    py::object iou_th = iou.attr("mean")() + iou.attr("std")();
    py::object positive = py::reinterpret_steal<py::object>(PyObject_RichCompare(iou.ptr(), iou_th.ptr(), Py_GT));
    if (!positive) throw py::error_already_set();
    return kit::get_item(rows, positive.attr("flatten")());
}

// Box by box, with the module's get_adaptive_pos_index as bound now.
py::object atss(py::handle anchors, py::handle gt, py::handle num_per_pyramid, py::handle topk) {
    py::list pos_index;
    py::object choose = kit::global("get_adaptive_pos_index");
    for (py::handle g : gt) pos_index.append(choose(anchors, g.attr("unsqueeze")(0), num_per_pyramid, topk));
    return torch("cat")(pos_index, 0);
}
}  // namespace plain

bool adaptive_is_own() { return kit::still_own("topk_l2_distance") && kit::still_own("calc_iou_loss"); }

// get_adaptive_pos_index for one box [1, >=4].
py::object adaptive_call(py::handle anchors_obj, py::handle gt_obj, py::handle num_per_pyramid, py::handle topk) {
    if (!adaptive_is_own() || any_overrides({anchors_obj, gt_obj, num_per_pyramid, topk}))
        return plain::get_adaptive_pos_index(anchors_obj, gt_obj, num_per_pyramid, topk);
    at::Tensor anchors = kit::tensor_arg(anchors_obj, "anchors");
    at::Tensor gt = kit::tensor_arg(gt_obj, "gt");
    const size_t n = py::len(num_per_pyramid);
    if (n == 0) {
        std::vector<at::Tensor> none;
        return kit::wrap(at::cat(none, 0));  // the library's error for nothing to join
    }
    const Levels levels = checked_levels(anchors, gt, num_per_pyramid, topk);
    return kit::wrap_released([&] { return adaptive_positives(anchors, gt, levels.ends, levels.topk); });
}

}  // namespace

bool anchor_box_best(const at::Tensor& a, const at::Tensor& b, at::Tensor& best, at::Tensor& index) {
    if (!fused_iou_applies(a, b) || b.size(0) == 0) return false;
    at::Tensor ac = a.contiguous(), bc = b.contiguous();
    at::Tensor m = at::empty({a.size(0)}, a.options());
    at::Tensor k = at::empty({a.size(0)}, a.options().dtype(at::kLong));
    const bool done = a.scalar_type() == at::kFloat ? best_kernel<float>(ac, bc, m, k) : best_kernel<double>(ac, bc, m, k);
    if (!done) return false;
    best = m, index = k;
    return true;
}

at::Tensor anchor_box_iou(const at::Tensor& a, const at::Tensor& b) {
    if (fused_iou_applies(a, b)) {
        at::Tensor ac = a.contiguous(), bc = b.contiguous();
        at::Tensor out = at::empty({a.size(0), b.size(0)}, a.options());
        const bool done = a.scalar_type() == at::kFloat ? iou_kernel<float>(ac, bc, out) : iou_kernel<double>(ac, bc, out);
        if (done) return out;  // else a NaN coordinate: the tensor expression propagates it
    }
    at::Tensor area = (kit::col(b, 2) - kit::col(b, 0)) * (kit::col(b, 3) - kit::col(b, 1));
    at::Tensor iw = at::min(kit::col(a, 3).unsqueeze(1), kit::col(b, 2)) - at::max(kit::col(a, 1).unsqueeze(1), kit::col(b, 0));
    at::Tensor ih = at::min(kit::col(a, 2).unsqueeze(1), kit::col(b, 3)) - at::max(kit::col(a, 0).unsqueeze(1), kit::col(b, 1));
    iw = at::clamp_min(iw, 0);
    ih = at::clamp_min(ih, 0);
    at::Tensor ua = ((kit::col(a, 2) - kit::col(a, 0)) * (kit::col(a, 3) - kit::col(a, 1))).unsqueeze(1) + area - iw * ih;
    ua = at::clamp_min(ua, 1e-8);
    at::Tensor intersection = iw * ih;
    return intersection / ua;
}

void define_anchor_overlap() {
    kit::def("calc_iou_loss", {kit::arg("a"), kit::arg("b")}, [](const kit::Args& a) -> py::object {
        if (any_overrides({a["a"], a["b"]})) return plain::calc_iou_loss(a["a"], a["b"]);
        at::Tensor anchors = kit::tensor_arg(a["a"], "a");
        at::Tensor boxes = kit::tensor_arg(a["b"], "b");
        kit::expect_min_size(boxes, 1, 4, "b");
        kit::expect_min_size(anchors, 1, 4, "a");
        return kit::wrap_released([&] { return anchor_box_iou(anchors, boxes); });
    });
    kit::def("topk_l2_distance", {kit::arg("anchor"), kit::arg("gt"), kit::arg("topk", py::int_(9))},
             [](const kit::Args& a) -> py::object {
                 if (any_overrides({a["anchor"], a["gt"], a["topk"]}))
                     return plain::topk_l2_distance(a["anchor"], a["gt"], a["topk"]);
                 at::Tensor anchor = kit::tensor_arg(a["anchor"], "anchor");
                 at::Tensor gt = kit::tensor_arg(a["gt"], "gt");
                 if (anchor.dim() == 0) kit::raise(PyExc_IndexError, "anchor: a 0-dimensional tensor has no rows");
                 py::object k = level_topk(anchor.size(0), a["topk"]);
                 kit::expect_min_size(anchor, 1, 4, "anchor");
                 kit::expect_min_size(gt, 1, 4, "gt");
                 const int64_t topk = kit::index_arg(k, "topk");
                 return kit::wrap_released([&] { return nearest_anchors(anchor, gt, topk); });
             });
    kit::def("get_adaptive_pos_index",
             {kit::arg("anchors"), kit::arg("gt"), kit::arg("num_per_pyramid"), kit::arg("topk", py::int_(9))},
             [](const kit::Args& a) -> py::object {
                 return adaptive_call(a["anchors"], a["gt"], a["num_per_pyramid"], a["topk"]);
             });
    kit::def("ATSS", {kit::arg("anchors"), kit::arg("gt"), kit::arg("num_per_pyramid"), kit::arg("topk", py::int_(9))},
             [](const kit::Args& a) -> py::object {
                 py::handle anchors_obj = a["anchors"], num_per_pyramid = a["num_per_pyramid"], topk = a["topk"];
                 if (any_overrides({anchors_obj, a["gt"], num_per_pyramid, topk}))
                     return plain::atss(anchors_obj, a["gt"], num_per_pyramid, topk);
                 at::Tensor gt = kit::tensor_arg(a["gt"], "gt");
                 if (gt.dim() == 0) kit::raise(PyExc_TypeError, "iteration over a 0-d tensor");
                 // Every box on its own: a shared positive appears once per box, filler rows count.
                 // All boxes at once while the functions it stands for are the module's own, for
                 // box and anchor matrices of one float type (others go box by box, as written).
                 const bool own = kit::still_own("get_adaptive_pos_index") && adaptive_is_own();
                 bool at_once = false;
                 at::Tensor anchors;
                 if (own && gt.size(0) > 0 && gt.dim() == 2 && py::len(num_per_pyramid) > 0) {
                     anchors = kit::tensor_arg(anchors_obj, "anchors");
                     const at::ScalarType type = anchors.scalar_type();
                     at_once = anchors.dim() == 2 && type == gt.scalar_type() &&
                               (type == at::kFloat || type == at::kDouble);
                 }
                 if (at_once) {
                     const Levels levels = checked_levels(anchors, gt.narrow(0, 0, 1), num_per_pyramid, topk);
                     return kit::wrap_released(
                         [&] { return adaptive_positives_per_box(anchors, gt, levels.ends, levels.topk); });
                 }
                 std::vector<at::Tensor> pos_index;
                 for (int64_t i = 0; i < gt.size(0); ++i) {
                     py::object box = kit::wrap(gt[i].unsqueeze(0));
                     py::object found = own ? adaptive_call(anchors_obj, box, num_per_pyramid, topk)
                                            : kit::global("get_adaptive_pos_index")(anchors_obj, box, num_per_pyramid, topk);
                     pos_index.push_back(kit::tensor_arg(found, "positives"));
                 }
                 return kit::wrap(at::cat(pos_index, 0));  // nothing to join: the library's error
             });
}

}  // namespace boxwright
