// Loss-prediction active learning: the pairwise ranking loss, the loss-prediction head and the
// learner methods that train it beside the application's network and score unlabelled images.
// Compiled into every module that carries a learner; each module's set-up calls these with its
// own defaults, and each build binds the names into its own module namespace.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/kit.h"

namespace at {
class Tensor;
}

namespace active_learning {
namespace py = pybind11;

// ranking_loss.cpp
void define_learning_loss();  // _learning_loss
// The loss at its default margin, for update's own path. ValueError for fewer than two
// predictions; call with the interpreter lock held (it releases it for the tensor work).
at::Tensor ranking_loss(const at::Tensor& inputs, const at::Tensor& target);

// head.cpp
// CFD; the default of `channels` is one list with these counts, made now and shared by every
// head built without the argument.
void define_cfd(const std::vector<int64_t>& default_channels);

// learner_methods.cpp: the methods every learner class carries, with the same statements.
// Adds update, step, get_confidence and, when asked, state_dict, in that order. Call after
// _learning_loss is defined: update keeps the loss in C++ while the learner's criterion is
// still that function.
void add_learner_methods(kit::ClassBuilder& cls, bool with_state_dict);

// construction.cpp: the constructor steps every learner shares, each a statement of the learner's
// own constructor so that each learner keeps its own order.
// The device of the model's first parameter (StopIteration for a model without parameters).
py::object model_device(py::handle model);
// (s, s) when the type of `size` is exactly int, else `size` unchanged.
py::object size_pair(py::handle size);
// (int(round(size[0] / sf)) * sf, int(round(size[1] / sf)) * sf).
py::object round_sides(py::handle size, py::handle sf);
// What the probe pass keeps of the network's output, and where the feature list sits in it.
enum class Output {
    Detector,   // items 0-2 to the processor; the maps of item 3 as arrays
    Segmenter,  // item 0 and the maps of item 1 as arrays
};
// The probe pass on one random image of `size` under no-grad, then the clean-up (the CUDA cache
// of the device emptied on a CUDA device only, the probe output released, the garbage
// collector run); returns the channel counts of the feature list.
py::list probe_channels(py::handle model, py::handle device, py::handle size, Output output);
// extractor (a CFD on `channels` and `f_nodes`, on the device), then criterion.
void set_head(py::handle self, py::handle channels, py::handle f_nodes, py::handle device);
// optimizer: Adam over the head's parameters with amsgrad.
void set_optimizer(py::handle self, py::handle init_lr);
// scheduler: cosine annealing over the optimiser.
void set_scheduler(py::handle self, py::handle epochs);
// True for a value of the boolean type: no head checkpoint.
bool no_checkpoint(py::handle pretrained);
// Loads the head checkpoint at `pretrained` into the learner's extractor, retrying once with
// "module." removed from every key.
void load_checkpoint(py::handle self, py::handle pretrained);

// detection_learners.cpp: the learners on a detector.
void define_cfd_ext();            // CFDExt, built from a configuration object
void define_detection_base_al();  // BaseAL, with the detector's rounding multiple

}  // namespace active_learning
