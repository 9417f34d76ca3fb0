// Image intake shared by the three loaders: base name, one Pillow decode to 8 bits, and
// the downsampled copy whose longer side is the loader's border size.
#include "tallyscope/tallyscope.h"

namespace tallyscope {
namespace {

void close_quietly(py::handle img) {
    try {
        if (py::hasattr(img, "close")) img.attr("close")();
    } catch (py::error_already_set&) {
        // The decode error is the one the caller needs to see.
    }
}

}  // namespace

py::array decode(py::handle path) {
    py::object img = kit::global("Image").attr("open")(path);
    py::object np = kit::global("np");
    py::object arr;
    try {
        arr = np.attr("array")(img, py::arg("dtype") = np.attr("uint8"));
    } catch (py::error_already_set&) {
        close_quietly(img);
        throw;
    }
    // The pixels now live in the array; the file need not stay open.
    if (py::hasattr(img, "close")) img.attr("close")();
    if (!py::isinstance<py::array>(arr) || !py::isinstance<py::array_t<uint8_t, 0>>(arr))
        kit::raise(PyExc_TypeError, "decoded image is not an 8-bit NumPy array");
    py::array out = py::reinterpret_borrow<py::array>(arr);
    if (out.ndim() < 2)
        kit::raise(PyExc_ValueError, "decoded image has " + std::to_string(out.ndim()) +
                                         " dimensions, expected rows and columns");
    return out;
}

Intake take_in(py::handle loader, py::handle path) {
    Intake in;
    in.basename = kit::global("os").attr("path").attr("basename")(path);
    in.image = decode(path);
    in.h = in.image.shape(0);
    in.w = in.image.shape(1);

    py::object border = loader.attr("ds_border_size");
    const double b = kit::to_double(border);
    const bool taller = in.h >= in.w;
    const py::ssize_t longer = taller ? in.h : in.w, shorter = taller ? in.w : in.h;
    if (longer == 0) kit::errors::division_by_zero();
    // The quotient first, then the product, as (B / h) * w reads.
    py::object side = kit::round_half_even((b / static_cast<double>(longer)) * static_cast<double>(shorter));
    py::object cols = taller ? side : border;
    py::object rows = taller ? border : side;

    py::object cv2 = kit::global("cv2");
    in.small = cv2.attr("resize")(in.image, py::make_tuple(cols, rows),
                                  py::arg("interpolation") = cv2.attr("INTER_LINEAR"));
    return in;
}

void store_image(py::handle loader, const Intake& in, py::handle target) {
    py::dict entry;
    entry["image"] = in.small;
    entry["target"] = target;
    py::object image_target = py::getattr(loader.attr("parent"), loader.attr("dict_image_target"));
    image_target[in.basename] = entry;
}

}  // namespace tallyscope
