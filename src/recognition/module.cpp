// The recognition module: training a recognizer from a project file. Its set-up imports
// nothing; every call imports its libraries and makes its local classes and functions anew.
#include "recognition/recognition.h"

KIT_MODULE(recognition, m) {
    if (!kit::init_module(m, "recognition")) return;

    recognition::define_train();
    // The recognizer's loader, `load_recognizer(path_model, gpu)`, is bound here, after
    // `train` and before `__test__`.
    kit::set_global("__test__", pybind11::dict());
}
