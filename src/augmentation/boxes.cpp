// Boxes following a tilt: every corner of every box projected by the perspective matrix
// in one pass, then each box bounded by its four projected corners as int32 pixels.
#include "augmentation/augmentation.h"

#include <cfenv>
#include <string>
#include <utility>
#include <vector>

namespace aug {
namespace {

// A [>=2, n] block of corner coordinates (row 0 x, row 1 y), any byte strides.
struct Corners {
    const char* base;
    ssize_t row_stride, col_stride;
    double x(ssize_t i) const { return *reinterpret_cast<const double*>(base + i * col_stride); }
    double y(ssize_t i) const { return *reinterpret_cast<const double*>(base + row_stride + i * col_stride); }
};

// Rows (x1, y1, x2, y2, class) of the axis-aligned bounds of each box's four corners,
// int32 [n, 5]; with no box a 1-D empty int32 array.
py::array bound_boxes(const Corners (&pts)[4], const char* cls, ssize_t cls_stride, ssize_t n) {
    if (n == 0) return py::array_t<int32_t>(std::vector<ssize_t>{0});
    py::array_t<int32_t> out({n, static_cast<ssize_t>(5)});
    int32_t* o = out.mutable_data();
    for (ssize_t i = 0; i < n; ++i, o += 5) {
        // Branch-free bounds (corner order is data-dependent); a NaN among the four values
        // makes both bounds NaN, as NumPy's min and max do.
        double x1 = pts[0].x(i), x2 = x1, y1 = pts[0].y(i), y2 = y1;
        bool nan_x = std::isnan(x1), nan_y = std::isnan(y1);
        for (int k = 1; k < 4; ++k) {
            const double x = pts[k].x(i), y = pts[k].y(i);
            x1 = x < x1 ? x : x1;
            x2 = x > x2 ? x : x2;
            y1 = y < y1 ? y : y1;
            y2 = y > y2 ? y : y2;
            nan_x |= std::isnan(x);
            nan_y |= std::isnan(y);
        }
        if (nan_x) x1 = x2 = std::nan("");
        if (nan_y) y1 = y2 = std::nan("");
        o[0] = to_int32(x1);
        o[1] = to_int32(y1);
        o[2] = to_int32(x2);
        o[3] = to_int32(y2);
        o[4] = to_int32(*reinterpret_cast<const double*>(cls + i * cls_stride));
    }
    return std::move(out);
}

// x as a float64 array. An object array is first put through NumPy's own arithmetic, so
// that a non-number in it (None, a string) raises the TypeError NumPy raises for it,
// instead of the cast's silent NaN.
py::array_t<double> as_float64(py::handle x) {
    py::module_ np = kit::numpy();
    py::object arr = np.attr("asarray")(x);
    if (arr.attr("dtype").attr("kind").cast<std::string>() == "O") np.attr("add")(arr, 0.0);
    return np.attr("asarray")(arr, py::str("float64"));
}

// The corners (x1, y1), (x2, y1), (x1, y2), (x2, y2) of every box, side by side in that
// order, as homogeneous (x, y, 1), multiplied by the 3 x 3 matrix and divided by their third
// coordinate into dst_x, dst_y [4n]. Fused multiply-adds in index order, as the
// double-precision BLAS product does; the FMA clone is chosen at load time where the CPU
// has it.
__attribute__((target_clones("fma", "default"))) void project(const double* m, const double* boxes,
                                                              ssize_t row, ssize_t n, double* dst_x,
                                                              double* dst_y) {
    static const int xs[4] = {0, 2, 0, 2}, ys[4] = {1, 1, 3, 3};
    for (int c = 0; c < 4; ++c)
        for (ssize_t i = 0; i < n; ++i) {
            const double x = boxes[i * row + xs[c]], y = boxes[i * row + ys[c]];
            const double u = std::fma(m[2], 1.0, std::fma(m[1], y, std::fma(m[0], x, 0.0)));
            const double v = std::fma(m[5], 1.0, std::fma(m[4], y, std::fma(m[3], x, 0.0)));
            const double w = std::fma(m[8], 1.0, std::fma(m[7], y, std::fma(m[6], x, 0.0)));
            dst_x[c * n + i] = u / w;
            dst_y[c * n + i] = v / w;
        }
}

// The division's floating-point flags become the RuntimeWarnings NumPy would print.
void warn_for_flags(int flags) {
    static const struct {
        int flag;
        const char* text;
    } warnings[] = {{FE_DIVBYZERO, "divide by zero encountered in divide"},
                    {FE_OVERFLOW, "overflow encountered in divide"},
                    {FE_INVALID, "invalid value encountered in divide"}};
    for (const auto& w : warnings)
        if ((flags & w.flag) && PyErr_WarnEx(PyExc_RuntimeWarning, w.text, 1) < 0) throw py::error_already_set();
}

// An argument as the steps below take it: a plain one as the array the fast path reads (a
// list of rows works as NumPy's array of it), any other as it is, for its own operations.
py::object as_given(py::handle x) {
    if (kit::plain_array(x)) return kit::numpy().attr("asarray")(x);
    return py::reinterpret_borrow<py::object>(x);
}

// select_bbox through NumPy's own operations, box by box, for arguments whose operations are
// their own (masked arrays, np.matrix, __array_ufunc__ or __array_function__ overrides): column i
// of every block, NumPy's min and max over the four corners, one array of the rows as int32.
py::object select_bbox_steps(py::handle p11, py::handle p21, py::handle p12, py::handle p22, py::handle cls_in) {
    py::module_ np = kit::numpy();
    py::object blocks[4] = {as_given(p11), as_given(p21), as_given(p12), as_given(p22)};
    py::object cls = as_given(cls_in);
    const ssize_t n = kit::get_item(np.attr("shape")(blocks[0]), py::int_(1)).cast<ssize_t>();
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    py::object zero = py::int_(0), one = py::int_(1);
    py::list rows;
    for (ssize_t i = 0; i < n; ++i) {
        py::object column = py::make_tuple(all, py::int_(i));
        py::list xs, ys;
        for (auto& block : blocks) {
            py::object corner = kit::get_item(block, column);
            xs.append(kit::get_item(corner, zero));
            ys.append(kit::get_item(corner, one));
        }
        rows.append(py::make_tuple(np.attr("min")(xs), np.attr("min")(ys), np.attr("max")(xs), np.attr("max")(ys),
                                   kit::get_item(cls, py::int_(i))));
    }
    return np.attr("array")(rows).attr("astype")(np.attr("int32"));
}

// apply_to_bbox through NumPy's own operations, for a box array or matrix whose operations are
// their own: the transpose, the four corner blocks joined side by side, a row of ones below,
// the matrix product, the division by the third row, and select_bbox as bound at call time.
py::object apply_to_bbox_steps(py::handle bbox_in, py::handle matrix_in) {
    py::module_ np = kit::numpy();
    py::object bbox = as_given(bbox_in), matrix = as_given(matrix_in);
    const ssize_t n = py::len(bbox);
    py::object bbox_t = np.attr("transpose")(bbox);
    py::list parts;
    for (auto [r0, r1] : {std::pair{0, 1}, {2, 1}, {0, 3}, {2, 3}}) {
        py::list pick;
        pick.append(r0);
        pick.append(r1);
        parts.append(kit::get_item(bbox_t, pick));
    }
    py::object xy = np.attr("concatenate")(parts, py::arg("axis") = 1);
    py::list with_ones;
    with_ones.append(xy);
    with_ones.append(np.attr("ones")(py::make_tuple(1, 4 * n)));
    xy = np.attr("concatenate")(with_ones, py::arg("axis") = 0);
    py::object t = np.attr("dot")(matrix, xy);
    t = kit::divide(kit::get_item(t, kit::slice(py::none(), py::int_(2))), kit::get_item(t, py::int_(2)));
    py::object all = kit::slice(py::none(), py::none());
    py::object blocks[4];
    for (ssize_t c = 0; c < 4; ++c)
        blocks[c] = kit::get_item(t, py::make_tuple(all, kit::slice(py::int_(c * n), py::int_((c + 1) * n))));
    py::object cls = kit::get_item(bbox_t, py::int_(4));
    return kit::global("select_bbox")(blocks[0], blocks[1], blocks[2], blocks[3], cls);
}

}  // namespace

py::object apply_to_bbox(const kit::Args& a) {
    if (!kit::plain_array(a["bbox"]) || !kit::plain_array(a["transform_matrix"]))
        return apply_to_bbox_steps(a["bbox"], a["transform_matrix"]);
    py::array_t<double> boxes = as_float64(a["bbox"]);
    if (boxes.ndim() == 0)
        kit::errors::too_many_indices(0, 1);
    if (boxes.ndim() == 1) {
        if (boxes.shape(0) < 4) kit::errors::array_index(boxes.shape(0), 0, boxes.shape(0));
        // A single flat box: its corner blocks are 1-D and cannot be joined side by side.
        py::object error = kit::numpy_exception("AxisError")(1, 1);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    if (boxes.ndim() > 2)
        kit::raise(PyExc_ValueError, "bbox must be a box array [N, 5], got " + std::to_string(boxes.ndim()) +
                                         " dimensions");
    const ssize_t n = boxes.shape(0), k = boxes.shape(1);
    if (k < 4) kit::errors::array_index(k, 0, k);

    py::array_t<double> matrix = as_float64(a["transform_matrix"]);
    if (matrix.ndim() != 2)
        kit::raise(PyExc_ValueError, "transform_matrix must be a 3 x 3 matrix");
    const ssize_t mr = matrix.shape(0), mc = matrix.shape(1);
    if (mc != 3)
        kit::raise(PyExc_ValueError, "shapes (" + std::to_string(mr) + "," + std::to_string(mc) + ") and (3," +
                                         std::to_string(4 * n) + ") not aligned: " + std::to_string(mc) +
                                         " (dim 1) != 3 (dim 0)");
    if (mr < 3) kit::errors::array_index(2, 0, mr);
    double m[9];
    auto mv = matrix.unchecked<2>();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[3 * i + j] = mv(i, j);

    // Rows of the box array, C-contiguous, for one pass over all corners. xy is [2, 4N]:
    // the x and the y of the (x1, y1) corners of all boxes, then (x2, y1), (x1, y2), (x2, y2).
    py::array_t<double> rows = kit::numpy().attr("ascontiguousarray")(boxes);
    py::array_t<double> xy({static_cast<ssize_t>(2), 4 * n});
    double* dx = xy.mutable_data();
    double* dy = dx + 4 * n;
    std::feclearexcept(FE_ALL_EXCEPT);
    project(m, rows.data(), k, n, dx, dy);
    const int flags = std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_INVALID);
    warn_for_flags(flags);

    py::object select = kit::global("select_bbox");
    if (k < 5) kit::errors::array_index(4, 0, k);  // boxes must carry a class

    // While the module attribute still names the module's own select_bbox, the corners are
    // bounded in place instead of through Python.
    if (!kit::still_own("select_bbox")) {
        // Rebound by the application: its function gets the corner blocks (views of xy)
        // and the class row of the transposed input, in the input's type.
        py::object blocks[4];
        for (ssize_t c = 0; c < 4; ++c)
            blocks[c] = xy[py::make_tuple(py::slice(0, 2, 1), py::slice(c * n, (c + 1) * n, 1))];
        py::object cls = kit::numpy().attr("transpose")(a["bbox"])[py::int_(4)];
        return select(blocks[0], blocks[1], blocks[2], blocks[3], cls);
    }

    const ssize_t row = static_cast<ssize_t>(4 * n * sizeof(double));
    const ssize_t col = sizeof(double);
    const char* base = reinterpret_cast<const char*>(dx);
    const Corners pts[4] = {{base, row, col},
                            {base + n * col, row, col},
                            {base + 2 * n * col, row, col},
                            {base + 3 * n * col, row, col}};
    return bound_boxes(pts, reinterpret_cast<const char*>(rows.data() + 4), k * col, n);
}

void define_select_bbox() {
    using kit::arg;
    kit::def("select_bbox", {arg("pts_11"), arg("pts_21"), arg("pts_12"), arg("pts_22"), arg("cls")},
             [](const kit::Args& a) -> py::object {
                 static const char* const names[4] = {"pts_11", "pts_21", "pts_12", "pts_22"};
                 bool plain = kit::plain_array(a["cls"]);
                 for (const char* name : names) plain = plain && kit::plain_array(a[name]);
                 if (!plain) return select_bbox_steps(a["pts_11"], a["pts_21"], a["pts_12"], a["pts_22"], a["cls"]);
                 py::array_t<double> blocks[4];
                 for (int c = 0; c < 4; ++c) {
                     blocks[c] = as_float64(a[names[c]]);
                     if (blocks[c].ndim() != 2)
                         kit::errors::too_many_indices(blocks[c].ndim(), 2);
                 }
                 const ssize_t n = blocks[0].shape(1);
                 for (int c = 0; c < 4; ++c) {
                     if (n > 0 && blocks[c].shape(1) < n) kit::errors::array_index(blocks[c].shape(1), 1, blocks[c].shape(1));
                     if (n > 0 && blocks[c].shape(0) < 2) kit::errors::array_index(1, 0, blocks[c].shape(0));
                 }
                 py::array_t<double> cls = as_float64(a["cls"]);
                 if (cls.ndim() != 1) {
                     if (cls.ndim() == 0) kit::raise(PyExc_IndexError, "invalid index to scalar variable.");
                     kit::raise(PyExc_ValueError, "cls must hold one class value per box");
                 }
                 if (cls.shape(0) < n) kit::errors::array_index(cls.shape(0), 0, cls.shape(0));
                 Corners pts[4];
                 for (int c = 0; c < 4; ++c)
                     pts[c] = {reinterpret_cast<const char*>(blocks[c].data()), blocks[c].strides(0),
                               blocks[c].strides(1)};
                 return bound_boxes(pts, reinterpret_cast<const char*>(cls.data()), cls.strides(0), n);
             });
}

}  // namespace aug
