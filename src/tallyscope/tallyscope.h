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
// Binds the class `Computer` (construction, clicked_fn, comma_format, get_best_stride, the
// quantity, co-occurrence, size and aspect-ratio charts, get_density, the colour-distribution
// and embedding methods).
void define_computer();
// Binds `opener`: the program, as an argument list, that opens a file with the desktop's
// default application (None on Windows, where the shell's file association is used).
void define_opener();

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
// The file pandas' to_csv opens for `path`: a path object's text, and "~" expanded in a text.
py::object csv_file(py::handle path);
py::object loader_od(const kit::Args& a);
py::object loader_ss(const kit::Args& a);
py::object get_bbox_from_contour(const kit::Args& a);

// ---- charts -------------------------------------------------------------------------
// The default of every chart method's `class_idx`: the whole data set.
constexpr long kWholeSet = -1;

// Chart file names: save_name's text (bytes and path objects decoded), (stem, extension) of it
// as os.path.splitext splits them, stem + suffix + extension, and the per-class name in the
// class-wise folder.
struct ChartPath {
    py::object name, stem, ext;
    explicit ChartPath(py::handle save_name);
    py::object with(const char* suffix) const;
    py::object per_class(py::handle computer, py::handle class_idx, const char* suffix) const;
};
// The folder of `path` joined with `name`; a path without a folder gives `name` alone, in
// the current directory.
py::object beside(py::handle path, const char* name);
// savefig with a tight bounding box, once more plainly when that fails; then clf, and cla
// when asked.
void save_and_clear(py::handle path, bool cla);
// str(obj).
py::str text(py::handle obj);
// self.comma_format(number), as the chart methods call it.
py::str comma(py::handle self, py::handle number);

// Rows of a label table grouped by image: what the quantity and co-occurrence charts count.
struct Tally {
    // Per class index: its number of rows, in ascending class order.
    std::vector<std::pair<py::object, long long>> class_rows;
    long long images = 0;  // distinct image names
    // Per image, in ascending name order: its name and (class index, rows) pairs in
    // ascending class order.
    struct Image {
        py::object name;
        std::vector<std::pair<py::object, long long>> classes;
    };
    std::vector<Image> by_name;
};
// Counted in C++ when `img_name` holds texts and `class_idx` integers, through pandas
// otherwise; a missing column raises pandas' KeyError.
Tally tally(py::handle df_selected);
// Image name -> the naturally sorted distinct class indices of its rows, images in ascending
// name order; computed like tally.
py::dict class_lists(py::handle df_selected);

py::object compute_quantity_1d(const kit::Args& a);
py::object compute_quantity_2d(const kit::Args& a);

// ---- size and aspect-ratio charts -------------------------------------------------------
// Values as float64: pandas' conversion for a table or column (missing values as NaN),
// NumPy's for anything else; TypeError for complex values.
py::object float64_values(py::handle values);
// Values as one contiguous column of doubles, read by float64_values; ValueError unless
// one-dimensional.
struct Doubles {
    py::array_t<double> array;
    const double* data = nullptr;
    size_t size = 0;
    explicit Doubles(py::handle values);
};
// df[name] as Doubles; a missing column raises the table's KeyError.
Doubles column(py::handle df, py::handle name);
// A float64 array filled from C++ (also with the interpreter lock released): room for
// `capacity` values, of which the first `size` are handed on.
struct DoubleBuffer {
    py::array_t<double> array;
    double* data = nullptr;
    size_t size = 0;
    explicit DoubleBuffer(size_t capacity);
    void push(double v) { data[size++] = v; }
    // The filled part, as a NumPy view.
    py::object values() const;
};
// NumPy's mean and population standard deviation of an array (pairwise summation).
struct Spread {
    double mean, std;
};
Spread spread_of(py::handle array);
// format(value, spec), e.g. ".2f".
py::str fixed(double value, const char* spec);
// A share as a percentage with two decimals: 0.6827 -> "68.27".
py::str percent(double share);
// round(numpy.float64(value), digits): NumPy's rounding.
double rounded(double value, int digits);
// `part in text`, as the interpreter tests it.
bool contains(py::handle text, const char* part);
// class_idx == -1.
bool whole_set(py::handle class_idx);
// dict_cls2name[class_idx].capitalize(): the title of a one-class chart.
py::object class_title(py::handle self, py::handle class_idx);
enum class DatasetKind { Classification, Detection, Segmentation };
// The computer's type_computer; ValueError for a kind outside "C", "OD" and "SS".
DatasetKind dataset_kind(py::handle self);
// The whole-set title of target sizes: "Bbox" for detection, "MAR" or "MBR" for segmentation
// by the column name, "Image" for classification.
py::str target_title(py::handle self, py::handle column);

py::object compute_size_1d(const kit::Args& a);
py::object compute_size_2d(const kit::Args& a);
py::object compute_aspect_ratio_1d(const kit::Args& a);
py::object compute_aspect_ratio_2d(const kit::Args& a);
py::object get_density(const kit::Args& a);

}  // namespace tallyscope
