// GaussianShade: darkens an image by a square Gaussian as wide as its longer side, peak at
// the shade factor, placed at a random offset along the shorter side.
#include "augmentation/augmentation.h"

#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <vector>

namespace aug {
namespace {

// The window [rows, cols] of the normalised outer product of the kernel g with itself,
// starting at square row `row_off` and column `col_off`: entry (r, c) is
// min(max(g[r] * g[c] / peak, 0), 1) * s, peak being the largest product. Only the window
// is computed; its values are those of the full square.
void shade_window(const double* g, ssize_t n, ssize_t row_off, ssize_t col_off, ssize_t rows, ssize_t cols,
                  double s, double* out) {
    double gmax = g[0];
    for (ssize_t i = 1; i < n; ++i)
        if (g[i] > gmax || std::isnan(g[i])) gmax = g[i];
    // Rounding is monotonic, so the largest product is that of the largest coefficient.
    const double peak = gmax * gmax;
    const double* gc = g + col_off;
    for (ssize_t i = 0; i < rows; ++i) {
        const ssize_t r = row_off + i;
        double* dst = out + i * cols;
        // A row is a function of its coefficient alone: the mirrored row of a symmetric
        // kernel, when already computed, is copied.
        const ssize_t mirror = n - 1 - r;
        if (mirror >= row_off && mirror < r && g[mirror] == g[r]) {
            std::memcpy(dst, out + (mirror - row_off) * cols, cols * sizeof(double));
            continue;
        }
        const double gr = g[r];
        for (ssize_t j = 0; j < cols; ++j) {
            double v = (gr * gc[j]) / peak;
            if (v < 0.0) v = 0.0;
            else if (v > 1.0) v = 1.0;
            dst[j] = v * s;
        }
    }
}

py::object get_params(const kit::Args& a) {
    py::handle self = a["self"];
    auto [height, width, channels] = image_shape(a["params"]);
    (void)channels;
    const long long max_border = std::max(height, width), min_border = std::min(height, width);
    long long min_from = 0;
    if (max_border != min_border)
        min_from = kit::global("np").attr("random").attr("randint")(py::int_(max_border - min_border)).cast<long long>();

    // s = max(1 - shade_range, 0.1), with Python's arithmetic and comparison.
    py::object share = py::int_(1) - py::object(self.attr("shade_range"));
    py::object floor = py::float_(0.1);
    const int floor_wins = PyObject_RichCompareBool(floor.ptr(), share.ptr(), Py_GT);
    if (floor_wins < 0) throw py::error_already_set();
    py::object s = floor_wins ? floor : share;

    py::object kernel = kit::global("cv2").attr("getGaussianKernel")(py::int_(max_border), py::int_(max_border) * s);
    auto g = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(kernel);
    if (!g || g.size() != max_border) kit::raise(PyExc_ValueError, "unexpected Gaussian kernel");
    const double sd = kit::to_double(s);

    py::array_t<double> filter({static_cast<ssize_t>(height), static_cast<ssize_t>(width), static_cast<ssize_t>(1)});
    const ssize_t row_off = height < width ? min_from : 0;
    const ssize_t col_off = height < width ? 0 : min_from;
    double* out = filter.mutable_data();
    const double* gd = g.data();
    {
        py::gil_scoped_release release;
        shade_window(gd, max_border, row_off, col_off, height, width, sd, out);
    }
    py::dict result;
    result["shade_filter"] = filter;
    return std::move(result);
}

// Every product is clipped to [0, 255] before the cast (NaN gives 0), so every value has a
// defined 8-bit result (kit::clip_to_uint8).

// One row at a time: the row's filter is spread over the channels into a small buffer that
// stays in cache, then the row's values are shaded in one flat loop. The channel count is a
// constant for the usual images, so the spreading unrolls.
template <int C>
void spread_row(const double* f, double* spread, ssize_t w, ssize_t c_runtime) {
    const ssize_t c = C > 0 ? C : c_runtime;
    for (ssize_t j = 0; j < w; ++j)
        for (ssize_t k = 0; k < c; ++k) spread[j * c + k] = f[j];
}

void shade_flat(const uint8_t* src, const double* spread, uint8_t* dst, ssize_t n) {
    for (ssize_t e = 0; e < n; ++e) dst[e] = kit::clip_to_uint8(static_cast<double>(src[e]) * spread[e]);
}

// Eight values a step: bytes to doubles, the same double product, clip to [0, 255],
// truncate, pack back to bytes. The clip is one minimum with 255 as its first operand (min
// returns its second operand for a NaN, so a NaN product stays NaN); the truncating
// conversion gives INT32_MIN for a NaN or -inf and a negative value for a product below 0,
// and the unsigned saturation of the first pack turns both into 0, as the clip would.
__attribute__((target("avx2"))) void shade_flat_avx2(const uint8_t* src, const double* spread, uint8_t* dst,
                                                     ssize_t n) {
    const __m256d top = _mm256_set1_pd(255.0);
    ssize_t e = 0;
    for (; e + 8 <= n; e += 8) {
        const __m256i ints = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + e)));
        __m256d lo = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(ints)), _mm256_loadu_pd(spread + e));
        __m256d hi = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(ints, 1)),
                                   _mm256_loadu_pd(spread + e + 4));
        lo = _mm256_min_pd(top, lo);
        hi = _mm256_min_pd(top, hi);
        const __m128i words = _mm_packus_epi32(_mm256_cvttpd_epi32(lo), _mm256_cvttpd_epi32(hi));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + e), _mm_packus_epi16(words, words));
    }
    shade_flat(src + e, spread + e, dst + e, n - e);
}

// Four bytes into the low lane of a vector, the rest zero.
__attribute__((target("avx2"))) inline __m128i load4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Three channels, the usual image, with no buffer: the pixels and the filter are in the
// same order, so four pixels (twelve values) take the filter's four doubles, spread over
// their channels by three lane permutations. The bytes become doubles without a conversion instruction (the conversion unit is the
// bottleneck here): a byte set into the low bits of 2^52 is 2^52 + byte exactly.
__attribute__((target("avx2"))) inline __m128i shade4(__m128i bytes, __m256d fs) {
    const __m256i q = _mm256_or_si256(_mm256_cvtepu8_epi64(bytes), _mm256_set1_epi64x(0x4330000000000000));
    const __m256d x = _mm256_sub_pd(_mm256_castsi256_pd(q), _mm256_set1_pd(4503599627370496.0));
    const __m256d v = _mm256_mul_pd(x, fs);
    return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_set1_pd(255.0), v));  // clipped as in shade_flat_avx2
}

__attribute__((target("avx2"))) void shade_rgb_avx2(const uint8_t* src, const double* f, uint8_t* dst,
                                                    ssize_t pixels) {
    ssize_t p = 0;
    for (; p + 4 <= pixels; p += 4) {
        const uint8_t* x = src + 3 * p;
        const __m256d fs = _mm256_loadu_pd(f + p);
        const __m128i a = shade4(load4(x), _mm256_permute4x64_pd(fs, 0x40));      // f0 f0 f0 f1
        const __m128i b = shade4(load4(x + 4), _mm256_permute4x64_pd(fs, 0xA5));  // f1 f1 f2 f2
        const __m128i c = shade4(load4(x + 8), _mm256_permute4x64_pd(fs, 0xFE));  // f2 f3 f3 f3
        const __m128i out = _mm_packus_epi16(_mm_packus_epi32(a, b), _mm_packus_epi32(c, c));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 3 * p), out);
        const int last = _mm_cvtsi128_si32(_mm_srli_si128(out, 8));
        std::memcpy(dst + 3 * p + 8, &last, 4);
    }
    for (; p < pixels; ++p)
        for (int k = 0; k < 3; ++k) dst[3 * p + k] = kit::clip_to_uint8(static_cast<double>(src[3 * p + k]) * f[p]);
}

// The same with eight doubles a step, eight pixels (24 values) an iteration: the filter's eight
// doubles spread over the channels by three lane permutations. The clip is one minimum with
// 255 as its first operand (a NaN product stays NaN); the truncating conversion then gives
// INT32_MIN for a NaN or -inf and a negative value for any product below 0, which the integer
// maximum with 0 turns into 0, as the clip to [0, 255] would.
__attribute__((target("avx512f,avx512vl"))) inline void shade8(const uint8_t* src, __m512d fs, uint8_t* dst) {
    const __m512d x = _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src))));
    const __m256i t = _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_set1_pd(255.0), _mm512_mul_pd(x, fs)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm256_cvtepi32_epi8(_mm256_max_epi32(t, _mm256_setzero_si256())));
}

__attribute__((target("avx512f,avx512vl"))) void shade_rgb_avx512(const uint8_t* src, const double* f, uint8_t* dst,
                                                                ssize_t pixels) {
    const __m512i spread0 = _mm512_setr_epi64(0, 0, 0, 1, 1, 1, 2, 2);
    const __m512i spread1 = _mm512_setr_epi64(2, 3, 3, 3, 4, 4, 4, 5);
    const __m512i spread2 = _mm512_setr_epi64(5, 5, 6, 6, 6, 7, 7, 7);
    ssize_t p = 0;
    for (; p + 8 <= pixels; p += 8) {
        const __m512d fs = _mm512_loadu_pd(f + p);
        const uint8_t* s = src + 3 * p;
        uint8_t* d = dst + 3 * p;
        shade8(s, _mm512_permutexvar_pd(spread0, fs), d);
        shade8(s + 8, _mm512_permutexvar_pd(spread1, fs), d + 8);
        shade8(s + 16, _mm512_permutexvar_pd(spread2, fs), d + 16);
    }
    for (; p < pixels; ++p)
        for (int k = 0; k < 3; ++k) dst[3 * p + k] = kit::clip_to_uint8(static_cast<double>(src[3 * p + k]) * f[p]);
}

template <int C>
void shade_rows(const uint8_t* src, const double* f, double* spread, uint8_t* dst, ssize_t h, ssize_t w,
                ssize_t c, bool avx2) {
    const ssize_t n = w * c;
    for (ssize_t i = 0; i < h; ++i, src += n, dst += n, f += w) {
        spread_row<C>(f, spread, w, c);
        if (avx2)
            shade_flat_avx2(src, spread, dst, n);
        else
            shade_flat(src, spread, dst, n);
    }
}

void shade_u8(const uint8_t* src, const double* f, uint8_t* dst, ssize_t h, ssize_t w, ssize_t c) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    if (c == 3 && avx512) return shade_rgb_avx512(src, f, dst, h * w);
    if (c == 3 && avx2) return shade_rgb_avx2(src, f, dst, h * w);
    std::vector<double> spread(static_cast<size_t>(w * c));
    switch (c) {
        case 1: return shade_rows<1>(src, f, spread.data(), dst, h, w, c, avx2);
        case 3: return shade_rows<3>(src, f, spread.data(), dst, h, w, c, avx2);
        case 4: return shade_rows<4>(src, f, spread.data(), dst, h, w, c, avx2);
        default: return shade_rows<0>(src, f, spread.data(), dst, h, w, c, avx2);
    }
}

template <class T>
bool shade_as(py::handle img_obj, const py::array_t<double>& filter, py::object& result) {
    if (!py::isinstance<py::array_t<T, 0>>(img_obj)) return false;
    py::array img = py::reinterpret_borrow<py::array>(img_obj);
    const ssize_t h = img.shape(0), w = img.shape(1), c = img.shape(2);
    py::array_t<uint8_t> out({h, w, c});
    const char* src = static_cast<const char*>(img.data());
    const ssize_t s0 = img.strides(0), s1 = img.strides(1), s2 = img.strides(2);
    const char* fsrc = reinterpret_cast<const char*>(filter.data());
    const ssize_t f0 = filter.strides(0), f1 = filter.strides(1);
    uint8_t* dst = out.mutable_data();
    const bool contiguous = s2 == static_cast<ssize_t>(sizeof(T)) && s1 == c * s2 && s0 == w * s1 &&
                            f1 == static_cast<ssize_t>(sizeof(double)) && f0 == w * f1;
    if constexpr (std::is_same_v<T, uint8_t>) {
        if (contiguous) {
            py::gil_scoped_release release;
            shade_u8(reinterpret_cast<const uint8_t*>(src), reinterpret_cast<const double*>(fsrc), dst, h, w, c);
            result = std::move(out);
            return true;
        }
    }
    {
        py::gil_scoped_release release;
        for (ssize_t i = 0; i < h; ++i)
            for (ssize_t j = 0; j < w; ++j) {
                const double f = *reinterpret_cast<const double*>(fsrc + i * f0 + j * f1);
                const char* px = src + i * s0 + j * s1;
                for (ssize_t k = 0; k < c; ++k)
                    *dst++ = kit::clip_to_uint8(static_cast<double>(*reinterpret_cast<const T*>(px + k * s2)) * f);
            }
    }
    result = std::move(out);
    return true;
}

// NumPy's steps give a subclass operand's type to their result (the image's first, then the
// filter's); a subclass that overrides nothing gets the same values as a view of that type.
py::object of_operand_type(py::object result, py::handle img, py::handle f) {
    PyTypeObject* ndarray = Py_TYPE(result.ptr());  // the result is made as an exact ndarray
    PyTypeObject* type = Py_TYPE(img.ptr());
    if (type == ndarray) type = Py_TYPE(f.ptr());
    if (type == ndarray) return result;
    return result.attr("view")(py::handle(reinterpret_cast<PyObject*>(type)));
}

py::object apply(const kit::Args& a) {
    py::handle img = a["img"];
    py::handle f = a["shade_filter"];
    // The buffers are read only for arrays NumPy itself treats as plain ones.
    if (py::isinstance<py::array>(img) && py::isinstance<py::array_t<double, 0>>(f) && kit::plain_array(img) &&
        kit::plain_array(f)) {
        py::array im = py::reinterpret_borrow<py::array>(img);
        py::array_t<double> filter = py::reinterpret_borrow<py::array_t<double>>(f);
        if (im.ndim() == 3 && filter.ndim() == 3 && filter.shape(0) == im.shape(0) &&
            filter.shape(1) == im.shape(1) && filter.shape(2) == 1) {
            py::object result;
            if (shade_as<uint8_t>(img, filter, result) || shade_as<float>(img, filter, result) ||
                shade_as<double>(img, filter, result) || shade_as<uint16_t>(img, filter, result) ||
                shade_as<int16_t>(img, filter, result) || shade_as<int32_t>(img, filter, result) ||
                shade_as<int64_t>(img, filter, result) || shade_as<int8_t>(img, filter, result))
                return of_operand_type(result, img, f);
        }
    }
    // Any other operands: NumPy's broadcasting and errors, with the same clipping.
    py::module_ np = kit::numpy();
    py::object product = py::reinterpret_borrow<py::object>(img) * py::reinterpret_borrow<py::object>(f);
    py::object clipped = np.attr("clip")(product, 0, 255);
    return np.attr("nan_to_num")(clipped, py::arg("nan") = 0.0).attr("astype")(np.attr("uint8"));
}


}  // namespace

void define_gaussian_shade() {
    using kit::arg;
    py::tuple init_args = py::make_tuple(py::str("shade_range"));

    kit::ClassBuilder cb("GaussianShade", kit::global("A").attr("DualTransform"));
    cb.method("__init__",
              {arg("self"), arg("shade_range", py::float_(0.2)), arg("always_apply", py::bool_(false)),
               arg("p", py::float_(0.5))},
              [](const kit::Args& a) -> py::object {
                  py::object self = a["self"];
                  kit::super(kit::global("GaussianShade"), self)
                      .attr("__init__")(py::arg("always_apply") = a["always_apply"], py::arg("p") = a["p"]);
                  py::setattr(self, "shade_range", a["shade_range"]);
                  return py::none();
              });
    cb.method("get_params_dependent_on_targets", {arg("self"), arg("params")}, get_params);
    cb.method("apply", {arg("self"), arg("img"), arg("shade_filter"), kit::var_kwargs("params")}, apply);
    cb.method("apply_to_mask", {arg("self"), arg("mask"), kit::var_kwargs("params")},
              [](const kit::Args& a) -> py::object { return a["mask"]; });
    cb.method("apply_to_bbox", {arg("self"), arg("bbox"), kit::var_kwargs("params")},
              [](const kit::Args& a) -> py::object { return a["bbox"]; });
    finish_transform(cb, init_args);
}

}  // namespace aug
