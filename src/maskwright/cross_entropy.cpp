// cross_entropy2d: the pixel-wise cross entropy of class scores against a label map, with the
// scores resized bilinearly to the label map's size, the ignore label 250, and a weighted sum
// over several heads.
//
// On the processor the resize, the log-softmax and the loss run fused, block of rows by block
// of rows: the resized scores [N, C, Ht, Wt] (and their transposed copy and log-softmax, each
// as large again) are never made whole, and without a resize the prediction is read through
// its own strides, in whatever layout it comes. The blocks use the library's log-softmax and its
// backward step, and the resize and its backward step repeat the library's bilinear arithmetic
// in its order, so the results are the library's up to the order of the sums. Float scores
// without a resize whose class planes run unit-stride along a row (the usual [N, C, H, W]) are
// walked in place by vector kernels of the same steps instead, with no transposed copy.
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
#include "maskwright/maskwright.h"
#include "core/torch/parallel.h"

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
// channel_step], less shift[i] when a shift is given. Sixteen pixels at a time, so that the
// rows being filled stay in the first-level cache while each class is read along the image.
template <class T, bool shifted>
void gather(const T* first, int64_t step, int64_t channel_step, int64_t count, int64_t C, const T* shift,
            T* __restrict out) {
    for (int64_t i0 = 0; i0 < count; i0 += kTile) {
        const int64_t m = std::min(kTile, count - i0);
        T* rows = out + i0 * C;
        for (int64_t c = 0; c < C; ++c) {
            const T* src = first + i0 * step + c * channel_step;
            for (int64_t j = 0; j < m; ++j) rows[j * C + c] = shifted ? src[j * step] - shift[i0 + j] : src[j * step];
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

// Rows [y0, y1) of image n read through the prediction's strides (less each pixel's shift).
template <class T, bool shifted = false>
void copy_rows(const Scores<T>& s, const Plan& p, int64_t n, int64_t y0, int64_t y1, T* out,
               const T* shift = nullptr) {
    const T* image = s.data + n * s.sn;
    if (s.sw == 1 && s.sh == p.W) {  // each class's rows lie in one run
        gather<T, shifted>(image + y0 * p.W, 1, s.sc, (y1 - y0) * p.W, p.C, shift, out);
        return;
    }
    for (int64_t y = y0; y < y1; ++y)
        gather<T, shifted>(image + y * s.sh, s.sw, s.sc, p.W, p.C, shifted ? shift + (y - y0) * p.W : nullptr,
                           out + (y - y0) * p.W * p.C);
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
// The class planes walked in place
// ---------------------------------------------------------------------------------------
// Without a resize, where each class's scores lie unit-stride along a row (the prediction's own
// [N, C, H, W] planes, or a window or an expansion of them), each pixel's maximum, sum of
// exponentials, loss and gradient are taken along the class planes, a vector of neighbouring
// pixels at a time, as the library's own kernel does along dimension 1: the scores are read in
// place, once, and the gradient is written into the planes of [N, C, H, W]; nothing is
// transposed. The exponential and the logarithm are written out below (the compiler vectorises
// neither std::exp nor std::log).
//
// The kernels are one template over GCC's vectors, 16 lanes for AVX-512, 8 for AVX2, 4 for the
// portable one (SSE2 on x86-64, whatever the compiler makes of them elsewhere), each selected at
// run time. A lane's arithmetic is the same sequence of IEEE steps in every kernel, none fused
// (contraction is off here: AVX-512 implies FMA, which would fuse a product and a sum in one
// kernel and not in another), so every kernel gives the same bits, and the sums over pixels are
// taken after them, in one fixed order.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
// The vectors pass by value only between always-inline steps; GCC warns of their calling
// convention all the same, at the end of the file.
#pragma GCC diagnostic ignored "-Wpsabi"

#define CE_INLINE __attribute__((always_inline)) inline

typedef float f16 __attribute__((vector_size(64)));
typedef int32_t i16 __attribute__((vector_size(64)));
typedef float f8 __attribute__((vector_size(32)));
typedef int32_t i8 __attribute__((vector_size(32)));
typedef float f4 __attribute__((vector_size(16)));
typedef int32_t i4 __attribute__((vector_size(16)));

template <class F>
constexpr int64_t lanes_of = static_cast<int64_t>(sizeof(F) / sizeof(float));

template <class F>
CE_INLINE F splat(float v) {
    return F{} + v;
}

template <class F, class E>
CE_INLINE F load(const E* p) {
    F v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class F, class E>
CE_INLINE void store(E* p, F v) {
    std::memcpy(p, &v, sizeof v);
}

// The larger of a and b, b where either is NaN (the processor's own maximum; a NaN score
// reaches the loss through its exponential all the same).
template <class F>
CE_INLINE F vmax(F a, F b) {
    return a > b ? a : b;
}

// e^d, within about 1 ulp (1.01 at most: every float from -104 to 88.7 checked against the
// double exponential), subnormal results included; 0 below -104, +inf above 88.7, NaN for NaN.
// Cephes' single-precision exponential: d = q ln 2 + r, |r| <= ln 2 / 2, with ln 2 in two parts
// so that the first product is exact, a polynomial for e^r, then the scale by 2^q in two
// factors, which rounds a subnormal result once.
template <class F, class I>
CE_INLINE F vexp(F d) {
    const F lo = splat<F>(-104.f), hi = splat<F>(104.f);
    F dc = d > lo ? d : lo;  // q from a clamped copy (NaN too), the reduction from d itself
    dc = dc < hi ? dc : hi;
    const F shifter = splat<F>(12582912.f);  // 1.5 * 2^23: the sum rounds to an integer
    const F q = (dc * 1.44269504088896341f + shifter) - shifter;
    F x = d - q * 0.693359375f;
    x = x - q * -2.12194440e-4f;
    const F z = x * x;
    F p = splat<F>(1.9875691500e-4f);
    p = p * x + 1.3981999507e-3f;
    p = p * x + 8.3334519073e-3f;
    p = p * x + 4.1665795894e-2f;
    p = p * x + 1.6666665459e-1f;
    p = p * x + 5.0000001201e-1f;
    F u = p * z + x + 1.f;
    const I n = __builtin_convertvector(q, I);
    const I a = n >> 1, b = n - a;
    u = u * (F)((a + 127) << 23) * (F)((b + 127) << 23);
    u = d < lo ? F{} : u;
    return d > hi ? splat<F>(INFINITY) : u;
}

// log(v), within 1 ulp (0.83 at most: every positive normal float checked against the double
// logarithm), subnormals scaled first; -inf for 0, NaN for NaN and below 0, +inf for +inf. Cephes' single-precision logarithm: v = 2^e x with x in
// [sqrt(1/2), sqrt(2)), a polynomial for log(x), and e ln 2 in two parts.
template <class F, class I>
CE_INLINE F vlog(F v) {
    const I tiny = v < 1.17549435e-38f;
    const F s = tiny ? v * 8388608.f : v;
    const I bits = (I)s;
    F e = __builtin_convertvector((bits >> 23) - 126, F);
    e = tiny ? e - 23.f : e;
    F x = (F)((bits & 0x007fffff) | 0x3f000000);  // [1/2, 1)
    const I small = x < 0.707106781186547524f;
    e = small ? e - 1.f : e;
    x = small ? x + x - 1.f : x - 1.f;
    const F z = x * x;
    F y = splat<F>(7.0376836292e-2f);
    y = y * x - 1.1514610310e-1f;
    y = y * x + 1.1676998740e-1f;
    y = y * x - 1.2420140846e-1f;
    y = y * x + 1.4249322787e-1f;
    y = y * x - 1.6668057665e-1f;
    y = y * x + 2.0000714765e-1f;
    y = y * x - 2.4999993993e-1f;
    y = y * x + 3.3333331174e-1f;
    y = y * x * z;
    y = y + e * -2.12194440e-4f;
    y = y - z * 0.5f;
    F r = x + y;
    r = r + e * 0.693359375f;
    r = v > 0.f ? r : (v == 0.f ? splat<F>(-INFINITY) : splat<F>(NAN));
    return v == INFINITY ? splat<F>(INFINITY) : r;
}

// A run of pixels: pixel i's score of class c at x[c * sc + i], its label lab[i] (-1 when
// ignored) and its weight wp[i] (0 when ignored). The forward step writes each pixel's loss
// (0 when ignored) and, when lse is given, its log-sum-exp; the backward step reads the
// log-sum-exp and writes the gradient of class c at grad[c * gc + i], wp[i] being the pixel's
// loss gradient there (0 when ignored). `buf`, the kernels' own, holds kChunk * (2 C + 4)
// floats.
struct PlaneRun {
    const float* x;
    int64_t sc, C, n;
    const int32_t* lab;
    const float* wp;  // forward: the weights; backward: the loss gradients
    float* loss;
    float* lse;
    float* grad;
    int64_t gc;
    float* buf;
};

// The forward step takes sixteen pixels at a time, one cache line of each class plane: the
// lines are copied into a buffer of the first-level cache as the maximum is taken, and the
// second pass reads the buffer (planes a power of two apart fall in the same cache sets, too
// many of them to stay there until the second pass).
constexpr int64_t kChunk = 16;

// The library's log-softmax steps on each lane: the maximum, the sum of the exponentials of
// the scores less it, the log-probability of the label (its score less the maximum, less the
// log of the sum), its negative times the weight.
template <class F, class I>
CE_INLINE void forward_chunk(const float* x, int64_t sc, int64_t C, const int32_t* lab, const float* wp, float* loss,
                             float* lse, float* buf) {
    constexpr int64_t W = lanes_of<F>, V = kChunk / W;
    F m[V];
    for (int64_t v = 0; v < V; ++v) store(buf + v * W, m[v] = load<F>(x + v * W));
    for (int64_t c = 1; c < C; ++c)
        for (int64_t v = 0; v < V; ++v) {
            const F xc = load<F>(x + c * sc + v * W);
            store(buf + c * kChunk + v * W, xc);
            m[v] = vmax(m[v], xc);
        }
    for (int64_t v = 0; v < V; ++v) {
        const I label = load<I>(lab + v * W);
        F s = {}, picked = {};
        for (int64_t c = 0; c < C; ++c) {
            const F xc = load<F>(buf + c * kChunk + v * W);
            s = s + vexp<F, I>(xc - m[v]);
            picked = label == static_cast<int32_t>(c) ? xc : picked;
        }
        const F ls = vlog<F, I>(s);
        if (lse) store(lse + v * W, m[v] + ls);
        const F l = -(((picked - m[v]) - ls) * load<F>(wp + v * W));
        store(loss + v * W, label >= 0 ? l : F{});
    }
}

// The last pixels of a run, fewer than a chunk: copied into a whole chunk at the buffer's end
// (the lanes past them ignored), their results copied back.
struct Tail {
    float* x;
    int32_t* lab;
    float *wp, *loss, *lse;
};

inline Tail stage_tail(const PlaneRun& r, int64_t i) {
    const int64_t k = r.n - i;
    float* x = r.buf + kChunk * r.C;
    Tail t{x, reinterpret_cast<int32_t*>(x + kChunk * r.C), x + kChunk * (r.C + 1), x + kChunk * (r.C + 2),
           x + kChunk * (r.C + 3)};
    for (int64_t c = 0; c < r.C; ++c) {
        std::memcpy(t.x + c * kChunk, r.x + c * r.sc + i, k * sizeof(float));
        std::fill(t.x + c * kChunk + k, t.x + (c + 1) * kChunk, 0.f);
    }
    std::memcpy(t.lab, r.lab + i, k * sizeof(int32_t));
    const int32_t ignored = -1;
    for (int64_t j = k; j < kChunk; ++j) std::memcpy(t.lab + j, &ignored, sizeof ignored);  // the buffer holds floats
    std::memcpy(t.wp, r.wp + i, k * sizeof(float));
    std::fill(t.wp + k, t.wp + kChunk, 0.f);
    return t;
}

template <class F, class I>
CE_INLINE void forward_planes(const PlaneRun& r) {
    int64_t i = 0;
    for (; i + kChunk <= r.n; i += kChunk)
        forward_chunk<F, I>(r.x + i, r.sc, r.C, r.lab + i, r.wp + i, r.loss + i, r.lse ? r.lse + i : nullptr, r.buf);
    if (i == r.n) return;
    const Tail t = stage_tail(r, i);
    forward_chunk<F, I>(t.x, kChunk, r.C, t.lab, t.wp, t.loss, t.lse, r.buf);
    std::memcpy(r.loss + i, t.loss, (r.n - i) * sizeof(float));
    if (r.lse) std::memcpy(r.lse + i, t.lse, (r.n - i) * sizeof(float));
}

// The library's backward steps on each lane: the label's gradient less the softmax times it,
// the softmax being the exponential of the score less the log-sum-exp.
template <class F, class I>
CE_INLINE F gradient(F x, F lse, F scale, I label, int32_t c) {
    const F picked = label == c ? scale : F{};
    return picked - vexp<F, I>(x - lse) * scale;
}

// Plane by plane: each class's scores read, and its gradient written, along the run (a
// pixel's log-sum-exp, label and loss gradient stay in cache from plane to plane). The last
// pixels, fewer than a vector, through vectors at the buffer's start.
template <class F, class I>
CE_INLINE void backward_planes(const PlaneRun& r) {
    constexpr int64_t W = lanes_of<F>;
    const int64_t full = r.n - r.n % W, k = r.n - full;
    float *lse = r.buf, *scale = r.buf + W, *x = r.buf + 2 * W, *g = r.buf + 3 * W;
    int32_t* label = reinterpret_cast<int32_t*>(r.buf + 4 * W);
    if (k) {
        std::fill(r.buf, r.buf + 5 * W, 0.f);
        std::memcpy(lse, r.lse + full, k * sizeof(float));
        std::memcpy(scale, r.wp + full, k * sizeof(float));
        std::memcpy(label, r.lab + full, k * sizeof(int32_t));
    }
    for (int64_t c = 0; c < r.C; ++c) {
        const float* xc = r.x + c * r.sc;
        float* gc = r.grad + c * r.gc;
        for (int64_t i = 0; i < full; i += W)
            store(gc + i, gradient(load<F>(xc + i), load<F>(r.lse + i), load<F>(r.wp + i), load<I>(r.lab + i),
                                   static_cast<int32_t>(c)));
        if (!k) continue;
        std::memcpy(x, xc + full, k * sizeof(float));
        store(g, gradient(load<F>(x), load<F>(lse), load<F>(scale), load<I>(label), static_cast<int32_t>(c)));
        std::memcpy(gc + full, g, k * sizeof(float));
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) void forward_avx512(const PlaneRun& r) { forward_planes<f16, i16>(r); }
__attribute__((target("avx512f"))) void backward_avx512(const PlaneRun& r) { backward_planes<f16, i16>(r); }
__attribute__((target("avx2"))) void forward_avx2(const PlaneRun& r) { forward_planes<f8, i8>(r); }
__attribute__((target("avx2"))) void backward_avx2(const PlaneRun& r) { backward_planes<f8, i8>(r); }
#endif
void forward_portable(const PlaneRun& r) { forward_planes<f4, i4>(r); }
void backward_portable(const PlaneRun& r) { backward_planes<f4, i4>(r); }

#undef CE_INLINE
#pragma GCC pop_options

struct Sums {
    double loss = 0, weight = 0;
};

// Which kernel walks the planes: the widest that the processor has, as far as the library's own
// processor capability goes (ATEN_CPU_CAPABILITY narrows the library's kernels and these alike).
enum class PlaneKernel { kPortable, kAvx2, kAvx512 };

PlaneKernel plane_kernel() {
    static const PlaneKernel kernel = [] {
        const std::string capability = at::get_cpu_capability();
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        if (capability == "AVX512" && __builtin_cpu_supports("avx512f")) return PlaneKernel::kAvx512;
        if ((capability == "AVX512" || capability == "AVX2") && __builtin_cpu_supports("avx2"))
            return PlaneKernel::kAvx2;
#endif
        return PlaneKernel::kPortable;
    }();
    return kernel;
}

void walk(PlaneKernel kernel, bool backward, const PlaneRun& r) {
    switch (kernel) {
#if defined(__x86_64__) || defined(__i386__)
        case PlaneKernel::kAvx512: return backward ? backward_avx512(r) : forward_avx512(r);
        case PlaneKernel::kAvx2: return backward ? backward_avx2(r) : forward_avx2(r);
#endif
        default: return backward ? backward_portable(r) : forward_portable(r);
    }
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
        : lab(p.rows_per_block * p.W), wp(lab.size()), loss(lab.size()), chunk(kChunk * (2 * p.C + 4)) {}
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
                          int64_t reduction, const at::TensorOptions& options, double* total_weight, at::Tensor* lse) {
    const PlaneKernel kernel = plane_kernel();
    at::Tensor out = reduction == kNone ? at::empty({p.N * p.Ht * p.Wt}, options) : at::Tensor();
    float* per_pixel = out.defined() ? out.mutable_data_ptr<float>() : nullptr;
    if (lse) *lse = at::empty({p.N * p.Ht * p.Wt}, options);
    float* pixel_lse = lse ? lse->mutable_data_ptr<float>() : nullptr;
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
                walk(kernel, false,
                     PlaneRun{x, s.sc, p.C, count, buf.lab.data() + off, buf.wp.data() + off, loss + off,
                              pixel_lse ? pixel_lse + b.first + off : nullptr, nullptr, 0, buf.chunk.data()});
            });
            if (per_pixel) continue;
            double losses[4] = {0, 0, 0, 0};
            for (int64_t i = 0; i < b.count; ++i) losses[i & 3] += loss[i];
            sums[t].loss = (losses[0] + losses[1]) + (losses[2] + losses[3]);
            sums[t].weight = (weights[0] + weights[1]) + (weights[2] + weights[3]);
        }
    });
    if (reduction == kNone) return out;
    Sums total;
    for (const Sums& t : sums) total.loss += t.loss, total.weight += t.weight;
    *total_weight = total.weight;
    const double value = reduction == kSum ? total.loss : total.loss / total.weight;
    return at::scalar_tensor(value, options);
}

at::Tensor planes_backward(const Plan& p, const Scores<float>& s, const int64_t* labels, const float* w,
                           const at::Tensor& lse, int64_t reduction, double total_weight, const at::Tensor& grad_out,
                           const at::TensorOptions& options) {
    const PlaneKernel kernel = plane_kernel();
    const at::Tensor g = grad_out.to(at::kFloat).contiguous();
    const float* pg = g.const_data_ptr<float>();
    float* pixel_lse = const_cast<float*>(lse.const_data_ptr<float>());  // read only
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
                walk(kernel, true,
                     PlaneRun{x, s.sc, p.C, count, buf.lab.data() + off, buf.wp.data() + off, nullptr,
                              pixel_lse + b.first + off, image_grad + off, plane, buf.chunk.data()});
            });
        }
    });
    return grad;
}

template <class T>
at::Tensor fused_forward(const at::Tensor& pred, const at::Tensor& target, const at::Tensor& weight, int64_t reduction,
                         int64_t Ht, int64_t Wt, double* total_weight, at::Tensor* lse) {
    const Plan p = plan_of(pred, Ht, Wt);
    const Scores<T> source = scores_of<T>(pred, p);
    const int64_t* labels = target.const_data_ptr<int64_t>();
    const T* w = weight.numel() ? weight.const_data_ptr<T>() : nullptr;
    if constexpr (std::is_same_v<T, float>)
        if (walks_planes(p, source))
            return planes_forward(p, source, labels, w, reduction, pred.options(), total_weight, lse);
    const Axis<T> ay = linear_axis<T>(p.H, Ht), ax = linear_axis<T>(p.W, Wt);
    at::Tensor out = reduction == kNone ? at::empty({p.N * Ht * Wt}, pred.options()) : at::Tensor();
    T* per_pixel = out.defined() ? out.mutable_data_ptr<T>() : nullptr;
    // Each pixel's log-sum-exp, from which the backward pass has the log-softmax in one step.
    if (lse) *lse = at::empty({p.N * Ht * Wt}, pred.options());
    T* pixel_lse = lse ? lse->mutable_data_ptr<T>() : nullptr;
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
            if (pixel_lse) {
                // From the class of the largest score: a score of -inf has the log-probability
                // -inf, and would give NaN.
                const T* sc = scores.const_data_ptr<T>();
                for (int64_t i = 0; i < count; ++i) {
                    const T* row = sc + i * p.C;
                    int64_t top = 0;
                    for (int64_t k = 1; k < p.C; ++k) top = row[k] > row[top] ? k : top;
                    pixel_lse[first + i] = row[top] - lp[i * p.C + top];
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
                    s.loss += loss;
                    s.weight += cw;
                }
            }
            sums[t] = s;
        }
    });
    if (reduction == kNone) return out;
    Sums total;
    for (const Sums& s : sums) total.loss += s.loss, total.weight += s.weight;
    *total_weight = total.weight;
    const double value = reduction == kSum ? total.loss : total.loss / total.weight;
    return at::scalar_tensor(value, pred.options());
}

template <class T>
at::Tensor fused_backward(const at::Tensor& pred, const at::Tensor& target, const at::Tensor& weight,
                          const at::Tensor& lse, int64_t reduction, int64_t Ht, int64_t Wt, double total_weight,
                          const at::Tensor& grad_out) {
    const Plan p = plan_of(pred, Ht, Wt);
    const Scores<T> source = scores_of<T>(pred, p);
    const int64_t* labels = target.const_data_ptr<int64_t>();
    const T* w = weight.numel() ? weight.const_data_ptr<T>() : nullptr;
    if constexpr (std::is_same_v<T, float>)
        if (walks_planes(p, source))
            return planes_backward(p, source, labels, w, lse, reduction, total_weight, grad_out, pred.options());
    const Axis<T> ay = linear_axis<T>(p.H, Ht), ax = linear_axis<T>(p.W, Wt);
    const at::Tensor g = grad_out.to(pred.scalar_type()).contiguous();
    const T* pg = g.const_data_ptr<T>();
    const T* pixel_lse = lse.const_data_ptr<T>();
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
                // The log-softmax: the scores less each pixel's log-sum-exp.
                at::Tensor log_p = buf.log_p.narrow(0, 0, count);
                T* lp = log_p.mutable_data_ptr<T>();
                if (!p.resize && !in_rows) {
                    copy_rows<T, true>(source, p, n, y0, y1, lp, pixel_lse + first);
                } else {
                    const at::Tensor scores = block_scores(source, p, ay, ax, n, y0, y1, buf);
                    const T* sc = scores.const_data_ptr<T>();
                    for (int64_t i = 0; i < count; ++i) {
                        const T m = pixel_lse[first + i];
                        for (int64_t k = 0; k < p.C; ++k) lp[i * p.C + k] = sc[i * p.C + k] - m;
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
        at::Tensor lse;
        at::Tensor out = AT_DISPATCH_FLOATING_TYPES(pred.scalar_type(), "cross_entropy2d", [&] {
            return fused_forward<scalar_t>(pred, target, weight, reduction, Ht, Wt, &total_weight,
                                           backward_follows ? &lse : nullptr);
        });
        ctx->save_for_backward({pred, target, weight, lse});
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
            // A graph of the gradient is asked for (or the pass kept no log-sum-exp): the composed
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
