// get_refined_model: wraps a segmentation network so that one pass also answers the
// outputs of backbone stages 2, 3 and 4, caught by forward hooks on their last blocks.
#include "utilities.h"

namespace utilities {

namespace {

// Defines, on each call of get_refined_model, a fresh subclass of torch's Module and returns one
// instance around the given network. For the model types listed here the constructor hooks the
// relu of the last block in layer2, layer3 and layer4; for other types it sets no hook. During a
// pass the hooks write into the wrapper's dictionary list_inter_feat, and forward then reads it
// back in the order of list_feat_key. The network therefore has to run before the features are
// read.
const char* const kTappedTypes[] = {"FCN32s_resnet50", "FCN32s_resnet101", "DeepLabv3_resnet50",
                                    "DeepLabv3_resnet101"};

// Compares by Python equality, so the match is exact and case-sensitive. A comparison that itself
// raises gives -1, which is passed on as the Python error instead of counting as a mismatch.
bool is_tapped(py::handle model_type) {
    for (const char* name : kTappedTypes) {
        int same = PyObject_RichCompareBool(model_type.ptr(), py::str(name).ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return true;
    }
    return false;
}

}  // namespace

void define_get_refined_model() {
    // Each number serves twice: as the suffix of the backbone attribute and as the key of the
    // stored feature.
    py::tuple stages = py::make_tuple(2, 3, 4);
    py::object partial = kit::import("functools").attr("partial");
    // The body of every hook: (wrapper, stage, module, input, output). A hook is a
    // functools.partial of it over the wrapper and the stage, so the collector sees the
    // cycle network -> relu -> hook -> wrapper -> network and frees it once dropped.
    py::object store = kit::function(
        kit::FunctionSpec{"hook", "get_refined_model.<locals>._Refined_Model.forward_hook.<locals>.hook",
                          kit::module_name(), std::nullopt,
                          {kit::arg("self"), kit::arg("layer_name"), kit::arg("module"), kit::arg("input"),
                           kit::arg("output")}},
        [](const kit::Args& a) -> py::object {
            // Each call overwrites the entry of its stage. If a block runs the same relu several
            // times in a pass, the output of the last run is the one that stays.
            py::object feats = a["self"].attr("list_inter_feat");
            if (PyObject_SetItem(feats.ptr(), a["layer_name"].ptr(), a["output"].ptr()) < 0)
                throw py::error_already_set();
            // Torch puts a forward hook's result in place of the module's output unless it is
            // None, so None keeps the network's own result unchanged.
            return py::none();
        });

    kit::def("get_refined_model", {kit::arg("model"), kit::arg("model_type"), kit::arg("AD", py::bool_(false))},
             kit::hold(stages, partial, store), [](const kit::Args& a) -> py::object {
                 py::handle stages = a.held(0), partial = a.held(1), store = a.held(2);
                 py::object base = kit::global("torch").attr("nn").attr("Module");
                 py::object AD = a["AD"];
                 kit::ClassBuilder cls("_Refined_Model", base, "get_refined_model.<locals>._Refined_Model");

                 cls.method("__init__", {kit::arg("self"), kit::arg("model"), kit::arg("model_type")},
                            kit::hold(base, AD, stages), [](const kit::Args& a) -> py::object {
                                py::handle base = a.held(0), AD = a.held(1), stages = a.held(2);
                                py::handle self = a["self"], model = a["model"], model_type = a["model_type"];
                                // Has to come before the network is assigned: torch's Module
                                // refuses a submodule until its own constructor has set up the
                                // registries.
                                base.attr("__init__")(self);
                                py::setattr(self, "model", model);
                                py::setattr(self, "model_type", model_type);
                                // Both containers are set before the early return below, so
                                // forward also works for a type without hooks and then answers an
                                // empty feature list.
                                py::setattr(self, "list_inter_feat", py::dict());
                                py::setattr(self, "list_feat_key", py::list());
                                if (!is_tapped(model_type)) return py::none();
                                for (py::handle i : stages) {
                                    self.attr("list_feat_key").attr("append")(i);
                                    py::object stage =
                                        model.attr("backbone").attr(("layer" + kit::str(i)).c_str());
                                    py::object block;
                                    // With AD true the last block is found by name: a stage of 6
                                    // children gives key "5". This needs children named by
                                    // consecutive numbers from 0; otherwise the lookup raises.
                                    if (kit::truth(AD)) {
                                        py::object children = stage.attr("_modules");
                                        py::str key(std::to_string(py::len(children) - 1));
                                        block = kit::get_item(children, key);
                                    } else {
                                        // Needs a stage that accepts a negative index, as torch's
                                        // Sequential does.
                                        block = kit::get_item(stage, py::int_(-1));
                                    }
                                    py::object hook = self.attr("forward_hook")(i);
                                    // The hook sits on the caller's own network, not on a copy, so
                                    // a direct call of that network also refreshes this wrapper's
                                    // dictionary.
                                    block.attr("relu").attr("register_forward_hook")(hook);
                                }
                                return py::none();
                            });

                 cls.method("forward_hook", {kit::arg("self"), kit::arg("layer_name")},
                            kit::hold(partial, store), [](const kit::Args& a) -> py::object {
                                // Binds the first two of the store's five arguments; torch
                                // supplies module, input and output when the hook fires.
                                return a.held(0)(a.held(1), a["self"], a["layer_name"]);
                            });

                 cls.method("forward", {kit::arg("self"), kit::arg("x")}, [](const kit::Args& a) -> py::object {
                     // This call fires the hooks, so it must stay ahead of the loop that reads
                     // their results. The network has to answer a mapping with the key "out".
                     py::object out = kit::get_item(a["self"].attr("model")(a["x"]), py::str("out"));
                     py::object feats = a["self"].attr("list_inter_feat");
                     py::list features;
                     for (py::handle k : a["self"].attr("list_feat_key")) features.append(kit::get_item(feats, k));
                     return py::make_tuple(out, features);
                 });

                 return cls.build()(a["model"], a["model_type"]);
             });
}

}  // namespace utilities
