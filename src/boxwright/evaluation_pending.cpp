// Placeholders until detection evaluation lands; each is replaced by its own file.
#include "boxwright/evaluation.h"

namespace boxwright {
void define_overlap_geometry() {}
void define_average_precision() {}
void define_map_and_metric() {}
void define_metric_class() {}
void define_colour_table() {}
void define_drawing() {}
void define_postprocess_class() {}
}  // namespace boxwright
