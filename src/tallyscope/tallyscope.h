// The tallyscope module: what its set-up and its concern files share.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/kit.h"

namespace tallyscope {
namespace py = pybind11;

// Binds the class `Loader` (construction, update, to_csv, loader_c, loader_od, loader_ss,
// get_bbox_from_contour).
void define_loader();

// Label-table columns every kind collects, and the two groups that detection and
// segmentation sets add in this order.
extern const std::vector<const char*> kBaseColumns;
extern const std::vector<const char*> kBoxColumns;
extern const std::vector<const char*> kBlobColumns;

// Length of the longer side of a stored downsampled image, until the application changes
// `ds_border_size` on its loader.
constexpr long kBorderSize = 256;

// One image as every loader takes it in: its base name, the full-size 8-bit array, its
// height and width, and the downsampled copy that the image-target dictionary stores.
struct Intake {
    py::object basename;
    py::array image;
    py::ssize_t h = 0, w = 0;
    py::object small;
};

// Base name first, then one decode and one resize; nothing is stored.
Intake take_in(py::handle loader, py::handle path);
// Sets the image's entry {"image": the downsampled image, "target": target} in the
// image-target dictionary, replacing an earlier entry of the same base name.
void store_image(py::handle loader, const Intake& in, py::handle target);
// The Pillow decode of `path` as an 8-bit array (no colour conversion), checked to be a
// NumPy uint8 array of at least two dimensions.
py::array decode(py::handle path);

// What the targets of one loader call touch: the table's column lists in the order a
// target writes them, the class names, the class-grouping and image-target dictionaries
// and the running numbers, all looked up on the loader and its parent when the call starts.
class TargetSink {
public:
    // `columns` names the row's values in the order `add` receives them; one of them is
    // "class", which `add` fills with the class name.
    TargetSink(py::handle loader, py::handle basename, const std::vector<const char*>& columns);
    // One target: looks up its class name, class list and running number first, then
    // appends the row, the item to its class list and the target entry [cls, running
    // number], and counts the class on.
    void add(std::vector<py::object> values, py::handle cls, py::handle item);

private:
    std::vector<py::object> lists_;
    size_t class_slot_ = 0;
    py::object names_, groups_, targets_, index_;
};

// obj.append(item): straight into a list, through the method for anything else.
void append(py::handle seq, py::handle item);

// Methods of Loader that live beside their loaders or the table.
py::object to_csv(const kit::Args& a);
py::object loader_od(const kit::Args& a);
py::object loader_ss(const kit::Args& a);
py::object get_bbox_from_contour(const kit::Args& a);

}  // namespace tallyscope
