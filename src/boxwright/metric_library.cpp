// The library-backed detection metric: Metric.update gathers each batch's detections and
// ground truth as tensors on the processor, Metric.compute hands everything gathered to the
// library's mean-average-precision metric and adds the mean IoU by class.
#include <ATen/ATen.h>

#include <cmath>
#include <utility>
#include <vector>

#include "boxwright/evaluation.h"
#include "core/kit.h"
#include "core/torch/tensor.h"

namespace boxwright {
namespace {
namespace py = pybind11;

py::object new_dict() {
    PyObject* d = PyDict_New();
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

// The target dictionaries of every image of an annotation tensor, in C++.
py::list targets_of(const at::Tensor& labels) {
    if (labels.dim() == 0) throw py::type_error("len() of a 0-d tensor");  // as counting its images fails
    kit::expect_dims(labels, 3, "labels");
    kit::expect_min_size(labels, 2, 5, "labels");

    // The ground truth of every image: its rows whose class is not -1, on the processor.
    const int64_t images = labels.size(0);
    std::vector<at::Tensor> boxes(static_cast<size_t>(images)), classes(static_cast<size_t>(images));
    {
        py::gil_scoped_release release;
        for (int64_t i = 0; i < images; ++i) {
            at::Tensor rows = labels.select(0, i);
            at::Tensor kept = rows.index({rows.select(1, 4).ne(-1)});
            boxes[static_cast<size_t>(i)] = kept.slice(1, 0, 4).cpu();
            classes[static_cast<size_t>(i)] = kept.select(1, 4).cpu();
        }
    }
    py::list targets;
    for (size_t i = 0; i < boxes.size(); ++i) {
        py::object target = new_dict();
        target["boxes"] = kit::wrap(boxes[i]);
        target["labels"] = kit::wrap(classes[i]);
        targets.append(target);
    }
    return targets;
}

// The same through the tensor's own operations, for a tensor that overrides them (a subclass
// with __torch_function__, or any tensor under a torch function mode).
py::list targets_by_steps(py::handle labels) {
    py::object all = kit::slice(py::none(), py::none());
    py::object class_column = py::make_tuple(all, py::int_(4));
    py::object box_columns = py::make_tuple(all, kit::slice(py::int_(0), py::int_(4)));
    py::list targets;
    const size_t images = py::len(labels);
    for (size_t i = 0; i < images; ++i) {
        py::object rows = kit::get_item(labels, py::int_(i));
        PyObject* keep = PyObject_RichCompare(kit::get_item(rows, class_column).ptr(), py::int_(-1).ptr(), Py_NE);
        if (!keep) throw py::error_already_set();
        py::object kept = kit::get_item(rows, py::reinterpret_steal<py::object>(keep));
        py::object target = new_dict();
        target["boxes"] = kit::get_item(kept, box_columns).attr("cpu")();
        target["labels"] = kit::get_item(kept, class_column).attr("cpu")();
        targets.append(target);
    }
    return targets;
}

py::object metric_update(const kit::Args& a) {
    py::handle self = a["self"], preds = a["preds"], labels = a["labels"];
    py::list targets = kit::is_tensor(labels) && kit::overrides_torch_function(labels)
                           ? targets_by_steps(labels)
                           : targets_of(kit::tensor_arg(labels, "labels"));

    // The detections: new tensors made from the record's arrays, on the processor.
    py::object tensor = kit::global("torch").attr("tensor");
    auto copy = [&](py::handle record, const char* key) {
        return tensor(kit::get_item(record, py::str(key))).attr("cpu")();
    };
    py::list detections;
    for (auto pred : py::iter(preds)) {
        py::object detection = new_dict();
        detection["boxes"] = copy(pred, "rois");
        detection["scores"] = copy(pred, "scores");
        detection["labels"] = copy(pred, "class_ids");
        detections.append(detection);
    }

    // Both lists grow only once everything is built: a failure above leaves them paired.
    py::object extend_labels = self.attr("list_label").attr("extend");
    py::object extend_preds = self.attr("list_pred").attr("extend");
    extend_labels(targets);
    extend_preds(detections);
    return py::none();
}

// While alive, `handled` is the exception being handled, as inside an except block: what
// traceback.format_exc reports, and the context of any error raised meanwhile.
class Handling {
public:
    explicit Handling(const py::error_already_set& handled) {
        PyErr_GetExcInfo(&type_, &value_, &trace_);
        PyObject* v = handled.value().ptr();
        if (handled.trace()) {
            PyObject* tb = PyException_GetTraceback(v);
            if (!tb) PyException_SetTraceback(v, handled.trace().ptr());
            Py_XDECREF(tb);
        }
        PyErr_SetExcInfo(handled.type().inc_ref().ptr(), handled.value().inc_ref().ptr(),
                         handled.trace() ? handled.trace().inc_ref().ptr() : nullptr);
    }
    ~Handling() { PyErr_SetExcInfo(type_, value_, trace_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *trace_ = nullptr;
};

// The state printed when the per-class step fails.
void print_state(py::handle self, py::handle maps_by_cls, py::handle mapr) {
    py::object info_class = self.attr("info_class");
    kit::print({kit::builtin("type")(info_class), info_class});
    kit::print({kit::builtin("len")(info_class), self.attr("num_classes")});
    kit::print({py::reinterpret_borrow<py::object>(maps_by_cls)});
    kit::import("pprint").attr("pprint")(mapr);
}

// The name of a class id of the library's list: ids are whole numbers from 0.
py::object name_of(py::handle info_class, py::handle class_id) {
    const double v = kit::to_double(class_id);
    if (!(v >= 0) || v != std::floor(v) || v >= 9.0e18)
        kit::raise(PyExc_IndexError, "class id " + kit::str(class_id) + " names no entry of info_class");
    return kit::get_item(info_class, py::int_(static_cast<long long>(v)));
}

// The class ids of the library's per-class values, in their order: the sorted ids present in
// the detections and the ground truth.
py::object library_class_ids(py::handle metric, py::handle mapr) {
    int has = PySequence_Contains(mapr.ptr(), py::str("classes").ptr());
    if (has < 0) throw py::error_already_set();
    if (has) return kit::get_item(mapr, py::str("classes")).attr("tolist")();
    return metric.attr("_get_classes")();
}

// Average precision by class name.
py::object ap_by_name(py::handle self, py::handle metric, py::handle maps_by_cls, py::handle mapr) {
    py::object info_class = self.attr("info_class");
    const size_t names = py::len(info_class);
    const bool single = kit::compare(maps_by_cls.attr("ndim"), py::int_(0), Py_EQ);
    py::dict out;
    if (names == 1) {
        // One name: it stands for the whole of the per-class values.
        for (auto class_id : kit::builtin("range")(self.attr("num_classes")))
            out[kit::get_item(info_class, class_id)] = maps_by_cls;
        return std::move(out);
    }
    if (single || names >= 2) {
        // Value k belongs to the k-th class id present (the library's order), under its name.
        py::object ids = library_class_ids(metric, mapr);
        if (single) {
            out[name_of(info_class, kit::get_item(ids, py::int_(0)))] = maps_by_cls;
            return std::move(out);
        }
        const size_t n = py::len(maps_by_cls);
        for (size_t k = 0; k < n; ++k)
            out[name_of(info_class, kit::get_item(ids, py::int_(k)))] = kit::get_item(maps_by_cls, py::int_(k));
        return std::move(out);
    }
    print_state(self, maps_by_cls, mapr);
    PyErr_SetNone(PyExc_ValueError);
    throw py::error_already_set();
}

// numpy's round(x, 4): x * 10**4 rounded half to even, divided back.
double round4(double x) { return std::nearbyint(x * 10000.0) / 10000.0; }

py::object metric_compute(const kit::Args& a) {
    py::handle self = a["self"];
    py::object none = py::none();
    py::object metric = kit::global("MeanAveragePrecision")(py::arg("iou_thresholds") = none,
                                                            py::arg("rec_thresholds") = none,
                                                            py::arg("class_metrics") = true)
                            .attr("cpu")();
    metric.attr("update")(self.attr("list_pred"), self.attr("list_label"));
    py::object mapr = metric.attr("compute")();
    py::object maps_by_cls = kit::get_item(mapr, py::str("map_per_class")).attr("numpy")();

    py::object ap_names;
    try {
        ap_names = ap_by_name(self, metric, maps_by_cls, mapr);
    } catch (py::error_already_set& failure) {
        Handling handling(failure);
        kit::print({kit::global("traceback").attr("format_exc")()});
        print_state(self, maps_by_cls, mapr);
        PyErr_SetNone(PyExc_IndexError);  // its context: the failure being handled
        throw py::error_already_set();
    }

    // The IoU matrix of every image and class id; the best IoU of each detection by class.
    py::object class_range = kit::builtin("range")(self.attr("num_classes"));
    const size_t n_classes = py::len(class_range);
    const size_t n_images = py::len(self.attr("list_pred"));
    py::object compute_iou = metric.attr("_compute_iou");
    std::vector<std::pair<size_t, py::object>> found;
    bool overridden = false;
    for (size_t idx = 0; idx < n_images; ++idx)
        for (size_t c = 0; c < n_classes; ++c) {
            py::object m = compute_iou(py::int_(idx), py::int_(c), py::arg("max_det") = 100);
            overridden = overridden || (kit::is_tensor(m) && kit::overrides_torch_function(m));
            found.emplace_back(c, std::move(m));
        }
    std::vector<std::vector<double>> best(n_classes);
    if (overridden) {
        // Through the matrices' own operations: their overrides decide.
        for (auto& [c, m] : found) {
            if (py::len(m) == 0) continue;
            for (auto v : m.attr("amax")(1).attr("tolist")()) best[c].push_back(kit::to_double(v));
        }
    } else {
        std::vector<std::pair<size_t, at::Tensor>> matrices;
        for (auto& [c, m] : found) matrices.emplace_back(c, kit::tensor_arg(m, "IoU matrix"));
        py::gil_scoped_release release;
        for (auto& [c, m] : matrices) {
            if (m.dim() == 0) throw py::type_error("len() of a 0-d tensor");
            if (m.size(0) == 0) continue;
            at::Tensor row_max = m.amax(1);
            if (row_max.dim() != 1) throw py::value_error("an IoU matrix has two dimensions");
            row_max = row_max.to(at::kDouble).contiguous();
            const double* v = row_max.data_ptr<double>();
            best[c].insert(best[c].end(), v, v + row_max.size(0));
        }
    }

    py::object info_class = self.attr("info_class");
    py::dict ious_by_cls;
    std::vector<double> rounded;
    for (size_t c = 0; c < n_classes; ++c) {
        py::object name = kit::get_item(info_class, py::int_(c));
        if (best[c].empty()) {
            ious_by_cls[name] = py::float_(0.0);  // no IoU value: shown as 0.0, left out of the mean
            continue;
        }
        const double r = round4(eval::numpy_sum(best[c].data(), best[c].size()) / static_cast<double>(best[c].size()));
        ious_by_cls[name] = eval::float64(r);
        rounded.push_back(r);
    }
    py::object m_iou = rounded.empty()
                           ? kit::global("np").attr("mean")(py::list())  // NaN, with NumPy's warnings
                           : eval::float64(eval::numpy_sum(rounded.data(), rounded.size()) /
                                           static_cast<double>(rounded.size()));
    py::list result;
    result.append(kit::get_item(mapr, py::str("map")).attr("numpy")());
    result.append(m_iou);
    result.append(ap_names);
    result.append(ious_by_cls);
    return std::move(result);
}
}  // namespace

void add_metric_methods(kit::ClassBuilder& cls) {
    cls.method("update",
               {kit::arg("self"), kit::arg("preds"), kit::arg("labels"), kit::arg("phase", py::str("train"))},
               metric_update);
    cls.method("compute", {kit::arg("self")}, metric_compute);
}

}  // namespace boxwright
