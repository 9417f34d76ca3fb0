// The utilities module: what its set-up and its concern files share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/kit.h"

namespace utilities {
namespace py = pybind11;

// Each binds one module function through the kit, in the order module.cpp calls them.
void define_splitter();
void define_get_feature_dim();
void define_get_refined_model();
void define_weight_from_url();

// Scheme and host of the direct-download service that holds the weight files; bound as
// the module attribute `weight_endpoint`, read at every download.
extern const char* const kDefaultEndpoint;

// Percent-encodes every byte of the UTF-8 form of `text` except the unreserved
// characters A-Z a-z 0-9 - . _ ~.
std::string percent_encode(const std::string& text);
}  // namespace utilities
