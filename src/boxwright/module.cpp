// The boxwright set-up: imports, then every function, class and shared object of the
// module, in the module's fixed order of steps.
#include <pybind11/pybind11.h>

#include "boxwright/boxwright.h"
#include "boxwright/evaluation.h"
#include "core/kit.h"

namespace py = pybind11;
using namespace boxwright;

KIT_MODULE(boxwright, m) {
    if (!kit::init_module(m, "boxwright")) return;

    // Libraries, each under its short name.
    kit::set_global("gc", kit::import("gc"));                                        // 1
    kit::set_global("cv2", kit::import("cv2"));                                      // 2
    kit::set_global("json", kit::import("json"));                                    // 3
    kit::set_global("traceback", kit::import("traceback"));                          // 4
    kit::set_global("np", kit::import("numpy"));                                     // 5
    kit::set_global("A", kit::import("albumentations"));                             // 6
    kit::set_global("ExifTags", kit::import_from("PIL", "ExifTags"));                     // 7
    kit::set_global("Counter", kit::import_from("collections", "Counter"));               // 8
    kit::set_global("torch", kit::import("torch"));                                  // 9
    kit::set_global("nn", kit::import("torch.nn"));                                  // 10
    kit::set_global("F", kit::import("torch.nn.functional"));                        // 11
    kit::set_global("batched_nms", kit::import_from("torchvision.ops.boxes", "batched_nms"));  // 12
    kit::set_global("MeanAveragePrecision",
                    kit::import_from("torchmetrics.detection.mean_ap", "MeanAveragePrecision"));  // 13

    // Detection training.
    define_get_meta();        // 14
    define_adjust();          // 15
    define_bbox_transform();  // 16
    define_clip_boxes();      // 17
    {                         // 18: one stateless pair serves every caller
        py::object regress = kit::global("BBoxTransform")();
        py::object clip = kit::global("ClipBoxes")();
        kit::set_global("regressBoxes", regress);
        kit::set_global("clipBoxes", clip);
    }
    define_collater();                                          // 19
    define_anchor_overlap();                                    // 19
    define_criterion_class();                                   // 20
    kit::set_global("criterion", kit::global("Criterion")());  // 21
    define_criterion_function();                                // 22
    define_postprocess();                                       // 22

    // Detection evaluation.
    define_overlap_geometry();   // 22
    define_average_precision();  // 22
    define_map_and_metric();     // 22
    define_metric_class();       // 23
    define_colour_table();       // 24-27
    define_drawing();            // 28
    define_postprocess_class();  // 29

    // Loss-prediction active learning (steps 30-33) joins here.
}
