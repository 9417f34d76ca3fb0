// GaussianShade: darkens an image by a square Gaussian as wide as its longer side, peak at
// the shade factor, placed at a random offset along the shorter side.
#include "augmentation/augmentation.h"

#include <cstring>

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
    py::handle self = a[0];
    auto [height, width, channels] = image_shape(a[1]);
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

// The product clipped to [0, 255] before the cast (NaN gives 0), so every value has a
// defined 8-bit result.
inline uint8_t to_uint8(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(static_cast<int>(v));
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
    {
        py::gil_scoped_release release;
        for (ssize_t i = 0; i < h; ++i)
            for (ssize_t j = 0; j < w; ++j) {
                const double f = *reinterpret_cast<const double*>(fsrc + i * f0 + j * f1);
                const char* px = src + i * s0 + j * s1;
                for (ssize_t k = 0; k < c; ++k)
                    *dst++ = to_uint8(static_cast<double>(*reinterpret_cast<const T*>(px + k * s2)) * f);
            }
    }
    result = std::move(out);
    return true;
}

py::object apply(const kit::Args& a) {
    py::handle img = a[1];
    py::handle f = a[2];
    if (py::isinstance<py::array>(img) && py::isinstance<py::array_t<double, 0>>(f)) {
        py::array im = py::reinterpret_borrow<py::array>(img);
        py::array_t<double> filter = py::reinterpret_borrow<py::array_t<double>>(f);
        if (im.ndim() == 3 && filter.ndim() == 3 && filter.shape(0) == im.shape(0) &&
            filter.shape(1) == im.shape(1) && filter.shape(2) == 1) {
            py::object result;
            if (shade_as<uint8_t>(img, filter, result) || shade_as<float>(img, filter, result) ||
                shade_as<double>(img, filter, result) || shade_as<uint16_t>(img, filter, result) ||
                shade_as<int16_t>(img, filter, result) || shade_as<int32_t>(img, filter, result) ||
                shade_as<int64_t>(img, filter, result) || shade_as<int8_t>(img, filter, result))
                return result;
        }
    }
    // Any other operands: NumPy's broadcasting and errors, with the same clipping.
    py::module_ np = kit::numpy();
    py::object product = py::reinterpret_borrow<py::object>(img) * py::reinterpret_borrow<py::object>(f);
    py::object clipped = np.attr("clip")(product, 0, 255);
    return np.attr("nan_to_num")(clipped, py::arg("nan") = 0.0).attr("astype")(np.attr("uint8"));
}

py::object same(const kit::Args& a) { return a[1]; }

}  // namespace

void define_gaussian_shade() {
    using kit::arg;
    py::tuple init_args = py::make_tuple(py::str("shade_range"));

    kit::ClassBuilder cb("GaussianShade", kit::global("A").attr("DualTransform"));
    cb.method("__init__",
              {arg("self"), arg("shade_range", py::float_(0.2)), arg("always_apply", py::bool_(false)),
               arg("p", py::float_(0.5))},
              [](const kit::Args& a) -> py::object {
                  py::object self = a[0];
                  kit::super(kit::global("GaussianShade"), self)
                      .attr("__init__")(py::arg("always_apply") = a[2], py::arg("p") = a[3]);
                  py::setattr(self, "shade_range", a[1]);
                  return py::none();
              });
    cb.method("get_params_dependent_on_targets", {arg("self"), arg("params")}, get_params);
    cb.method("apply", {arg("self"), arg("img"), arg("shade_filter"), kit::var_kwargs("params")}, apply);
    cb.method("apply_to_mask", {arg("self"), arg("mask"), kit::var_kwargs("params")}, same);
    cb.method("apply_to_bbox", {arg("self"), arg("bbox"), kit::var_kwargs("params")}, same);
    finish_transform(cb, init_args);
}

}  // namespace aug
