// Set-up of the utilities module: the split helper, the feature-size probe, the
// stage-feature wrapper and the weight download, bound in this order.
#include "utilities.h"

KIT_MODULE(utilities, m) {
    if (!kit::init_module(m, "utilities")) return;
    kit::set_global("skf", kit::import_from("sklearn.model_selection", "StratifiedKFold"));
    utilities::define_splitter();
    kit::set_global("torch", kit::import("torch"));
    utilities::define_get_feature_dim();
    utilities::define_get_refined_model();
    utilities::define_weight_from_url();
    kit::set_global("weight_endpoint", pybind11::str(utilities::kDefaultEndpoint));
}
