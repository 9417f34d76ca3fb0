// The segmentation module: the pixel-wise and per-image cross-entropy losses and the
// segmentation learner. What its files share: the set-up steps that module.cpp calls in order.
#pragma once

#include <pybind11/pybind11.h>

#include "core/kit.h"

namespace maskwright {
namespace py = pybind11;

// cross_entropy.cpp
void define_cross_entropy2d();  // cross_entropy2d

// criterion.cpp
void define_criterion();  // Criterion (__init__, forward)

// learner.cpp
void define_base_al();  // BaseAL: the segmentation constructor and the learner methods

}  // namespace maskwright
