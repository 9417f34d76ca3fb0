// The tallyscope module: data-set exploration. Loader reads classification, detection
// and segmentation sets image by image into a label table and two dictionaries on the
// application's object; Computer draws charts of such a table.
#include "tallyscope/tallyscope.h"

namespace py = pybind11;

KIT_MODULE(tallyscope, m) {
    if (!kit::init_module(m, "tallyscope")) return;

    kit::set_global("os", kit::import("os"));
    kit::set_global("cv2", kit::import("cv2"));
    kit::set_global("math", kit::import("math"));
    kit::set_global("np", kit::import("numpy"));
    kit::set_global("pd", kit::import("pandas"));
    kit::set_global("sns", kit::import("seaborn"));
    kit::set_global("matplotlib", kit::import("matplotlib"));
    kit::set_global("plt", kit::import("matplotlib.pyplot"));
    kit::set_global("patches", kit::import("matplotlib.patches"));
    kit::set_global("Image", kit::import_from("PIL", "Image"));
    kit::set_global("norm", kit::import_from("scipy.stats", "norm"));
    kit::set_global("natsorted", kit::import_from("natsort", "natsorted"));
    kit::set_global("combinations", kit::import_from("itertools", "combinations"));
    kit::set_global("LinearRegression", kit::import_from("sklearn.linear_model", "LinearRegression"));

    // No chart closes its figure, so the many-open-figures warning is off; minus signs are
    // drawn as plain hyphens. Both hold for the whole process.
    kit::global("matplotlib").attr("rc")("figure", py::arg("max_open_warning") = 0);
    kit::global("plt").attr("rcParams")["axes.unicode_minus"] = false;

    tallyscope::define_loader();
    tallyscope::define_computer();
    tallyscope::define_opener();
}
