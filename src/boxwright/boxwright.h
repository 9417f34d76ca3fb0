// Detection training: the set-up steps that define its names, called by module.cpp in the
// module's order of steps, and the small Python-side helpers its files share.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace boxwright {
namespace py = pybind11;

// samples.cpp
void define_get_meta();  // get_meta
void define_adjust();    // Adjust and its four orientation pipelines
void define_collater();  // collater

// decoding.cpp
void define_bbox_transform();  // BBoxTransform
void define_clip_boxes();      // ClipBoxes

// overlap.cpp
void define_anchor_overlap();  // calc_iou_loss, topk_l2_distance, get_adaptive_pos_index, ATSS

// criterion.cpp
void define_criterion_class();     // Criterion
void define_criterion_function();  // __criterion

// postprocess.cpp
void define_postprocess();  // postprocess

// `a, b, ... = value` with exactly n targets: tuples and lists are read directly, other
// iterables walked; a wrong count raises the interpreter's ValueError.
std::vector<py::object> unpack(py::handle value, size_t n);

// `from <module> import <name>`: ImportError naming the name when the module lacks it.
py::object import_from(const char* module, const char* name);

}  // namespace boxwright
