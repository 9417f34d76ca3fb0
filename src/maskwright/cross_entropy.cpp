// cross_entropy2d: the pixel-wise cross entropy of class scores against a label map, with the
// scores resized bilinearly to the label map's size, the ignore label 250, and a weighted sum
// over several heads.
//
// On the processor the resize, the log-softmax and the loss run fused, block of rows by block
// of rows: the resized scores [N, C, Ht, Wt] (and their transposed copy and log-softmax, each
// as large again) are never made whole, and without a resize the prediction is read through
// its own strides, in whatever layout it comes. The blocks use the library's log-softmax and its
// backward step, and the resize and its backward step take the library's bilinear indices and
// weights, so the results are the library's up to the rounding of the sums (the library's own
// order of them moves with its vector kernels). Float scores
// without a resize whose class planes run unit-stride along a row (the usual [N, C, H, W]) are
// walked in place by the vector kernels of cross_entropy_kernels.cpp instead, with no
// transposed copy.
#include <ATen/ATen.h>
#include <ATen/Version.h>
#include <ATen/autocast_mode.h>
#include <ATen/core/grad_mode.h>
#include <torch/csrc/autograd/autograd.h>
#include <torch/csrc/autograd/custom_function.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/kit.h"
#include "core/torch/tensor.h"
#include "core/torch/parallel.h"
#include "maskwright/cross_entropy_kernels.h"
#include "maskwright/maskwright.h"

namespace maskwright {

namespace {

constexpr int64_t kIgnore = 250;
constexpr int64_t kPixelsPerBlock = 4096;

enum Reduction : int64_t { kNone = 0, kMean = 1, kSum = 2 };

// A non-tensor is asked for its size as the plain steps ask it (AttributeError for a list),
// before the checked entry refuses it.
at::Tensor sized_arg(py::handle obj, const char* name) {
    if (!kit::is_tensor(obj)) py::getattr(obj, "size");
    return kit::tensor_arg(obj, name);
}

// The sizes of `t` unpacked into exactly n names, with Python's errors otherwise.
std::vector<int64_t> unpack_sizes(const at::Tensor& t, size_t n) {
    py::tuple sizes(t.dim());
    for (int64_t d = 0; d < t.dim(); ++d) sizes[d] = py::int_(t.size(d));
    std::vector<int64_t> out;
    for (const py::object& s : kit::unpack(sizes, n)) out.push_back(s.cast<int64_t>());
    return out;
}

// ---------------------------------------------------------------------------------------
// The fused pass
// ---------------------------------------------------------------------------------------
// Source rows (or columns) and weights of each output row of a bilinear resize without
// aligned corners, as the library computes them. An axis whose size is kept reads its own row
// twice, with the weights 1 and 0, as the library's does: a neighbour's weight 0 would still
// multiply a non-finite score into the row (inf * 0 is NaN).
template <class T>
struct Axis {
    std::vector<int64_t> i0, i1;
    std::vector<T> l0, l1;
};

template <class T>
Axis<T> linear_axis(int64_t in, int64_t out) {
    Axis<T> a;
    a.i0.resize(out), a.i1.resize(out), a.l0.resize(out), a.l1.resize(out);
    if (in == out) {
        for (int64_t d = 0; d < out; ++d) a.i0[d] = a.i1[d] = d, a.l0[d] = 1, a.l1[d] = 0;
        return a;
    }
    const T scale = static_cast<T>(in) / out;
    for (int64_t d = 0; d < out; ++d) {
        T real = scale * (d + static_cast<T>(0.5)) - static_cast<T>(0.5);
        if (real < static_cast<T>(0)) real = 0;
        const int64_t index = std::min(static_cast<int64_t>(floorf(real)), in - 1);
        const T lambda = std::min(std::max(real - index, static_cast<T>(0)), static_cast<T>(1));
        a.i0[d] = index;
        a.i1[d] = index + (index < in - 1 ? 1 : 0);
        a.l0[d] = static_cast<T>(1) - lambda;
        a.l1[d] = lambda;
    }
    return a;
}

// One image's scores channels-last [H, W, C] and what the passes share.
struct Plan {
    int64_t N, C, H, W, Ht, Wt;
    bool resize;
    int64_t rows_per_block, blocks_per_image;
};

Plan plan_of(const at::Tensor& pred, int64_t Ht, int64_t Wt) {
    Plan p{pred.size(0), pred.size(1), pred.size(2), pred.size(3), Ht, Wt, false, 1, 1};
    p.resize = p.H != Ht || p.W != Wt;
    p.rows_per_block = std::max<int64_t>(1, kPixelsPerBlock / std::max<int64_t>(Wt, 1));
    p.blocks_per_image = (Ht + p.rows_per_block - 1) / p.rows_per_block;
    return p;
}

// The resized scores of output rows [y0, y1) into `out` [(y1 - y0) * Wt, C].
template <class T>
void resize_rows(const T* image, const Plan& p, const Axis<T>& ay, const Axis<T>& ax, int64_t y0, int64_t y1,
                 T* out) {
    const int64_t C = p.C, row = p.W * C;
    for (int64_t y = y0; y < y1; ++y) {
        const T* r0 = image + ay.i0[y] * row;
        const T* r1 = image + ay.i1[y] * row;
        const T h0 = ay.l0[y], h1 = ay.l1[y];
        for (int64_t x = 0; x < p.Wt; ++x, out += C) {
            const T* a = r0 + ax.i0[x] * C;
            const T* b = r0 + ax.i1[x] * C;
            const T* c = r1 + ax.i0[x] * C;
            const T* d = r1 + ax.i1[x] * C;
            const T w0 = ax.l0[x], w1 = ax.l1[x];
            for (int64_t k = 0; k < C; ++k) out[k] = (a[k] * w0 + b[k] * w1) * h0 + (c[k] * w0 + d[k] * w1) * h1;
        }
    }
}

// The resize's backward step: each pixel's score gradient spread on its four sources.
template <class T>
void spread_rows(const T* grad, const Plan& p, const Axis<T>& ay, const Axis<T>& ax, int64_t y0, int64_t y1,
                 T* image_grad) {
    const int64_t C = p.C, row = p.W * C;
    for (int64_t y = y0; y < y1; ++y) {
        T* r0 = image_grad + ay.i0[y] * row;
        T* r1 = image_grad + ay.i1[y] * row;
        const T h0 = ay.l0[y], h1 = ay.l1[y];
        for (int64_t x = 0; x < p.Wt; ++x, grad += C) {
            T* a = r0 + ax.i0[x] * C;
            T* b = r0 + ax.i1[x] * C;
            T* c = r1 + ax.i0[x] * C;
            T* d = r1 + ax.i1[x] * C;
            const T w00 = h0 * ax.l0[x], w01 = h0 * ax.l1[x], w10 = h1 * ax.l0[x], w11 = h1 * ax.l1[x];
            for (int64_t k = 0; k < C; ++k) {
                const T g = grad[k];
                a[k] += w00 * g;
                b[k] += w01 * g;
                c[k] += w10 * g;
                d[k] += w11 * g;
            }
        }
    }
}

// A worker's block buffers, [pixels, C] each, made once per worker at the largest block's size
// (the library's allocator would otherwise hand out and take back each block's memory).
struct Buffers {
    at::Tensor scores, log_p, picked, grad;
    Buffers(const Plan& p, const at::TensorOptions& options) {
        const int64_t most = p.rows_per_block * p.Wt;
        for (at::Tensor* b : {&scores, &log_p, &picked, &grad}) *b = at::empty({most, p.C}, options);
    }
};

// Where the blocks' scores come from. A resize reads the channels-last copy `nhwc`, as does a
// prediction that already holds each pixel's C scores side by side (channels-last memory, or
// C = 1, or one pixel per image), whose rows are read in place. Any other layout is read
// through its strides, block by block into a worker's buffer: the whole prediction is never
// copied.
template <class T>
struct Scores {
    at::Tensor nhwc;
    const T* data = nullptr;  // score (n, c, y, x) at data[n * sn + c * sc + y * sh + x * sw]
    int64_t sn = 0, sc = 0, sh = 0, sw = 0;
};

template <class T>
Scores<T> scores_of(const at::Tensor& pred, const Plan& p) {
    Scores<T> s;
    const at::Tensor nhwc = pred.permute({0, 2, 3, 1});
    if (p.resize || nhwc.is_contiguous()) {
        s.nhwc = nhwc.contiguous();
        return s;
    }
    s.data = pred.const_data_ptr<T>();
    s.sn = pred.stride(0), s.sc = pred.stride(1), s.sh = pred.stride(2), s.sw = pred.stride(3);
    return s;
}

constexpr int64_t kTile = 16;

// `count` pixels into rows [count, C]: pixel i's score of class c at first[i * step + c *
// channel_step], or when shifted its log-probability, (score - max[i]) - log_sum[i]. Sixteen
// pixels at a time, so that the rows being filled stay in the first-level cache while each
// class is read along the image.
template <class T, bool shifted>
void gather(const T* first, int64_t step, int64_t channel_step, int64_t count, int64_t C, const T* max,
            const T* log_sum, T* __restrict out) {
    for (int64_t i0 = 0; i0 < count; i0 += kTile) {
        const int64_t m = std::min(kTile, count - i0);
        T* rows = out + i0 * C;
        for (int64_t c = 0; c < C; ++c) {
            const T* src = first + i0 * step + c * channel_step;
            for (int64_t j = 0; j < m; ++j)
                rows[j * C + c] = shifted ? (src[j * step] - max[i0 + j]) - log_sum[i0 + j] : src[j * step];
        }
    }
}

// The way back: rows [count, C] into the planes of an image, class c's plane at first + c *
// channel_step.
template <class T>
void scatter(const T* __restrict rows, int64_t count, int64_t C, int64_t channel_step, T* first) {
    for (int64_t i0 = 0; i0 < count; i0 += kTile) {
        const int64_t m = std::min(kTile, count - i0);
        const T* block = rows + i0 * C;
        for (int64_t c = 0; c < C; ++c) {
            T* dst = first + i0 + c * channel_step;
            for (int64_t j = 0; j < m; ++j) dst[j] = block[j * C + c];
        }
    }
}

// Rows [y0, y1) of image n read through the prediction's strides (as log-probabilities when
// shifted, from the rows' maxima and log-sums).
template <class T, bool shifted = false>
void copy_rows(const Scores<T>& s, const Plan& p, int64_t n, int64_t y0, int64_t y1, T* out,
               const T* max = nullptr, const T* log_sum = nullptr) {
    const T* image = s.data + n * s.sn;
    if (s.sw == 1 && s.sh == p.W) {  // each class's rows lie in one run
        gather<T, shifted>(image + y0 * p.W, 1, s.sc, (y1 - y0) * p.W, p.C, max, log_sum, out);
        return;
    }
    for (int64_t y = y0; y < y1; ++y) {
        const int64_t at = (y - y0) * p.W;
        gather<T, shifted>(image + y * s.sh, s.sw, s.sc, p.W, p.C, shifted ? max + at : nullptr,
                           shifted ? log_sum + at : nullptr, out + at * p.C);
    }
}

// The block's scores [pixels, C]: resized or copied into the worker's buffer, or the
// channels-last rows themselves.
template <class T>
at::Tensor block_scores(const Scores<T>& s, const Plan& p, const Axis<T>& ay, const Axis<T>& ax, int64_t n,
                        int64_t y0, int64_t y1, Buffers& buf) {
    if (!p.resize && s.nhwc.defined()) return s.nhwc.select(0, n).slice(0, y0, y1).view({-1, p.C});
    at::Tensor out = buf.scores.narrow(0, 0, (y1 - y0) * p.Wt);
    if (p.resize)
        resize_rows(s.nhwc.select(0, n).template const_data_ptr<T>(), p, ay, ax, y0, y1,
                    out.template mutable_data_ptr<T>());
    else
        copy_rows<T>(s, p, n, y0, y1, out.template mutable_data_ptr<T>());
    return out;
}

// ---------------------------------------------------------------------------------------
// What the passes keep and sum
// ---------------------------------------------------------------------------------------
// A sum in double with its rounding errors carried alongside (Neumaier's compensation): a
// float64 sum of thousands of losses stays within about a rounding of the truth, where one
// running double drifts by hundreds. Each pass adds its terms in one fixed order, whatever the
// thread count.
struct Sum {
    double s = 0, c = 0;
    void add(double v) {
        const double t = s + v;
        c += std::fabs(s) >= std::fabs(v) ? (s - t) + v : (v - t) + s;
        s = t;
    }
    void add(const Sum& o) {
        add(o.s);
        if (std::isfinite(o.s)) add(o.c);
    }
    // An infinite or NaN sum is itself: its compensation holds inf - inf.
    double value() const { return std::isfinite(s) ? s + c : s; }
};

// A block's losses and pixel weights.
struct Sums {
    Sum loss, weight;
};

// The value of a sum or mean in T: a float32 sum past the range is infinite, as the library's
// own sum is (the conversion of a scalar to a tensor would refuse it).
template <class T>
T rounded(double value) {
    if constexpr (std::is_same_v<T, float>) {
        // Half a float rounding above the largest float, and beyond: infinite.
        constexpr double kOverflow = 0x1.fffffep127 + 0x1p103;
        if (std::fabs(value) >= kOverflow) return std::copysign(INFINITY, static_cast<float>(value));
    }
    return static_cast<T>(value);
}

// The blocks' sums, in block order, as the reduction's scalar.
template <class T>
at::Tensor reduced(const std::vector<Sums>& sums, int64_t reduction, double* total_weight,
                   const at::TensorOptions& options) {
    Sums total;
    for (const Sums& b : sums) total.loss.add(b.loss), total.weight.add(b.weight);
    *total_weight = total.weight.value();
    const double loss = total.loss.value();
    return at::scalar_tensor(rounded<T>(reduction == kSum ? loss : loss / *total_weight), options);
}

// Each pixel's largest score and the log of its sum of exponentials of the scores less it, kept
// apart for the backward step ([2, pixels]): its log-probability (x - max) - log_sum is then
// rounded at the scale of x - max, as the library's is, where one stored log-sum-exp would round
// log_sum at the scale of the scores (for equal scores of 1e30, a softmax of 1 in each class).
template <class T>
struct Stats {
    T* max = nullptr;
    T* log_sum = nullptr;
};

template <class T>
Stats<T> stats_of(at::Tensor* stats, const Plan& p, const at::TensorOptions& options) {
    if (!stats) return {};
    *stats = at::empty({2, p.N * p.Ht * p.Wt}, options);
    T* data = stats->mutable_data_ptr<T>();
    return {data, data + p.N * p.Ht * p.Wt};
}

// ---------------------------------------------------------------------------------------
// The class planes walked in place
// ---------------------------------------------------------------------------------------
// Without a resize, where each class's scores lie unit-stride along a row (the prediction's own
// [N, C, H, W] planes, or a window or an expansion of them), the vector kernels of
// cross_entropy_kernels.cpp take each pixel's loss and gradient along the class planes: the
// scores are read in place, once, and the gradient is written into the planes of
// [N, C, H, W]; nothing is transposed. Every kernel gives the same bits, and the sums over
// pixels are taken after them, in one fixed order.

// The kernel that walks the planes, chosen once.
planes::Kernel plane_kernel() {
    static const planes::Kernel kernel = planes::kernel_for(at::get_cpu_capability());
    return kernel;
}

// Whether the blocks walk the class planes in place: float scores, no resize, read through
// their strides (not as channels-last rows), each class's pixels unit-stride along a row.
template <class T>
bool walks_planes(const Plan& p, const Scores<T>& s) {
    return std::is_same_v<T, float> && !p.resize && !s.nhwc.defined() && (s.sw == 1 || p.W == 1) &&
           p.C <= INT32_MAX;  // the kernels compare labels as 32-bit integers
}

// A worker's buffers for the plane walk, made once per worker: a block's labels, weights (or
// loss gradients) and losses, and the kernels' chunk buffer.
struct PlaneBuffers {
    std::vector<int32_t> lab;
    std::vector<float> wp, loss, chunk;
    explicit PlaneBuffers(const Plan& p)
        : lab(p.rows_per_block * p.W), wp(lab.size()), loss(lab.size()), chunk(planes::buffer_floats(p.C)) {}
};

// Rows [y0, y1) of image n as runs along the planes: f(offset in the block, first score of
// class 0, pixels). One run when the rows follow one another in each plane, else one per row.
template <class Fn>
void for_runs(const Scores<float>& s, const Plan& p, int64_t n, int64_t y0, int64_t y1, Fn f) {
    const float* image = s.data + n * s.sn;
    if (s.sh == p.W || y1 - y0 == 1) return f(0, image + y0 * s.sh, (y1 - y0) * p.W);
    for (int64_t y = y0; y < y1; ++y) f((y - y0) * p.W, image + y * s.sh, p.W);
}

// A block's first pixel and its pixel count.
struct Block {
    int64_t n, y0, y1, first, count;
};

Block block_of(const Plan& p, int64_t t) {
    Block b;
    b.n = t / p.blocks_per_image;
    b.y0 = (t % p.blocks_per_image) * p.rows_per_block;
    b.y1 = std::min(p.Ht, b.y0 + p.rows_per_block);
    b.first = (b.n * p.Ht + b.y0) * p.Wt;
    b.count = (b.y1 - b.y0) * p.Wt;
    return b;
}

at::Tensor planes_forward(const Plan& p, const Scores<float>& s, const int64_t* labels, const float* w,
                          int64_t reduction, const at::TensorOptions& options, double* total_weight,
                          at::Tensor* stats) {
    const planes::Kernel kernel = plane_kernel();
    at::Tensor out = reduction == kNone ? at::empty({p.N * p.Ht * p.Wt}, options) : at::Tensor();
    float* per_pixel = out.defined() ? out.mutable_data_ptr<float>() : nullptr;
    const Stats<float> pixel = stats_of<float>(stats, p, options);
    const int64_t tasks = p.N * p.blocks_per_image;
    std::vector<Sums> sums(tasks);
    kit::parallel_for(tasks, 1, [&](int64_t t0, int64_t t1) {
        PlaneBuffers buf(p);
        for (int64_t t = t0; t < t1; ++t) {
            const Block b = block_of(p, t);
            double weights[4] = {0, 0, 0, 0};
            for (int64_t i = 0; i < b.count; ++i) {
                const int64_t label = labels[b.first + i];
                const bool kept = label != kIgnore;
                const float cw = !kept ? 0.f : w ? w[label] : 1.f;
                buf.lab[i] = kept ? static_cast<int32_t>(label) : -1;
                buf.wp[i] = cw;
                weights[i & 3] += cw;
            }
            float* loss = per_pixel ? per_pixel + b.first : buf.loss.data();
            for_runs(s, p, b.n, b.y0, b.y1, [&](int64_t off, const float* x, int64_t count) {
                const int64_t at = b.first + off;
                planes::forward(kernel, planes::Run{x, s.sc, p.C, count, buf.lab.data() + off, buf.wp.data() + off,
                                                    loss + off, pixel.max ? pixel.max + at : nullptr,
                                                    pixel.max ? pixel.log_sum + at : nullptr, nullptr, 0,
                                                    buf.chunk.data()});
            });
            if (per_pixel) continue;
            double losses[4] = {0, 0, 0, 0};
            for (int64_t i = 0; i < b.count; ++i) losses[i & 3] += loss[i];
            // Float losses summed in double: the block's sum is exact to far below a float's rounding.
            sums[t].loss.add((losses[0] + losses[1]) + (losses[2] + losses[3]));
            sums[t].weight.add((weights[0] + weights[1]) + (weights[2] + weights[3]));
        }
    });
    if (reduction == kNone) return out;
    return reduced<float>(sums, reduction, total_weight, options);
}

at::Tensor planes_backward(const Plan& p, const Scores<float>& s, const int64_t* labels, const float* w,
                           const at::Tensor& stats, int64_t reduction, double total_weight,
                           const at::Tensor& grad_out, const at::TensorOptions& options) {
    const planes::Kernel kernel = plane_kernel();
    const at::Tensor g = grad_out.to(at::kFloat).contiguous();
    const float* pg = g.const_data_ptr<float>();
    // Read only: the run's two pointers are the forward step's outputs.
    float* pixel_max = const_cast<float*>(stats[0].const_data_ptr<float>());
    float* pixel_log_sum = const_cast<float*>(stats[1].const_data_ptr<float>());
    at::Tensor grad = at::empty({p.N, p.C, p.H, p.W}, options);
    float* out = grad.mutable_data_ptr<float>();
    const int64_t plane = p.H * p.W, tasks = p.N * p.blocks_per_image;
    kit::parallel_for(tasks, 1, [&](int64_t t0, int64_t t1) {
        PlaneBuffers buf(p);
        for (int64_t t = t0; t < t1; ++t) {
            const Block b = block_of(p, t);
            for (int64_t i = 0; i < b.count; ++i) {
                const int64_t label = labels[b.first + i];
                if (label == kIgnore) {
                    buf.lab[i] = -1, buf.wp[i] = 0;
                    continue;
                }
                const float scale = reduction == kNone ? -pg[b.first + i]
                                    : reduction == kSum ? -pg[0]
                                                        : -(pg[0] / static_cast<float>(total_weight));
                buf.lab[i] = static_cast<int32_t>(label);
                buf.wp[i] = w ? w[label] * scale : scale;
            }
            float* image_grad = out + b.n * p.C * plane + b.y0 * p.W;
            for_runs(s, p, b.n, b.y0, b.y1, [&](int64_t off, const float* x, int64_t count) {
                const int64_t at = b.first + off;
                planes::backward(kernel, planes::Run{x, s.sc, p.C, count, buf.lab.data() + off,
                                                     buf.wp.data() + off, nullptr, pixel_max + at,
                                                     pixel_log_sum + at, image_grad + off, plane,
                                                     buf.chunk.data()});
            });
        }
    });
    return grad;
}

template <class T>
at::Tensor fused_forward(const at::Tensor& pred, const at::Tensor& target, const at::Tensor& weight, int64_t reduction,
                         int64_t Ht, int64_t Wt, double* total_weight, at::Tensor* stats) {
    const Plan p = plan_of(pred, Ht, Wt);
    const Scores<T> source = scores_of<T>(pred, p);
    const int64_t* labels = target.const_data_ptr<int64_t>();
    const T* w = weight.numel() ? weight.const_data_ptr<T>() : nullptr;
    if constexpr (std::is_same_v<T, float>)
        if (walks_planes(p, source))
            return planes_forward(p, source, labels, w, reduction, pred.options(), total_weight, stats);
    const Axis<T> ay = linear_axis<T>(p.H, Ht), ax = linear_axis<T>(p.W, Wt);
    at::Tensor out = reduction == kNone ? at::empty({p.N * Ht * Wt}, pred.options()) : at::Tensor();
    T* per_pixel = out.defined() ? out.mutable_data_ptr<T>() : nullptr;
    const Stats<T> pixel = stats_of<T>(stats, p, pred.options());
    const int64_t tasks = p.N * p.blocks_per_image;
    std::vector<Sums> sums(tasks);
    kit::parallel_for(tasks, 1, [&](int64_t t0, int64_t t1) {
        Buffers buf(p, pred.options());
        for (int64_t t = t0; t < t1; ++t) {
            const int64_t n = t / p.blocks_per_image;
            const int64_t y0 = (t % p.blocks_per_image) * p.rows_per_block, y1 = std::min(Ht, y0 + p.rows_per_block);
            const int64_t first = (n * Ht + y0) * Wt, count = (y1 - y0) * Wt;
            const at::Tensor scores = block_scores(source, p, ay, ax, n, y0, y1, buf);
            at::Tensor log_p = buf.log_p.narrow(0, 0, count);
            at::_log_softmax_out(log_p, scores, 1, false);
            const T* lp = log_p.const_data_ptr<T>();
            if (pixel.max) {
                // From the class of the largest score, whose log-probability is (max - max) -
                // log_sum, the library's log-sum itself (a score of -inf would give NaN).
                const T* sc = scores.const_data_ptr<T>();
                for (int64_t i = 0; i < count; ++i) {
                    const T* row = sc + i * p.C;
                    int64_t top = 0;
                    for (int64_t k = 1; k < p.C; ++k) top = row[k] > row[top] ? k : top;
                    pixel.max[first + i] = row[top];
                    pixel.log_sum[first + i] = -lp[i * p.C + top];
                }
            }
            Sums s;
            for (int64_t i = 0; i < count; ++i) {
                const int64_t label = labels[first + i];
                if (label == kIgnore) {
                    if (per_pixel) per_pixel[first + i] = 0;
                    continue;
                }
                const T cw = w ? w[label] : static_cast<T>(1);
                const T loss = -lp[i * p.C + label] * cw;
                if (per_pixel) {
                    per_pixel[first + i] = loss;
                } else {
                    s.loss.add(loss);
                    s.weight.add(cw);
                }
            }
            sums[t] = s;
        }
    });
    if (reduction == kNone) return out;
    return reduced<T>(sums, reduction, total_weight, pred.options());
}

template <class T>
at::Tensor fused_backward(const at::Tensor& pred, const at::Tensor& target, const at::Tensor& weight,
                          const at::Tensor& stats, int64_t reduction, int64_t Ht, int64_t Wt,
                          double total_weight, const at::Tensor& grad_out) {
    const Plan p = plan_of(pred, Ht, Wt);
    const Scores<T> source = scores_of<T>(pred, p);
    const int64_t* labels = target.const_data_ptr<int64_t>();
    const T* w = weight.numel() ? weight.const_data_ptr<T>() : nullptr;
    if constexpr (std::is_same_v<T, float>)
        if (walks_planes(p, source))
            return planes_backward(p, source, labels, w, stats, reduction, total_weight, grad_out, pred.options());
    const Axis<T> ay = linear_axis<T>(p.H, Ht), ax = linear_axis<T>(p.W, Wt);
    const at::Tensor g = grad_out.to(pred.scalar_type()).contiguous();
    const T* pg = g.const_data_ptr<T>();
    const T* pixel_max = stats[0].const_data_ptr<T>();
    const T* pixel_log_sum = stats[1].const_data_ptr<T>();
    // A resize spreads into the channels-last sources. Without one, the gradient takes the
    // prediction's layout where that holds each pixel's scores side by side (the block's rows are
    // written in place), and otherwise each block's rows go to the planes of [N, C, H, W].
    const bool in_rows = !p.resize && source.nhwc.defined();
    at::Tensor grad = p.resize ? at::zeros({p.N, p.H, p.W, p.C}, pred.options())
                      : in_rows ? at::empty({p.N, p.H, p.W, p.C}, pred.options())
                                : at::empty({p.N, p.C, p.H, p.W}, pred.options());
    const int64_t plane = p.H * p.W;
    // Images are independent: each spreads only into its own sources, in a fixed order.
    kit::parallel_for(p.N, 1, [&](int64_t n0, int64_t n1) {
        Buffers buf(p, pred.options());
        T* pk = buf.picked.mutable_data_ptr<T>();
        std::fill(pk, pk + buf.picked.numel(), static_cast<T>(0));  // one entry per pixel is set, then reset
        for (int64_t n = n0; n < n1; ++n) {
            for (int64_t b = 0; b < p.blocks_per_image; ++b) {
                const int64_t y0 = b * p.rows_per_block, y1 = std::min(Ht, y0 + p.rows_per_block);
                const int64_t first = (n * Ht + y0) * Wt, count = (y1 - y0) * Wt;
                // The log-softmax, (score - max) - log_sum, as the forward step's library step has it.
                at::Tensor log_p = buf.log_p.narrow(0, 0, count);
                T* lp = log_p.mutable_data_ptr<T>();
                if (!p.resize && !in_rows) {
                    copy_rows<T, true>(source, p, n, y0, y1, lp, pixel_max + first, pixel_log_sum + first);
                } else {
                    const at::Tensor scores = block_scores(source, p, ay, ax, n, y0, y1, buf);
                    const T* sc = scores.const_data_ptr<T>();
                    for (int64_t i = 0; i < count; ++i) {
                        const T m = pixel_max[first + i], ls = pixel_log_sum[first + i];
                        for (int64_t k = 0; k < p.C; ++k) lp[i * p.C + k] = (sc[i * p.C + k] - m) - ls;
                    }
                }
                for (int64_t i = 0; i < count; ++i) {
                    const int64_t label = labels[first + i];
                    if (label == kIgnore) continue;
                    const T scale = reduction == kNone ? -pg[first + i]
                                    : reduction == kSum ? -pg[0]
                                                        : -(pg[0] / static_cast<T>(total_weight));
                    pk[i * p.C + label] = w ? w[label] * scale : scale;
                }
                at::Tensor scores_grad = in_rows ? grad.select(0, n).slice(0, y0, y1).view({-1, p.C})
                                                 : buf.grad.narrow(0, 0, count);
                at::_log_softmax_backward_data_out(scores_grad, buf.picked.narrow(0, 0, count), log_p, 1,
                                                   pred.scalar_type());
                for (int64_t i = 0; i < count; ++i) {
                    const int64_t label = labels[first + i];
                    if (label != kIgnore) pk[i * p.C + label] = 0;
                }
                if (p.resize)
                    spread_rows(scores_grad.const_data_ptr<T>(), p, ay, ax, y0, y1,
                                grad.select(0, n).mutable_data_ptr<T>());
                else if (!in_rows)
                    scatter(scores_grad.const_data_ptr<T>(), count, p.C, plane,
                            grad.mutable_data_ptr<T>() + n * p.C * plane + y0 * p.W);
            }
        }
    });
    if (p.resize) return grad.permute({0, 3, 1, 2}).contiguous();
    return in_rows ? grad.permute({0, 3, 1, 2}) : grad;
}

// The same loss in whole-tensor library steps, for gradients of the gradient.
at::Tensor composed(const at::Tensor& pred, const at::Tensor& target, const at::Tensor& weight, int64_t reduction,
                    int64_t Ht, int64_t Wt) {
    at::Tensor x = pred;
    if (pred.size(2) != Ht || pred.size(3) != Wt) x = at::upsample_bilinear2d(pred, {Ht, Wt}, false);
    x = x.transpose(1, 2).transpose(2, 3).contiguous().view({-1, pred.size(1)});
    std::optional<at::Tensor> w;
    if (weight.numel()) w = weight;
    return at::cross_entropy_loss(x, target, w, reduction, kIgnore, 0.0);
}

struct FusedCrossEntropy : public torch::autograd::Function<FusedCrossEntropy> {
    static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& pred, const at::Tensor& target,
                              const at::Tensor& weight, int64_t reduction, int64_t Ht, int64_t Wt,
                              bool backward_follows) {
        double total_weight = 0;
        at::Tensor stats;
        at::Tensor out = AT_DISPATCH_FLOATING_TYPES(pred.scalar_type(), "cross_entropy2d", [&] {
            return fused_forward<scalar_t>(pred, target, weight, reduction, Ht, Wt, &total_weight,
                                           backward_follows ? &stats : nullptr);
        });
        ctx->save_for_backward({pred, target, weight, stats});
        ctx->saved_data["reduction"] = reduction;
        ctx->saved_data["Ht"] = Ht;
        ctx->saved_data["Wt"] = Wt;
        ctx->saved_data["total_weight"] = total_weight;
        return out;
    }

    static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                   torch::autograd::variable_list grads) {
        auto saved = ctx->get_saved_variables();
        const at::Tensor &pred = saved[0], &target = saved[1], &weight = saved[2];
        const int64_t reduction = ctx->saved_data["reduction"].toInt();
        const int64_t Ht = ctx->saved_data["Ht"].toInt(), Wt = ctx->saved_data["Wt"].toInt();
        at::Tensor grad;
        const bool graph = at::GradMode::is_enabled();
        if (graph || !saved[3].defined()) {
            // A graph of the gradient is asked for (or the pass kept no statistics): the composed
            // steps give the gradient, and record its graph.
            at::AutoGradMode enable(true);
            at::Tensor loss = composed(pred, target, weight, reduction, Ht, Wt);
            grad = torch::autograd::grad({loss}, {pred}, {grads[0]}, graph, graph)[0];
        } else {
            const double total_weight = ctx->saved_data["total_weight"].toDouble();
            grad = AT_DISPATCH_FLOATING_TYPES(pred.scalar_type(), "cross_entropy2d_backward", [&] {
                return fused_backward<scalar_t>(pred, target, weight, saved[3], reduction, Ht, Wt, total_weight,
                                                grads[0]);
            });
        }
        return {grad, at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
    }
};

std::optional<int64_t> reduction_of(py::handle reduction) {
    if (!PyUnicode_CheckExact(reduction.ptr())) return std::nullopt;
    const std::string r = reduction.cast<std::string>();
    if (r == "none") return kNone;
    if (r == "mean") return kMean;
    if (r == "sum") return kSum;
    return std::nullopt;
}

bool plain_cpu(const at::Tensor& t) { return t.device().is_cpu() && t.layout() == at::kStrided && !t.is_neg() && !t.is_conj(); }

// The fused pass stands for the library's steps where it gives what they give: processor
// tensors of a type it reads, a label map of the prediction's batch, every label a class or
// 250, the module's own F, and no autocast.
bool fused_applies(const at::Tensor& pred, const at::Tensor& flat_target, int64_t bt, py::handle weight,
                   std::optional<int64_t> reduction, at::Tensor* weight_tensor) {
    if (!reduction || !kit::still_own("F") || at::autocast::is_autocast_enabled(at::kCPU)) return false;
    if (!plain_cpu(pred) || (pred.scalar_type() != at::kFloat && pred.scalar_type() != at::kDouble)) return false;
    if (pred.numel() == 0 || pred.size(0) != bt || pred._fw_grad(0).defined()) return false;
    if (!plain_cpu(flat_target) || flat_target.scalar_type() != at::kLong || flat_target.numel() == 0) return false;
    if (!weight.is_none()) {
        if (!kit::is_tensor(weight)) return false;
        at::Tensor w = kit::tensor_arg(weight, "weight");
        if (!plain_cpu(w) || w.scalar_type() != pred.scalar_type() || w.dim() != 1 || w.size(0) != pred.size(1) ||
            w.requires_grad())
            return false;
        *weight_tensor = w.contiguous();
    }
    const int64_t C = pred.size(1);
    const at::Tensor labels = flat_target.contiguous();
    const int64_t* l = labels.const_data_ptr<int64_t>();
    const int64_t count = labels.numel();
    std::atomic<bool> valid{true};
    {
        py::gil_scoped_release release;
        // One task per run of labels: the splitter makes a tensor of its task numbers.
        constexpr int64_t kRun = 1 << 16;
        kit::parallel_for((count + kRun - 1) / kRun, 1, [&](int64_t r0, int64_t r1) {
            bool ok = true;
            for (int64_t i = r0 * kRun, end = std::min(count, r1 * kRun); i < end; ++i)
                ok &= (l[i] >= 0 && l[i] < C) || l[i] == kIgnore;
            if (!ok) valid = false;
        });
    }
    return valid;
}

// The label map as every head reads it: its sizes and its flat view, taken in C++, or through
// its own methods for a tensor that asks for the torch-function protocol.
struct Target {
    py::object flat;       // the flat view as a Python object
    at::Tensor tensor;     // ... and as a tensor, when taken in C++
    py::object ht, wt;     // the sizes, for the library steps' comparisons
    int64_t bt = 0, h = 0, w = 0;
};

// A head through the library steps, every step a call on the head, so that a tensor's own
// __torch_function__ sees them all: size, the resize when a side differs, the transposed copy,
// the library's cross entropy.
py::object library_head_loss(py::handle head, const Target& t, py::handle weight, py::handle reduction) {
    std::vector<py::object> s = kit::unpack(head.attr("size")(), 4);
    py::object F = kit::global("F");
    py::object resized = py::reinterpret_borrow<py::object>(head);
    if (kit::compare(s[2], t.ht, Py_NE) || kit::compare(s[3], t.wt, Py_NE))
        resized = F.attr("interpolate")(head, py::arg("size") = py::make_tuple(t.ht, t.wt),
                                        py::arg("mode") = "bilinear", py::arg("align_corners") = false);
    py::object temp_pred =
        resized.attr("transpose")(1, 2).attr("transpose")(2, 3).attr("contiguous")().attr("view")(-1, s[1]);
    return F.attr("cross_entropy")(temp_pred, t.flat, py::arg("weight") = weight, py::arg("reduction") = reduction,
                                   py::arg("ignore_index") = kIgnore);
}

// One head's loss: `pred` prepared and scored against the flat label map.
py::object head_loss(py::handle head, const Target& t, py::handle weight, py::handle reduction) {
    if (!t.tensor.defined() || kit::overrides_torch_function(head) || kit::overrides_torch_function(weight))
        return library_head_loss(head, t, weight, reduction);
    const at::Tensor& flat_target = t.tensor;
    const int64_t bt = t.bt, ht = t.h, wt = t.w;
    at::Tensor pred = sized_arg(head, "pred");
    const std::vector<int64_t> s = unpack_sizes(pred, 4);
    const int64_t c = s[1], h = s[2], w = s[3];
    at::Tensor weight_tensor = at::empty({0}, pred.options());  // no class weights
    if (fused_applies(pred, flat_target, bt, weight, reduction_of(reduction), &weight_tensor)) {
        const int64_t r = *reduction_of(reduction);
        const at::Tensor labels = flat_target.contiguous();
        at::Tensor loss;
        {
            py::gil_scoped_release release;
            const bool backward_follows = at::GradMode::is_enabled() && pred.requires_grad();
            loss = FusedCrossEntropy::apply(pred, labels, weight_tensor, r, ht, wt, backward_follows);
        }
        return kit::wrap(loss);
    }
    py::object F = kit::global("F");
    py::object resized = py::reinterpret_borrow<py::object>(head);
    if (h != ht || w != wt)  // either side: a one-sided mismatch is resized as well
        resized = F.attr("interpolate")(head, py::arg("size") = py::make_tuple(ht, wt), py::arg("mode") = "bilinear",
                                        py::arg("align_corners") = false);
    at::Tensor temp_pred = kit::tensor_arg(resized, "resized pred").transpose(1, 2).transpose(2, 3).contiguous().view(
        {-1, c});
    return F.attr("cross_entropy")(kit::wrap(temp_pred), t.flat, py::arg("weight") = weight,
                                   py::arg("reduction") = reduction, py::arg("ignore_index") = kIgnore);
}

Target target_of(py::handle target) {
    Target t;
    if (kit::overrides_torch_function(target)) {
        std::vector<py::object> s = kit::unpack(target.attr("size")(), 3);
        t.ht = s[1], t.wt = s[2];
        t.flat = target.attr("view")(-1);
        return t;
    }
    at::Tensor tensor = sized_arg(target, "target");
    const std::vector<int64_t> s = unpack_sizes(tensor, 3);
    t.bt = s[0], t.h = s[1], t.w = s[2];
    t.ht = py::int_(t.h), t.wt = py::int_(t.w);
    t.tensor = tensor.view({-1});
    t.flat = kit::wrap(t.tensor);
    return t;
}

py::object cross_entropy2d(const kit::Args& a) {
    const Target target = target_of(a["target"]);
    py::handle weight = a["weight"], reduction = a["reduction"];
    if (kit::truth(a["flag_aux"])) {
        py::object loss = py::float_(0.0);
        for (py::handle pair : kit::builtin("zip")(a["pred"], a["list_loss_weight"])) {
            std::vector<py::object> hw = kit::unpack(pair, 2);
            loss = loss + head_loss(hw[0], target, weight, reduction) * hw[1];
        }
        return loss;
    }
    return head_loss(a["pred"], target, weight, reduction);
}

}  // namespace

void define_cross_entropy2d() {
    kit::def("cross_entropy2d",
             {kit::arg("pred"), kit::arg("target"), kit::arg("weight", py::none()), kit::arg("reduction", py::str("none")),
              kit::arg("flag_aux", py::bool_(false)), kit::arg("list_loss_weight", py::none())},
             cross_entropy2d);
}

}  // namespace maskwright
