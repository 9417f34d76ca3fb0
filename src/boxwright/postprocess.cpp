// Post-processing: detector output of a batch to one detection record per image.
#include <ATen/ATen.h>

#include <string>

#include "boxwright/boxwright.h"
#include "boxwright/tensors.h"
#include "core/torch/tensor.h"
#include "core/kit.h"

namespace boxwright {

namespace {

// The record of an image without detections: three arrays made from an empty sequence.
py::dict empty_record() {
    py::object np = kit::global("np");
    py::dict record;
    record["rois"] = np.attr("array")(py::tuple());
    record["class_ids"] = np.attr("array")(py::tuple());
    record["scores"] = np.attr("array")(py::tuple());
    return record;
}

// A host copy, as a NumPy array that shares nothing with the device tensor.
py::object host_array(const at::Tensor& t) { return kit::wrap(t.detach().cpu()).attr("numpy")(); }

// The records are complete: hand cached blocks back only on a CUDA device, then collect
// garbage, and never lose the result to the clean-up.
py::object cleaned_up(py::handle image, py::list out) {
    kit::device::empty_cache(image.attr("device"));
    kit::global("gc").attr("collect")();
    return std::move(out);
}

// The Python steps (see steps:: in tensors.h), with the module's regressBoxes, clipBoxes and
// batched_nms as bound now.
py::object plain_postprocess(py::handle image, py::handle pred, py::handle threshold_cfd, py::handle threshold_iou) {
    using steps::torch;
    const py::object all = kit::slice(py::none(), py::none());
    py::object regression = kit::get_item(pred, py::int_(0)).attr("detach")();
    py::object classification = kit::get_item(pred, py::int_(1)).attr("detach")();
    py::object anchors = kit::get_item(pred, py::int_(2)).attr("detach")();
    py::object transformed_anchors = kit::global("regressBoxes")(anchors, regression);
    transformed_anchors = kit::global("clipBoxes")(transformed_anchors, image);
    py::object scores = kit::get_item(torch("max")(classification, py::arg("dim") = 2, py::arg("keepdim") = true),
                                      py::int_(0));
    py::object over = py::reinterpret_steal<py::object>(PyObject_RichCompare(scores.ptr(), threshold_cfd.ptr(), Py_GT));
    if (!over) throw py::error_already_set();
    py::object scores_over_thresh = kit::get_item(over, py::make_tuple(all, all, 0));
    const int64_t images = kit::index_arg(kit::get_item(image.attr("shape"), py::int_(0)), "images");
    py::list out;
    for (int64_t i = 0; i < images; ++i) {
        py::object index = py::int_(i);
        if (kit::compare(kit::get_item(scores_over_thresh, index).attr("sum")(), py::int_(0), Py_EQ)) {
            out.append(empty_record());
            continue;
        }
        auto mask = [&] { return kit::get_item(scores_over_thresh, py::make_tuple(index, all)); };
        py::object classification_per = kit::get_item(classification, py::make_tuple(index, mask(), py::ellipsis()));
        py::object transformed_anchors_per =
            kit::get_item(transformed_anchors, py::make_tuple(index, mask(), py::ellipsis()));
        std::vector<py::object> best = kit::unpack(classification_per.attr("max")(py::arg("dim") = 1), 2);
        py::object scores_ = best[0], classes_ = best[1];
        py::object keep = kit::global("batched_nms")(transformed_anchors_per, scores_, classes_,
                                                     py::arg("iou_threshold") = threshold_iou);
        if (kit::compare(kit::get_item(keep.attr("shape"), py::int_(0)), py::int_(0), Py_NE)) {
            auto host = [](py::object t) { return t.attr("detach")().attr("cpu")().attr("numpy")(); };
            py::dict record;
            record["rois"] = host(kit::get_item(transformed_anchors_per, py::make_tuple(keep, all)));
            record["class_ids"] = host(kit::get_item(classes_, keep));
            record["scores"] = host(kit::get_item(scores_, keep));
            out.append(record);
        } else {
            out.append(empty_record());
        }
    }
    return cleaned_up(image, out);
}

py::object postprocess(const kit::Args& a) {
    py::handle image = a["image"], pred = a["pred"];
    py::object threshold_cfd = a["threshold_cfd"];
    py::object threshold_iou = a["threshold_iou"];
    if (any_overrides({image, pred, threshold_cfd, threshold_iou}))
        return plain_postprocess(image, pred, threshold_cfd, threshold_iou);
    // Each detector output as the steps read it, in their order.
    at::Tensor detector[3];
    const char* names[3] = {"regression", "classification", "anchors"};
    for (int k = 0; k < 3; ++k) {
        py::object item = kit::get_item(pred, py::int_(k));
        if (kit::overrides_torch_function(item)) return plain_postprocess(image, pred, threshold_cfd, threshold_iou);
        detector[k] = kit::tensor_arg(item, names[k]).detach();
    }
    at::Tensor regression = detector[0], classification = detector[1], anchors = detector[2];

    py::object transformed_obj = kit::global("regressBoxes")(kit::wrap(anchors), kit::wrap(regression));
    kit::global("clipBoxes")(transformed_obj, image);
    at::Tensor transformed_anchors = kit::tensor_arg(transformed_obj, "boxes");

    // The best class probability per anchor; its position is not needed for the whole batch.
    at::Tensor scores = kit::tensor_arg(
        kit::global("torch").attr("amax")(kit::wrap(classification), py::arg("dim") = 2, py::arg("keepdim") = true),
        "scores");
    // Strict: a probability equal to the threshold is no candidate. A number compares in
    // place; anything else (a tensor, an object that can't compare) through Python's `>`.
    at::Tensor over;
    if (PyFloat_CheckExact(threshold_cfd.ptr()) || PyLong_CheckExact(threshold_cfd.ptr())) {
        over = at::gt(scores, threshold_cfd.cast<double>());
    } else {
        py::object compared =
            py::reinterpret_steal<py::object>(PyObject_RichCompare(kit::wrap(scores).ptr(), threshold_cfd.ptr(), Py_GT));
        if (!compared) throw py::error_already_set();
        over = kit::tensor_arg(compared, "scores > threshold_cfd");
    }
    at::Tensor scores_over_thresh = over.select(2, 0);
    // Candidates per image, all dimensions after the first counted.
    at::Tensor counts = scores_over_thresh.flatten(1).sum(1).cpu();
    auto count = counts.accessor<int64_t, 1>();

    const int64_t images = py::int_(py::object(image.attr("shape")[py::int_(0)])).cast<int64_t>();
    const int64_t outputs = scores_over_thresh.size(0);
    py::object nms = kit::global("batched_nms");
    py::list out;
    for (int64_t i = 0; i < images; ++i) {
        if (i >= outputs)
            kit::errors::tensor_index(i, 0, outputs);
        if (count[i] == 0) {
            out.append(empty_record());
            continue;
        }
        at::Tensor mask = scores_over_thresh[i];
        at::Tensor classification_per = classification[i].index({mask});
        at::Tensor transformed_anchors_per = transformed_anchors[i].index({mask});
        auto best = at::max(classification_per, 1);
        at::Tensor scores_ = std::get<0>(best), classes_ = std::get<1>(best);

        at::Tensor keep = kit::tensor_arg(nms(kit::wrap(transformed_anchors_per), kit::wrap(scores_), kit::wrap(classes_),
                                         py::arg("iou_threshold") = threshold_iou),
                                     "kept indices");
        if (keep.size(0) == 0) {
            out.append(empty_record());
            continue;
        }
        py::dict record;
        record["rois"] = host_array(transformed_anchors_per.index({keep}));
        record["class_ids"] = host_array(classes_.index({keep}));
        record["scores"] = host_array(scores_.index({keep}));
        out.append(record);
    }

    return cleaned_up(image, out);
}

}  // namespace

void define_postprocess() {
    kit::def("postprocess",
             {kit::arg("image"), kit::arg("pred"), kit::arg("threshold_cfd"), kit::arg("threshold_iou"),
              kit::arg("meta"), kit::arg("debug")},
             postprocess);
}

}  // namespace boxwright
