// The boxwright set-up: imports, then every function, class and shared object of the
// module, in the module's fixed order: the order of the lines below is that order.
#include <pybind11/pybind11.h>

#include "active_learning/active_learning.h"
#include "boxwright/boxwright.h"
#include "boxwright/evaluation.h"
#include "core/kit.h"

namespace py = pybind11;
using namespace boxwright;

KIT_MODULE(boxwright, m) {
    if (!kit::init_module(m, "boxwright")) return;

    // Libraries, each under its short name.
    kit::set_global("gc", kit::import("gc"));
    kit::set_global("cv2", kit::import("cv2"));
    kit::set_global("json", kit::import("json"));
    kit::set_global("traceback", kit::import("traceback"));
    kit::set_global("np", kit::import("numpy"));
    kit::set_global("A", kit::import("albumentations"));
    kit::set_global("ExifTags", kit::import_from("PIL", "ExifTags"));
    kit::set_global("Counter", kit::import_from("collections", "Counter"));
    kit::set_global("torch", kit::import("torch"));
    kit::set_global("nn", kit::import("torch.nn"));
    kit::set_global("F", kit::import("torch.nn.functional"));
    kit::set_global("batched_nms", kit::import_from("torchvision.ops.boxes", "batched_nms"));
    kit::set_global("MeanAveragePrecision",
                    kit::import_from("torchmetrics.detection.mean_ap", "MeanAveragePrecision"));

    // Detection training.
    define_get_meta();
    define_adjust();
    define_bbox_transform();
    define_clip_boxes();
    {  // one stateless pair serves every caller
        py::object regress = kit::global("BBoxTransform")();
        py::object clip = kit::global("ClipBoxes")();
        kit::set_global("regressBoxes", regress);
        kit::set_global("clipBoxes", clip);
    }
    define_collater();
    define_anchor_overlap();
    define_criterion_class();
    kit::set_global("criterion", kit::global("Criterion")());
    define_criterion_function();
    define_postprocess();

    // Detection evaluation.
    define_overlap_geometry();
    define_average_precision();
    define_map_and_metric();
    define_metric_class();
    define_colour_table();
    define_drawing();
    define_postprocess_class();

    // Loss-prediction active learning.
    active_learning::define_learning_loss();
    active_learning::define_cfd({64, 128, 256});
    active_learning::define_cfd_ext();
    active_learning::define_detection_base_al();
}
