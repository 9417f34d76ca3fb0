// The maskwright set-up: imports, then the segmentation losses, then the loss-prediction
// learner with the module's own default channel list; the order of the lines below is the
// module's order.
#include <pybind11/pybind11.h>

#include "active_learning/active_learning.h"
#include "core/kit.h"
#include "maskwright/maskwright.h"

namespace py = pybind11;

KIT_MODULE(maskwright, m) {
    if (!kit::init_module(m, "maskwright")) return;

    kit::set_global("gc", kit::import("gc"));
    kit::set_global("torch", kit::import("torch"));
    kit::set_global("nn", kit::import("torch.nn"));
    kit::set_global("F", kit::import("torch.nn.functional"));

    maskwright::define_cross_entropy2d();
    maskwright::define_criterion();

    active_learning::define_learning_loss();
    active_learning::define_cfd({32, 64, 160, 256});
    maskwright::define_base_al();
}
