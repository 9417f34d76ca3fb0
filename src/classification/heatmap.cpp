// XAI: heat-map images of class-activation maps. Each map is stretched over its own range,
// inverted to a colour index, coloured with the JET map and blended over the de-normalised
// input. The batch-wide steps run in C++ on the arrays' buffers; forms the buffers don't
// cover (other element types, shapes that broadcast otherwise) go through NumPy itself.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "classification/classification.h"
#include "core/kit.h"

namespace classification {

namespace {

enum class Elem { U8, F32, F64, Other };

Elem elem_of(const py::dtype& dt) {
    if (!dt.attr("isnative").cast<bool>()) return Elem::Other;
    switch (dt.char_()) {
        case 'B': return Elem::U8;
        case 'f': return Elem::F32;
        case 'd': return Elem::F64;
        default: return Elem::Other;
    }
}

// A plain, aligned ndarray (not a subclass, whose reductions may differ).
bool plain_array(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) return false;
    if (!py::type::handle_of(obj).is(kit::numpy().attr("ndarray"))) return false;
    return obj.attr("flags").attr("aligned").cast<bool>();
}

py::dtype result_type(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::dtype>(kit::numpy().attr("result_type")(a, b));
}

// ---------------------------------------------------------------------------------------
// The de-normalised 8-bit input batch is ((x * std) + mean) * 255, each step in the type
// NumPy's promotion gives it, clipped to 0..255 before the cast.
// ---------------------------------------------------------------------------------------

// A statistic that broadcasts over the channels alone: shape (1,), (1, 1) or (1, C).
struct ChannelStat {
    py::array values;  // contiguous, of the step's type
    ssize_t step = 0;  // 0: one value for every channel
};

bool channel_stat(py::handle expanded, ssize_t channels, py::dtype type, ChannelStat& stat) {
    if (!plain_array(expanded)) return false;
    py::array e = py::reinterpret_borrow<py::array>(expanded);
    ssize_t n = 0;
    if (e.ndim() == 1 && e.shape(0) == 1)
        n = 1;
    else if (e.ndim() == 2 && e.shape(0) == 1 && (e.shape(1) == 1 || e.shape(1) == channels))
        n = e.shape(1);
    else
        return false;
    stat.values = py::reinterpret_steal<py::array>(
        kit::numpy().attr("ascontiguousarray")(e.attr("reshape")(n), type).release());
    stat.step = n == 1 ? 0 : 1;
    return true;
}

struct Layout {
    ssize_t n[4];
    ssize_t s[4];
};

Layout layout_of(const py::array& a) {
    Layout l{};
    for (int d = 0; d < 4; ++d) {
        l.n[d] = a.shape(d);
        l.s[d] = a.strides(d);
    }
    return l;
}

// ---------------------------------------------------------------------------------------
// Buffer kernels, run with the interpreter lock released. Branch-free row loops, compiled to
// vectorise; the floating-point operations are exactly NumPy's, in its order and types.
// ---------------------------------------------------------------------------------------
#pragma GCC push_options
#pragma GCC optimize("O3", "no-trapping-math")
// De-normalised 8-bit input: one channel of one image row, read with an element stride, into 8-bit values.
template <class X, class T1, class T2>
void denormalise_row(const X* __restrict src, ssize_t step, ssize_t n, T1 sd, T2 mn, uint8_t* __restrict out) {
    auto one = [&](X x) {
        const T1 scaled = static_cast<T1>(x) * sd;
        const T2 shifted = static_cast<T2>(scaled) + mn;
        return kit::clip_to_uint8<T2>(shifted * T2(255));
    };
    if (step == 1)
        for (ssize_t i = 0; i < n; ++i) out[i] = one(src[i]);
    else
        for (ssize_t i = 0; i < n; ++i) out[i] = one(src[i * step]);
}

// [B, H, W, C] of any strides into a contiguous 8-bit batch, row by row: each channel's row
// (contiguous in an image tensor, whose planes lie apart) into its own buffer, then the
// buffers interleaved into the output row.
template <class X, class T1, class T2>
void denormalise(const char* src, const Layout& l, const T1* sd, ssize_t sd_step, const T2* mn, ssize_t mn_step,
                 uint8_t* out) {
    const ssize_t W = l.n[2], C = l.n[3];
    // Plain arrays are aligned: every stride is a whole number of elements.
    const ssize_t step = l.s[2] / static_cast<ssize_t>(sizeof(X));
    std::vector<uint8_t> rows(static_cast<size_t>(W * C));
    for (ssize_t b = 0; b < l.n[0]; ++b)
        for (ssize_t y = 0; y < l.n[1]; ++y) {
            for (ssize_t c = 0; c < C; ++c) {
                const char* p = src + b * l.s[0] + y * l.s[1] + c * l.s[3];
                denormalise_row<X, T1, T2>(reinterpret_cast<const X*>(p), step, W, sd[c * sd_step], mn[c * mn_step],
                                           rows.data() + c * W);
            }
            if (C == 3) {
                const uint8_t *r0 = rows.data(), *r1 = r0 + W, *r2 = r1 + W;
                for (ssize_t x = 0; x < W; ++x) {
                    out[3 * x] = r0[x];
                    out[3 * x + 1] = r1[x];
                    out[3 * x + 2] = r2[x];
                }
            } else {
                for (ssize_t x = 0; x < W; ++x)
                    for (ssize_t c = 0; c < C; ++c) out[x * C + c] = rows[c * W + x];
            }
            out += W * C;
        }
}

template <class X>
void denormalise_as(const char* src, const Layout& l, const ChannelStat& sd, Elem t1, const ChannelStat& mn, Elem t2,
                    uint8_t* out) {
    if (t1 == Elem::F32 && t2 == Elem::F32)
        denormalise<X, float, float>(src, l, static_cast<const float*>(sd.values.data()), sd.step,
                                     static_cast<const float*>(mn.values.data()), mn.step, out);
    else if (t1 == Elem::F32)
        denormalise<X, float, double>(src, l, static_cast<const float*>(sd.values.data()), sd.step,
                                      static_cast<const double*>(mn.values.data()), mn.step, out);
    else
        denormalise<X, double, double>(src, l, static_cast<const double*>(sd.values.data()), sd.step,
                                       static_cast<const double*>(mn.values.data()), mn.step, out);
}

// Coloured maps: each image's map shifted to 0 at its smallest value and divided by its largest
// after the shift, in place; colour index 255 - trunc(255 x value), looked up in the JET table.
// A constant map (nothing to divide by) stays 0, index 255; NaN gives index 255 too.
// Reductions that propagate NaN, as NumPy's min and max do.
template <class T>
T smallest(const T* __restrict v, ssize_t n) {
    T lo = v[0];
    bool nan = false;
    for (ssize_t i = 0; i < n; ++i) {
        nan |= v[i] != v[i];
        lo = v[i] < lo ? v[i] : lo;
    }
    return nan ? std::numeric_limits<T>::quiet_NaN() : lo;
}

template <class T>
T shift_and_largest(T* __restrict v, ssize_t n, T lo) {
    T hi = v[0] - lo;
    bool nan = false;
    for (ssize_t i = 0; i < n; ++i) {
        v[i] = v[i] - lo;
        nan |= v[i] != v[i];
        hi = v[i] > hi ? v[i] : hi;
    }
    return nan ? std::numeric_limits<T>::quiet_NaN() : hi;
}

template <class T>
void scale_and_colour(T* __restrict v, ssize_t n, T hi, const uint8_t* __restrict lut, uint8_t* __restrict out) {
    if (!(hi == T(0)))
        for (ssize_t i = 0; i < n; ++i) v[i] = v[i] / hi;
    for (ssize_t i = 0; i < n; ++i) {
        const int index = 255 - kit::clip_to_uint8<T>(v[i] * T(255));
        out[3 * i] = lut[3 * index];
        out[3 * i + 1] = lut[3 * index + 1];
        out[3 * i + 2] = lut[3 * index + 2];
    }
}

// One image [H, W, 1] of any strides; a strided one is worked on in a copy written back.
template <class T>
void colour_image(char* img, const Layout& l, const uint8_t* lut, uint8_t* out) {
    const ssize_t H = l.n[1], W = l.n[2], n = H * W;
    const ssize_t e = static_cast<ssize_t>(sizeof(T));
    const bool flat = l.s[2] == e && l.s[1] == W * e;
    std::vector<T> copy(flat ? 0 : static_cast<size_t>(n));
    auto at = [&](ssize_t y, ssize_t x) -> T& { return *reinterpret_cast<T*>(img + y * l.s[1] + x * l.s[2]); };
    if (!flat)
        for (ssize_t y = 0; y < H; ++y)
            for (ssize_t x = 0; x < W; ++x) copy[y * W + x] = at(y, x);
    T* v = flat ? reinterpret_cast<T*>(img) : copy.data();
    const T lo = smallest(v, n);
    const T hi = shift_and_largest(v, n, lo);
    scale_and_colour(v, n, hi, lut, out);
    if (!flat)
        for (ssize_t y = 0; y < H; ++y)
            for (ssize_t x = 0; x < W; ++x) at(y, x) = copy[y * W + x];
}

#pragma GCC pop_options

// ---------------------------------------------------------------------------------------
// The rest of the de-normalisation once NumPy has the shifted batch.
py::object to_pixels_numpy(py::object shifted) {
    py::object np = kit::global("np");
    py::object scaled = shifted * py::int_(255);
    py::object finite = np.attr("nan_to_num")(scaled, py::arg("nan") = 0.0, py::arg("posinf") = 255.0,
                                              py::arg("neginf") = 0.0);
    return np.attr("clip")(finite, 0, 255).attr("astype")("uint8");
}

py::object pixels(py::handle self, py::handle batch) {
    py::object np = kit::global("np");
    py::object std_e = np.attr("expand_dims")(self.attr("cfg").attr("dataset_std"), 0);
    const bool fast_batch = plain_array(batch) && py::reinterpret_borrow<py::array>(batch).ndim() == 4 &&
                            elem_of(py::reinterpret_borrow<py::array>(batch).dtype()) != Elem::Other;
    ChannelStat sd, mn;
    Elem t1 = Elem::Other, t2 = Elem::Other;
    if (fast_batch && plain_array(std_e)) {
        py::array arr = py::reinterpret_borrow<py::array>(batch);
        py::dtype d1 = result_type(arr.dtype(), py::reinterpret_borrow<py::array>(std_e).dtype());
        t1 = elem_of(d1);
        if ((t1 == Elem::F32 || t1 == Elem::F64) && !channel_stat(std_e, arr.shape(3), d1, sd)) t1 = Elem::Other;
    }
    if (t1 != Elem::F32 && t1 != Elem::F64) {
        py::object scaled = batch * std_e;
        return to_pixels_numpy(scaled + np.attr("expand_dims")(self.attr("cfg").attr("dataset_mean"), 0));
    }
    py::array arr = py::reinterpret_borrow<py::array>(batch);
    py::object mean_e = np.attr("expand_dims")(self.attr("cfg").attr("dataset_mean"), 0);
    if (plain_array(mean_e)) {
        py::dtype d2 = result_type(py::dtype(t1 == Elem::F32 ? "float32" : "float64"),
                                   py::reinterpret_borrow<py::array>(mean_e).dtype());
        t2 = elem_of(d2);
        if ((t2 == Elem::F32 || t2 == Elem::F64) && !channel_stat(mean_e, arr.shape(3), d2, mn)) t2 = Elem::Other;
    }
    if (t2 != Elem::F32 && t2 != Elem::F64) return to_pixels_numpy(batch * std_e + mean_e);

    const Layout l = layout_of(arr);
    py::array_t<uint8_t> out({l.n[0], l.n[1], l.n[2], l.n[3]});
    const char* src = static_cast<const char*>(arr.data());
    uint8_t* dst = out.mutable_data();
    const Elem x = elem_of(arr.dtype());
    {
        py::gil_scoped_release release;
        if (x == Elem::U8)
            denormalise_as<uint8_t>(src, l, sd, t1, mn, t2, dst);
        else if (x == Elem::F32)
            denormalise_as<float>(src, l, sd, t1, mn, t2, dst);
        else
            denormalise_as<double>(src, l, sd, t1, mn, t2, dst);
    }
    return std::move(out);
}

// The same steps through NumPy, for maps the buffers don't cover (its errors for the others).
py::object stretch_numpy(py::object cam) {
    py::object np = kit::global("np");
    py::tuple axes = py::make_tuple(1, 2, 3);
    py::object lo = np.attr("min")(cam, py::arg("axis") = axes, py::arg("keepdims") = true);
    cam = py::reinterpret_steal<py::object>(PyNumber_InPlaceSubtract(cam.ptr(), lo.ptr()));
    if (!cam) throw py::error_already_set();
    py::object hi = np.attr("max")(cam, py::arg("axis") = axes, py::arg("keepdims") = true);
    py::object divisor = np.attr("where")(np.attr("equal")(hi, 0), 1, hi);
    cam = py::reinterpret_steal<py::object>(PyNumber_InPlaceTrueDivide(cam.ptr(), divisor.ptr()));
    if (!cam) throw py::error_already_set();
    py::object scaled = np.attr("nan_to_num")(cam * py::int_(255), py::arg("nan") = 0.0);
    return py::int_(255) - np.attr("clip")(scaled, 0, 255).attr("astype")("uint8");
}

// The JET table as OpenCV colours the indices 0..255: [256, 3] in blue, green, red order.
py::array_t<uint8_t> jet_table() {
    py::object cv2 = kit::global("cv2");
    py::object ramp = kit::numpy().attr("arange")(256, py::arg("dtype") = "uint8").attr("reshape")(256, 1);
    auto lut = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(
        cv2.attr("applyColorMap")(ramp, cv2.attr("COLORMAP_JET")));
    if (!lut) throw py::error_already_set();
    if (lut.size() != 256 * 3) kit::raise(PyExc_ValueError, "unexpected colour table");
    return lut;
}

// One coloured map per image, or nothing for maps the buffers don't cover.
bool colour_in_place(py::handle cam, py::list& coloured) {
    if (!plain_array(cam)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(cam);
    const Elem e = elem_of(arr.dtype());
    if (arr.ndim() != 4 || (e != Elem::F32 && e != Elem::F64) || !arr.writeable()) return false;
    const Layout l = layout_of(arr);
    if (l.n[3] != 1 || l.n[1] * l.n[2] == 0) return false;
    py::array_t<uint8_t> lut = jet_table();
    std::vector<uint8_t*> outs;
    for (ssize_t b = 0; b < l.n[0]; ++b) {
        py::array_t<uint8_t> image({l.n[1], l.n[2], static_cast<ssize_t>(3)});
        outs.push_back(image.mutable_data());
        coloured.append(image);
    }
    char* data = static_cast<char*>(arr.mutable_data());
    const uint8_t* table = lut.data();
    py::gil_scoped_release release;
    for (ssize_t b = 0; b < l.n[0]; ++b) {
        if (e == Elem::F32)
            colour_image<float>(data + b * l.s[0], l, table, outs[b]);
        else
            colour_image<double>(data + b * l.s[0], l, table, outs[b]);
    }
    return true;
}

// ---------------------------------------------------------------------------------------
py::object get_cam(const kit::Args& a) {
    py::handle self = a["self"];
    py::object batch = a["image"].attr("detach")().attr("cpu")().attr("numpy")().attr("transpose")(0, 2, 3, 1);
    py::object inputs = pixels(self, batch);

    py::object method = self.attr("method");
    py::object maps = method(self.attr("model"), self.attr("cfg").attr("input_size"), **a.dict("kwargs"));
    py::list coloured;
    if (!colour_in_place(maps, coloured)) {
        for (py::handle plane : stretch_numpy(maps)) {
            py::object cv2 = kit::global("cv2");
            coloured.append(cv2.attr("applyColorMap")(plane, cv2.attr("COLORMAP_JET")));
        }
    }
    if (!kit::truth(self.attr("flag_blend"))) return std::move(coloured);

    // zip(inputs, coloured): as many as the shorter of the two.
    py::list blended;
    py::object images = py::reinterpret_steal<py::object>(PyObject_GetIter(inputs.ptr()));
    if (!images) throw py::error_already_set();
    for (py::handle colour : coloured) {
        py::object image = py::reinterpret_steal<py::object>(PyIter_Next(images.ptr()));
        if (!image) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object alpha = self.attr("alpha");
        py::object beta = py::int_(1) - py::object(self.attr("alpha"));
        blended.append(kit::global("cv2").attr("addWeighted")(image, alpha, colour, beta, 0));
    }
    return std::move(blended);
}

py::object init(const kit::Args& a) {
    store_arguments(a, {"model", "cfg", "alpha", "method", "flag_blend"});
    return py::none();
}

}  // namespace

void define_xai() {
    kit::ClassBuilder cb("XAI", py::tuple());
    cb.method("__init__",
              {kit::arg("self"), kit::arg("model"), kit::arg("cfg"), kit::arg("alpha", py::float_(0.4)),
               kit::arg("flag_blend", py::bool_(true)), kit::arg("method", kit::global("IC"))},
              init);
    cb.method("get_cam", {kit::arg("self"), kit::arg("image"), kit::var_kwargs("kwargs")}, get_cam);
    kit::set_global("XAI", cb.build());
}

}  // namespace classification
