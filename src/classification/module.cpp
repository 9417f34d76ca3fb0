// The classification set-up: four libraries, then BaseAL, IC and XAI in the module's order,
// XAI after OpenCV so that its default method is the IC bound just before.
#include <pybind11/pybind11.h>

#include "classification/classification.h"
#include "core/kit.h"

namespace py = pybind11;
using namespace classification;

KIT_MODULE(classification, m) {
    if (!kit::init_module(m, "classification")) return;

    kit::set_global("np", kit::import("numpy"));
    kit::set_global("tqdm", kit::import_from("tqdm", "tqdm"));
    kit::set_global("torch", kit::import("torch"));
    define_base_al();
    define_ic();
    kit::set_global("cv2", kit::import("cv2"));
    define_xai();
    kit::set_global("__test__", py::dict());
}
