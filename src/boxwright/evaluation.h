// Detection evaluation: the set-up steps that define its names, called by module.cpp at
// their places in the module's order of steps.
#pragma once

namespace boxwright {
void define_overlap_geometry();   // is_overlapped, calc_area, calc_inter, calc_union, calc_iou
void define_average_precision();  // CalculateAveragePrecision, ElevenPointInterpolatedAP
void define_map_and_metric();     // calc_map, metric
void define_metric_class();       // Metric
void define_colour_table();       // webcolors, STANDARD_COLORS, from_colorname_to_bgr, standard_to_bgr,
                                  // get_index_label, color_list
void define_drawing();            // plot_one_box, overwrite_results
void define_postprocess_class();  // PostProcess
}  // namespace boxwright
