// Rotate3D: a random roll and pitch of the image plane about its centre, seen through a
// pinhole camera, as one 3 x 3 perspective matrix that warps the image and its mask.
#include "augmentation/augmentation.h"

#include <cmath>

namespace aug {
namespace {

// 32-bit matrices, row-major. Products accumulate with fused multiply-adds in index order,
// as the BLAS single-precision kernels NumPy calls for `dot` do, so the matrix matches the
// one a NumPy build of the same products gives, to the bit.
template <int R, int C>
struct Mat {
    float v[R][C];
};

template <int R, int K, int C>
Mat<R, C> dot(const Mat<R, K>& a, const Mat<K, C>& b) {
    Mat<R, C> out{};
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) {
            float acc = 0.0f;
            for (int k = 0; k < K; ++k) acc = std::fma(a.v[i][k], b.v[k][j], acc);
            out.v[i][j] = acc;
        }
    return out;
}

// One angle in radians: drawn from [lo, hi) for an exact tuple (lo, hi), else from
// [-limit, limit).
double draw_angle(py::handle limit, py::handle uniform) {
    py::object u;
    if (PyTuple_CheckExact(limit.ptr())) {
        u = uniform(limit[py::int_(0)], limit[py::int_(1)]);
    } else {
        py::object neg = py::reinterpret_steal<py::object>(PyNumber_Negative(limit.ptr()));
        if (!neg) throw py::error_already_set();
        u = uniform(neg, limit);
    }
    const double factor = M_PI / 180.0;
    return kit::to_double(u) * factor;
}

py::object get_params(const kit::Args& a) {
    py::handle self = a["self"];
    auto [height, width, channels] = image_shape(a["params"]);
    (void)channels;
    const float cy = static_cast<float>(kit::round_even(height / 2.0));
    const float cx = static_cast<float>(kit::round_even(width / 2.0));
    const long long min_border = std::min(height, width), max_border = std::max(height, width);

    // Focal distance: below the longer side, at least a shift2z share of the range.
    py::object round = kit::global("round");
    py::object shift2z = self.attr("shift2z");
    py::object low;
    if (max_border - min_border > 20)
        low = py::int_(min_border) + round(py::int_(max_border - min_border) * shift2z);
    else
        low = round(py::int_(max_border) * shift2z);
    py::object random = kit::global("np").attr("random");
    py::object f_drawn = random.attr("randint")(low, py::int_(max_border));
    py::object uniform = random.attr("uniform");
    const double roll = draw_angle(self.attr("roll"), uniform);
    const double pitch = draw_angle(self.attr("pitch"), uniform);
    const float f = static_cast<float>(kit::to_double(f_drawn));

    const Mat<4, 3> proj2dto3d{{{1, 0, -cx}, {0, 1, -cy}, {0, 0, 0}, {0, 0, 1}}};
    const Mat<3, 4> proj3dto2d{{{f, 0, cx, 0}, {0, f, cy, 0}, {0, 0, 1, 0}}};
    const float ca = static_cast<float>(std::cos(roll)), sa = static_cast<float>(std::sin(roll));
    const float cb = static_cast<float>(std::cos(pitch)), sb = static_cast<float>(std::sin(pitch));
    const Mat<4, 4> rx{{{1, 0, 0, 0}, {0, ca, -sa, 0}, {0, sa, ca, 0}, {0, 0, 0, 1}}};
    const Mat<4, 4> ry{{{cb, 0, -sb, 0}, {0, 1, 0, 0}, {sb, 0, cb, 0}, {0, 0, 0, 1}}};
    const Mat<4, 4> trans{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, f}, {0, 0, 0, 1}}};

    const Mat<4, 4> r = dot(rx, ry);
    const Mat<3, 3> m = dot(proj3dto2d, dot(trans, dot(r, proj2dto3d)));

    py::array_t<float> matrix({3, 3});
    auto out = matrix.mutable_unchecked<2>();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out(i, j) = m.v[i][j];
    py::dict result;
    result["transform_matrix"] = matrix;
    return std::move(result);
}

// cv2.warpPerspective(src, M, (cols, rows), None, interpolation, border_mode, border value),
// src being the argument `source` names (the image or the mask).
py::object warp(const kit::Args& a, const char* source, const char* value_attr) {
    py::handle self = a["self"];
    py::dict params = a.dict("params");
    py::object cols = params[py::str("cols")];
    py::object rows = params[py::str("rows")];
    return kit::global("cv2").attr("warpPerspective")(a[source], a["transform_matrix"], py::make_tuple(cols, rows),
                                                      py::none(),
                                                      self.attr("interpolation"), self.attr("border_mode"),
                                                      self.attr(value_attr));
}

}  // namespace

void define_rotate3d() {
    using kit::arg;
    static const char* settings[] = {"roll", "pitch", "shift2z", "interpolation", "border_mode", "value", "mask_value"};
    py::tuple init_args(7);
    for (int i = 0; i < 7; ++i) init_args[i] = py::str(settings[i]);

    kit::ClassBuilder cb("Rotate3D", kit::global("A").attr("DualTransform"));
    cb.method("__init__",
              {arg("self"), arg("roll", py::int_(20)), arg("pitch", py::int_(20)), arg("shift2z", py::float_(0.8)),
               arg("interpolation", py::int_(1)), arg("border_mode", py::int_(1)), arg("value", py::none()),
               arg("mask_value", py::none()), arg("always_apply", py::bool_(false)), arg("p", py::float_(0.5))},
              [](const kit::Args& a) -> py::object {
                  py::object self = a["self"];
                  kit::super(kit::global("Rotate3D"), self)
                      .attr("__init__")(py::arg("always_apply") = a["always_apply"], py::arg("p") = a["p"]);
                  for (const char* setting : settings) py::setattr(self, setting, a[setting]);
                  return py::none();
              });
    cb.method("get_params_dependent_on_targets", {arg("self"), arg("params")}, get_params);
    cb.method("apply", {arg("self"), arg("img"), arg("transform_matrix"), kit::var_kwargs("params")},
              [](const kit::Args& a) { return warp(a, "img", "value"); });
    cb.method("apply_to_mask", {arg("self"), arg("mask"), arg("transform_matrix"), kit::var_kwargs("params")},
              [](const kit::Args& a) { return warp(a, "mask", "mask_value"); });
    cb.method("apply_to_bbox", {arg("self"), arg("bbox"), arg("transform_matrix"), kit::var_kwargs("params")},
              apply_to_bbox);
    finish_transform(cb, init_args);
}

}  // namespace aug
