// Segmentation-set loading: the mask scanned once for its class values and their extents,
// one contour search per class on that class's extent, and the rectangles of a contour.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tallyscope/tallyscope.h"

namespace tallyscope {
namespace {

// Columns in the order a blob writes them; the class name fills the empty slot.
const std::vector<const char*> kBlobRow = {"img_name",  "width_image", "height_image", "xmin",  "ymin",
                                           "width_mbr", "height_mbr",  "width_mar",    "height_mar",
                                           "class",     "class_idx",   "size_blob",    "size_blob_rate"};
// A blob is a target when its rotated rectangle covers at least this many square pixels.
constexpr long kMinBlobArea = 1024;

// Rows and columns that one mask value covers (inclusive).
struct Extent {
    bool present = false;
    py::ssize_t top = 0, bottom = 0, left = 0, right = 0;
};
using Extents = std::array<Extent, 256>;

// One pass over a C-contiguous rows x cols mask.
void scan_plane(const uint8_t* data, py::ssize_t rows, py::ssize_t cols, Extents& ext) {
    std::array<py::ssize_t, 256> seen_row, last_col;
    seen_row.fill(-1);
    std::array<uint8_t, 256> in_row;
    for (py::ssize_t i = 0; i < rows; ++i) {
        const uint8_t* r = data + i * cols;
        int n_in_row = 0;
        for (py::ssize_t j = 0; j < cols; ++j) {
            const uint8_t v = r[j];
            if (seen_row[v] != i) {
                seen_row[v] = i;
                in_row[n_in_row++] = v;
                Extent& e = ext[v];
                if (!e.present) {
                    e.present = true;
                    e.top = i;
                    e.left = j;
                    e.right = j;
                } else if (j < e.left) {
                    e.left = j;
                }
                e.bottom = i;
            }
            last_col[v] = j;
        }
        for (int k = 0; k < n_in_row; ++k) {
            Extent& e = ext[in_row[k]];
            e.right = std::max(e.right, last_col[in_row[k]]);
        }
    }
}

void scan_flat(const uint8_t* data, py::ssize_t n, Extents& ext) {
    for (py::ssize_t i = 0; i < n; ++i) ext[data[i]].present = true;
}

// The class's pixels keep their value, every other pixel is 0, over the given window.
void class_window(const uint8_t* data, py::ssize_t cols, uint8_t value, const Extent& e, uint8_t* out) {
    const py::ssize_t w = e.right - e.left + 1;
    for (py::ssize_t i = e.top; i <= e.bottom; ++i) {
        const uint8_t* src = data + i * cols + e.left;
        uint8_t* dst = out + (i - e.top) * w;
        for (py::ssize_t j = 0; j < w; ++j) dst[j] = src[j] == value ? value : 0;
    }
}

// np.intp(x) of a boxPoints coordinate: truncation toward zero, defined for every float.
int64_t truncate(float v) {
    if (std::isnan(v)) return std::numeric_limits<int64_t>::min();
    if (v >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

struct Corner {
    int64_t x, y;
};

// Square root of the summed squared differences; a single corner is set against each of
// a pair, two pairs corner by corner. std::sqrt is correctly rounded, so the length is the
// same on every machine (a power of 0.5 is not, in the C library or in NumPy's kernels).
double l2_dist(const std::vector<Corner>& a, const std::vector<Corner>& b) {
    const size_t n = std::max(a.size(), b.size());
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const Corner& p = a[a.size() == 1 ? 0 : i];
        const Corner& q = b[b.size() == 1 ? 0 : i];
        const double dx = static_cast<double>(p.x - q.x), dy = static_cast<double>(p.y - q.y);
        sum += dx * dx + dy * dy;
    }
    return std::sqrt(sum);
}

std::vector<Corner> with_y(const Corner* pair, bool smallest) {
    const int64_t y = smallest ? std::min(pair[0].y, pair[1].y) : std::max(pair[0].y, pair[1].y);
    std::vector<Corner> out;
    for (int k = 0; k < 2; ++k)
        if (pair[k].y == y) out.push_back(pair[k]);
    return out;
}

}  // namespace

py::object get_bbox_from_contour(const kit::Args& a) {
    py::handle contour = a["contour"];
    py::object cv2 = kit::global("cv2");
    py::object mbr = cv2.attr("boundingRect")(contour);
    py::object rect = cv2.attr("minAreaRect")(contour);
    py::object points = cv2.attr("boxPoints")(rect);
    auto box = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(points);
    if (!box || box.ndim() != 2 || box.shape(0) != 4 || box.shape(1) != 2)
        kit::raise(PyExc_ValueError, "boxPoints did not give four corners");
    std::array<Corner, 4> c;
    const float* p = box.data();
    for (int k = 0; k < 4; ++k) c[k] = {truncate(p[2 * k]), truncate(p[2 * k + 1])};
    std::stable_sort(c.begin(), c.end(), [](const Corner& l, const Corner& r) { return l.x < r.x; });
    // Rows grow downward: the top corner of a pair has the smaller y.
    const std::vector<Corner> left_top = with_y(&c[0], true), left_bottom = with_y(&c[0], false);
    const std::vector<Corner> right_top = with_y(&c[2], true);
    py::tuple mar = py::make_tuple(py::float_(l2_dist(left_top, right_top)), py::float_(l2_dist(left_top, left_bottom)));
    return py::make_tuple(mbr, mar);
}

py::object loader_ss(const kit::Args& a) {
    py::handle self = a["self"];
    Intake in = take_in(self, a["image_name"]);
    store_image(self, in, py::list());

    py::array decoded = decode(a["label_name"]);
    auto label = py::array_t<uint8_t, py::array::c_style>::ensure(decoded);
    if (!label) throw py::error_already_set();
    const bool plane = label.ndim() == 2;
    const uint8_t* data = label.data();
    const py::ssize_t rows = label.shape(0), cols = label.shape(1), count = label.size();
    Extents ext;
    {
        py::gil_scoped_release release;
        if (plane) scan_plane(data, rows, cols, ext);
        else scan_flat(data, count, ext);
    }
    int distinct = 0;
    for (const Extent& e : ext) distinct += e.present;
    if (distinct == 1) return py::none();

    py::object cv2 = kit::global("cv2");
    py::object get_bbox = self.attr("get_bbox_from_contour");
    py::object mode = cv2.attr("RETR_EXTERNAL"), method = cv2.attr("CHAIN_APPROX_SIMPLE");
    py::int_ min_area(kMinBlobArea), width_image(in.w), height_image(in.h), pixels(in.w * in.h);
    TargetSink sink(self, in.basename, kBlobRow);
    for (int v = 1; v < 256; ++v) {
        const Extent& e = ext[v];
        if (!e.present) continue;
        const uint8_t value = static_cast<uint8_t>(v);
        py::object found;
        if (plane) {
            // Outer contours lie inside the class's extent; searching only there gives the
            // same contours, in the same order, once shifted by the window's corner.
            py::array_t<uint8_t> window({e.bottom - e.top + 1, e.right - e.left + 1});
            uint8_t* out = window.mutable_data();
            {
                py::gil_scoped_release release;
                class_window(data, cols, value, e, out);
            }
            found = cv2.attr("findContours")(window, mode, method,
                                             py::arg("offset") = py::make_tuple(e.left, e.top));
        } else {
            // Several channels: OpenCV's contour search rejects the class image.
            py::array_t<uint8_t> whole(std::vector<py::ssize_t>(label.shape(), label.shape() + label.ndim()));
            uint8_t* out = whole.mutable_data();
            for (py::ssize_t i = 0; i < count; ++i) out[i] = data[i] == value ? value : 0;
            found = cv2.attr("findContours")(whole, mode, method);
        }
        py::object contours = kit::unpack(found, 2)[0];
        py::int_ cls(v);
        for (py::handle contour : contours) {
            std::vector<py::object> rect = kit::unpack(get_bbox(contour), 2);
            std::vector<py::object> mbr = kit::unpack(rect[0], 4), mar = kit::unpack(rect[1], 2);
            if (kit::compare(mar[0] * mar[1], min_area, Py_LT)) continue;
            py::object size_blob = cv2.attr("contourArea")(contour);
            py::object rate = kit::divide(size_blob, pixels);
            sink.add({in.basename, width_image, height_image, mbr[0], mbr[1], mbr[2], mbr[3], mar[0], mar[1],
                      py::object(), cls, size_blob, rate},
                     cls, contour);
        }
    }
    return py::none();
}

}  // namespace tallyscope
