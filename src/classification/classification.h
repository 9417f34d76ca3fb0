// The classification module: contrastive class-activation maps, their heat-map images, and
// a confidence from the Mahalanobis distance of pooled features. What its files share: the
// set-up steps that module.cpp calls in order, and the constructors' stores.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "core/kit.h"

namespace classification {
namespace py = pybind11;

// A constructor's stores: self.<name> = the argument <name>, for each name in order.
inline void store_arguments(const kit::Args& a, std::initializer_list<const char*> names) {
    py::handle self = a["self"];
    for (const char* name : names) py::setattr(self, name, a[name]);
}

// confidence.cpp
void define_base_al();  // BaseAL (__init__, mahalanobis, get_confidence, update)

// activation_map.cpp
void define_ic();  // IC

// heatmap.cpp
void define_xai();  // XAI (__init__, get_cam); its `method` default is the module's IC as bound now

}  // namespace classification
