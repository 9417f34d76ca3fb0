// The recognition module: training a recognizer from a project file, and the recognizer
// that matches images by their features. Its set-up imports nothing; every call imports its
// libraries and makes its local classes and functions anew.
#include "recognition/recognition.h"

KIT_MODULE(recognition, m) {
    if (!kit::init_module(m, "recognition")) return;

    recognition::define_train();
    recognition::define_load_recognizer();
    kit::set_global("__test__", pybind11::dict());
}
