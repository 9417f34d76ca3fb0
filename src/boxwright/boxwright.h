// Detection training: the set-up steps that define its names, called by module.cpp in the
// module's order of steps.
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

}  // namespace boxwright
