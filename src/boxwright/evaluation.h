// Detection evaluation: the set-up steps that define its names, called by module.cpp at
// their places in the module's order of steps, and what the evaluation files share.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kit {
class ClassBuilder;
}

namespace boxwright {
void define_overlap_geometry();   // is_overlapped, calc_area, calc_inter, calc_union, calc_iou
void define_average_precision();  // CalculateAveragePrecision, ElevenPointInterpolatedAP
void define_map_and_metric();     // calc_map, metric
void define_metric_class();       // Metric
void define_colour_table();       // webcolors, STANDARD_COLORS, from_colorname_to_bgr, standard_to_bgr,
                                  // get_index_label, color_list
void define_drawing();            // plot_one_box, overwrite_results
void define_postprocess_class();  // PostProcess

// Methods of the two evaluation classes, added by the class steps above in the class's order.
void add_metric_methods(kit::ClassBuilder& cls);        // Metric.update, Metric.compute
void add_result_file_methods(kit::ClassBuilder& cls);   // PostProcess.update, PostProcess.export
void add_result_statistics(kit::ClassBuilder& cls);     // PostProcess.calculate_stat_result

// The two local functions of PostProcess.calculate_stat_result, made anew for each of its
// calls: (calculate_iou, find_most_similar_box); the second reaches the first through its
// own closure, not through the module.
pybind11::tuple make_result_matchers();

namespace eval {
namespace py = pybind11;

// A call runs the C++ form of the module's functions directly on doubles while the
// namespace still binds them (kit::still_own); once the application rebinds one, it calls
// whatever is bound instead.
// True when every geometry helper that calc_iou reaches is still the module's own.
bool geometry_is_own();

// numpy.ndarray itself.
PyTypeObject* ndarray_type();

// An exact numpy.ndarray (no subclass: masked arrays and matrices have items and operators
// of their own) of `ndim` dimensions and native float64 elements: its items are float64
// scalars and its memory can be read as doubles.
bool exact_float64_array(py::handle o, int ndim);

// A value whose arithmetic in Python is exactly that of a double here: a float, a NumPy
// float64, or an int small enough that every product of box extents stays exact.
bool plain_number(PyObject* o, double& out);

// The inclusive-pixel IoU of two boxes (x1, y1, x2, y2), 0 for boxes that do not overlap;
// the same operations in the same order as calc_iou on Python numbers. Raises
// ZeroDivisionError for a zero union, as the division does in Python.
double iou(const double* a, const double* b);

// numpy.add.reduce of the float64 sequence x[0:n], through NumPy itself on a buffer filled
// here: sums and means come out as NumPy's to the last bit, whatever its order of additions.
double numpy_sum(const double* x, std::size_t n);
// The same sum where a call into NumPy per sum would cost more than the work around it:
// NumPy's order of additions reproduced here, checked once against the installed NumPy
// (which is called instead should its order differ). The interpreter lock is held.
double sum_in_numpy_order(const double* x, std::size_t n);

// First item of ElevenPointInterpolatedAP for double curves, as a double.
double eleven_point_ap(const std::vector<double>& rec, const std::vector<double>& prec);

// numpy.float64(x)
py::object float64(double x);

// The overlap of two result-file boxes (xmin, ymin, xmax, ymax) with inclusive extents:
// None when they do not overlap (a width or height of 0 or less), else `out` = intersection
// over union; ZeroUnion where that division would divide by zero.
enum class Overlap { None, Value, ZeroUnion };
Overlap result_iou(const double* a, const double* b, double& out);

// The text that str() gives of a NumPy float32 (`single`) or float64 scalar: the shortest
// digits that read back in its precision, in the exponent form outside [1e-4, upper) (1e16 for
// a float64; for a float32 1e16 before NumPy 2.3, 1e6 from then on). Appended to `out`.
void append_float_text(std::string& out, double v, bool single, double upper);
void append_int_text(std::string& out, long long v);

// A new str of `n` ASCII characters.
py::object ascii_text(const char* s, std::size_t n);
}  // namespace eval
}  // namespace boxwright
