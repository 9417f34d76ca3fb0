// The shading kernels of the augmentation module one by one, beside the one this processor
// would choose, so that every vector kernel is tested wherever the processor has its
// instructions. The module's own sources are compiled in here, as they are into the module.
#include "augmentation/helpers.cpp"
#include "augmentation/shade.cpp"

namespace selftest {
namespace py = pybind11;

void define_shade_kernels() {
    // shade_kernel(kernel, values, factors): uint8 values [n] by double factors, [n] for a flat
    // kernel, [n / 3] (one per pixel) for an RGB one; None where the processor lacks the kernel.
    kit::def("shade_kernel", {kit::arg("kernel"), kit::arg("values"), kit::arg("factors")},
             [](const kit::Args& a) -> py::object {
                 const std::string kernel = a["kernel"].cast<std::string>();
                 auto src = py::array_t<uint8_t, py::array::c_style>::ensure(a["values"]);
                 auto f = py::array_t<double, py::array::c_style>::ensure(a["factors"]);
                 if (!src || !f || src.ndim() != 1 || f.ndim() != 1) throw py::type_error("1-D uint8 and float64 arrays");
                 const bool rgb = kernel.rfind("rgb", 0) == 0;
                 const ssize_t n = src.shape(0);
                 if ((rgb ? 3 * f.shape(0) : f.shape(0)) != n) throw py::value_error("factors do not fit the values");
                 py::array_t<uint8_t> out(n);
                 const uint8_t* s = src.data();
                 const double* fd = f.data();
                 uint8_t* d = out.mutable_data();
                 if (kernel == "flat") {
                     aug::shade_flat(s, fd, d, n);
                 } else if (kernel == "flat_avx2") {
                     if (!__builtin_cpu_supports("avx2")) return py::none();
                     aug::shade_flat_avx2(s, fd, d, n);
                 } else if (kernel == "rgb_avx2") {
                     if (!__builtin_cpu_supports("avx2")) return py::none();
                     aug::shade_rgb_avx2(s, fd, d, n / 3);
                 } else if (kernel == "rgb_avx512") {
                     if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vl")) return py::none();
                     aug::shade_rgb_avx512(s, fd, d, n / 3);
                 } else {
                     throw py::value_error("no kernel " + kernel);
                 }
                 return std::move(out);
             });
}

}  // namespace selftest
