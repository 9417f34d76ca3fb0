// The vector kernels of cross_entropy2d's walk along the class planes, as the library's own
// kernel walks dimension 1: each pixel's maximum, sum of exponentials, loss and gradient, a
// vector of neighbouring pixels at a time. The exponential and the logarithm are written out
// below (the compiler vectorises neither std::exp nor std::log).
#include "maskwright/cross_entropy_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace maskwright {
namespace planes {

namespace {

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


// The forward step, sixteen pixels at a time: the lines are copied into a buffer of the
// first-level cache as the maximum is taken, and the second pass reads the buffer (planes a
// power of two apart fall in the same cache sets, too many of them to stay there until the
// second pass).
//
// The library's log-softmax steps on each lane: the maximum, the sum of the exponentials of
// the scores less it, the log-probability of the label (its score less the maximum, less the
// log of the sum), its negative times the weight.
template <class F, class I>
CE_INLINE void forward_chunk(const float* x, int64_t sc, int64_t C, const int32_t* lab, const float* wp, float* loss,
                             float* max, float* log_sum, float* buf) {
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
        if (max) {
            store(max + v * W, m[v]);
            store(log_sum + v * W, ls);
        }
        const F l = -(((picked - m[v]) - ls) * load<F>(wp + v * W));
        store(loss + v * W, label >= 0 ? l : F{});
    }
}

// The last pixels of a run, fewer than a chunk: copied into a whole chunk at the buffer's end
// (the lanes past them ignored), their results copied back.
struct Tail {
    float* x;
    int32_t* lab;
    float *wp, *loss, *max, *log_sum;
};

inline Tail stage_tail(const Run& r, int64_t i) {
    const int64_t k = r.n - i;
    float* x = r.buf + kChunk * r.C;
    float* after = x + kChunk * r.C;
    Tail t{x, reinterpret_cast<int32_t*>(after), after + kChunk, after + 2 * kChunk, after + 3 * kChunk,
           after + 4 * kChunk};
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
CE_INLINE void forward_planes(const Run& r) {
    int64_t i = 0;
    for (; i + kChunk <= r.n; i += kChunk)
        forward_chunk<F, I>(r.x + i, r.sc, r.C, r.lab + i, r.wp + i, r.loss + i, r.max ? r.max + i : nullptr,
                            r.max ? r.log_sum + i : nullptr, r.buf);
    if (i == r.n) return;
    const Tail t = stage_tail(r, i);
    forward_chunk<F, I>(t.x, kChunk, r.C, t.lab, t.wp, t.loss, r.max ? t.max : nullptr, t.log_sum, r.buf);
    const size_t bytes = (r.n - i) * sizeof(float);
    std::memcpy(r.loss + i, t.loss, bytes);
    if (r.max) {
        std::memcpy(r.max + i, t.max, bytes);
        std::memcpy(r.log_sum + i, t.log_sum, bytes);
    }
}

// The library's backward steps on each lane: the label's gradient less the softmax times it,
// the softmax being the exponential of the log-probability (x - max) - log_sum.
template <class F, class I>
CE_INLINE F gradient(F x, F max, F log_sum, F scale, I label, int32_t c) {
    const F picked = label == c ? scale : F{};
    return picked - vexp<F, I>((x - max) - log_sum) * scale;
}

// Plane by plane: each class's scores read, and its gradient written, along the run (a
// pixel's maximum, log-sum, label and loss gradient stay in cache from plane to plane). The
// last pixels, fewer than a vector, through vectors at the buffer's start.
template <class F, class I>
CE_INLINE void backward_planes(const Run& r) {
    constexpr int64_t W = lanes_of<F>;
    const int64_t full = r.n - r.n % W, k = r.n - full;
    float *max = r.buf, *log_sum = r.buf + W, *scale = r.buf + 2 * W, *x = r.buf + 3 * W, *g = r.buf + 4 * W;
    int32_t* label = reinterpret_cast<int32_t*>(r.buf + 5 * W);
    if (k) {
        std::fill(r.buf, r.buf + 6 * W, 0.f);
        std::memcpy(max, r.max + full, k * sizeof(float));
        std::memcpy(log_sum, r.log_sum + full, k * sizeof(float));
        std::memcpy(scale, r.wp + full, k * sizeof(float));
        std::memcpy(label, r.lab + full, k * sizeof(int32_t));
    }
    for (int64_t c = 0; c < r.C; ++c) {
        const float* xc = r.x + c * r.sc;
        float* gc = r.grad + c * r.gc;
        for (int64_t i = 0; i < full; i += W)
            store(gc + i, gradient(load<F>(xc + i), load<F>(r.max + i), load<F>(r.log_sum + i), load<F>(r.wp + i),
                                   load<I>(r.lab + i), static_cast<int32_t>(c)));
        if (!k) continue;
        std::memcpy(x, xc + full, k * sizeof(float));
        store(g, gradient(load<F>(x), load<F>(max), load<F>(log_sum), load<F>(scale), load<I>(label),
                          static_cast<int32_t>(c)));
        std::memcpy(gc + full, g, k * sizeof(float));
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) void forward_avx512(const Run& r) { forward_planes<f16, i16>(r); }
__attribute__((target("avx512f"))) void backward_avx512(const Run& r) { backward_planes<f16, i16>(r); }
__attribute__((target("avx2"))) void forward_avx2(const Run& r) { forward_planes<f8, i8>(r); }
__attribute__((target("avx2"))) void backward_avx2(const Run& r) { backward_planes<f8, i8>(r); }
#endif
void forward_portable(const Run& r) { forward_planes<f4, i4>(r); }
void backward_portable(const Run& r) { backward_planes<f4, i4>(r); }

#undef CE_INLINE
#pragma GCC pop_options

}  // namespace

Kernel kernel_for(const std::string& capability) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (capability == "AVX512" && __builtin_cpu_supports("avx512f")) return Kernel::kAvx512;
    if ((capability == "AVX512" || capability == "AVX2") && __builtin_cpu_supports("avx2")) return Kernel::kAvx2;
#endif
    return Kernel::kPortable;
}

void forward(Kernel kernel, const Run& r) {
    switch (kernel) {
#if defined(__x86_64__) || defined(__i386__)
        case Kernel::kAvx512: return forward_avx512(r);
        case Kernel::kAvx2: return forward_avx2(r);
#endif
        default: return forward_portable(r);
    }
}

void backward(Kernel kernel, const Run& r) {
    switch (kernel) {
#if defined(__x86_64__) || defined(__i386__)
        case Kernel::kAvx512: return backward_avx512(r);
        case Kernel::kAvx2: return backward_avx2(r);
#endif
        default: return backward_portable(r);
    }
}

}  // namespace planes
}  // namespace maskwright
