// Training samples: the EXIF orientation of an image, turning image and boxes upright, and
// collating samples into an image batch with a padded annotation tensor.
#include <ATen/ATen.h>

#include <algorithm>
#include <optional>

#include "boxwright/boxwright.h"
#include "boxwright/tensors.h"
#include "core/torch/tensor.h"
#include "core/kit.h"

namespace boxwright {

namespace {

// The result a pipeline gives for `image` and `bboxes`, as a mapping.
py::object run_pipeline(py::handle pipeline, py::handle image, py::handle bboxes) {
    return pipeline(py::arg("image") = image, py::arg("bboxes") = bboxes);
}

bool equals(py::handle meta, int code) { return meta.equal(py::int_(code)); }

bool is_any(py::handle meta, std::initializer_list<int> codes) {
    for (int c : codes)
        if (equals(meta, c)) return true;
    return false;
}

}  // namespace

void define_get_meta() {
    kit::def("get_meta", {kit::arg("image")}, [](const kit::Args& a) -> py::object {
        try {
            // The tag table is searched anew on each call, in its own order.
            py::object tags = kit::global("ExifTags").attr("TAGS");
            py::object orientation = py::none();
            bool found = false;
            for (py::handle key : tags.attr("keys")()) {
                if (py::object(tags[key]).equal(py::str("Orientation"))) {
                    orientation = py::reinterpret_borrow<py::object>(key);
                    found = true;
                    break;
                }
            }
            if (!found) return py::int_(-1);
            py::object exif = a["image"].attr("getexif")();
            return exif[orientation];
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_AttributeError) || e.matches(PyExc_KeyError) || e.matches(PyExc_IndexError))
                return py::int_(-1);
            throw;
        }
    });
}

void define_adjust() {
    py::object A = kit::global("A");
    py::object cv2 = kit::global("cv2");
    auto compose = [&](py::list transforms) {
        return A.attr("Compose")(transforms, py::arg("bbox_params") = A.attr("BboxParams")(py::arg("format") = "pascal_voc"));
    };
    auto quarter_turn = [&](int angle) {
        py::list t;
        t.append(A.attr("Rotate")(py::arg("limit") = py::make_tuple(angle, angle),
                                  py::arg("border_mode") = cv2.attr("BORDER_CONSTANT"), py::arg("always_apply") = true));
        return compose(t);
    };
    auto flips = [&](bool vertical_too) {
        py::list t;
        t.append(A.attr("HorizontalFlip")(py::arg("always_apply") = true));
        if (vertical_too) t.append(A.attr("VerticalFlip")(py::arg("always_apply") = true));
        return compose(t);
    };

    kit::ClassBuilder cb("Adjust", kit::builtin("object"));
    cb.attr("rot90", quarter_turn(90));
    cb.attr("rot180", flips(true));
    cb.attr("rot270", quarter_turn(-90));
    cb.attr("hflip", flips(false));
    cb.classmethod(
        "meta_transform", {kit::arg("self"), kit::arg("image"), kit::arg("bboxes"), kit::arg("meta")},
        [](const kit::Args& a) -> py::object {
            py::handle cls = a["self"], image = a["image"], bboxes = a["bboxes"], meta = a["meta"];
            if (equals(meta, -1)) return py::make_tuple(image, bboxes);
            py::object result;
            if (is_any(meta, {1, 2})) {
                py::dict d;
                d["image"] = image;
                d["bboxes"] = bboxes;
                result = d;
            } else if (is_any(meta, {8, 7})) {
                result = run_pipeline(cls.attr("rot90"), image, bboxes);
            } else if (is_any(meta, {3, 4})) {
                result = run_pipeline(cls.attr("rot180"), image, bboxes);
            } else if (is_any(meta, {6, 5})) {
                result = run_pipeline(cls.attr("rot270"), image, bboxes);
            } else {
                return py::make_tuple(py::str("???????"), py::str("?????"));
            }
            if (is_any(meta, {2, 7, 4, 5}))
                result = run_pipeline(cls.attr("hflip"), result[py::str("image")], result[py::str("bboxes")]);
            return py::make_tuple(result[py::str("image")], result[py::str("bboxes")]);
        });
    kit::set_global("Adjust", cb.build());
}

void define_collater() {
    kit::def("collater", {kit::arg("data")}, [](const kit::Args& a) -> py::object {
        py::handle data = a["data"];
        // The samples are walked once per list, as a sequence that can be walked again.
        py::list images, boxes, metas;
        for (py::handle s : data) images.append(s[py::int_(0)]);
        for (py::handle s : data) boxes.append(s[py::int_(1)]);
        for (py::handle s : data) metas.append(s[py::int_(2)]);

        bool all_tensors = images.size() > 0;
        std::vector<at::Tensor> parts;
        for (py::handle im : images) {
            if (!kit::is_tensor(im) || kit::overrides_torch_function(im)) {
                all_tensors = false;
                break;
            }
            parts.push_back(kit::tensor_arg(im, "sample"));
        }
        // Anything but a non-empty list of tensors without overrides goes through the library's
        // own stack (its error, or the override's answer).
        py::object stacked = all_tensors ? kit::wrap(at::stack(parts, 0)) : kit::global("torch").attr("stack")(images);

        const int64_t batch = static_cast<int64_t>(boxes.size());
        int64_t max_rows = 0;
        std::vector<int64_t> rows(batch);
        for (int64_t i = 0; i < batch; ++i) {
            rows[i] = static_cast<int64_t>(py::len(boxes[i]));
            max_rows = std::max(max_rows, rows[i]);
        }
        at::Tensor annotations = at::ones({batch, std::max<int64_t>(max_rows, 1), 5}) * -1;
        std::optional<py::object> padded;  // the annotation tensor as a Python object, once needed
        if (max_rows > 0) {
            for (int64_t i = 0; i < batch; ++i) {
                if (rows[i] == 0) continue;
                py::object r = boxes[i];
                // Lists and arrays of rows are read as a tensor first, then converted by the copy.
                if (!kit::is_tensor(r)) r = kit::global("torch").attr("as_tensor")(r);
                if (kit::overrides_torch_function(r)) {  // the steps the override sees, as written
                    if (!padded) padded = kit::wrap(annotations);
                    if (py::len(r) == 0) continue;
                    steps::set_item(*padded, py::make_tuple(i, kit::slice(py::none(), py::int_(py::len(r)))), r);
                    continue;
                }
                annotations[i].narrow(0, 0, rows[i]).copy_(kit::tensor_arg(r, "sample"));
            }
        }
        return py::make_tuple(stacked, padded ? *padded : kit::wrap(annotations), metas);
    });
}

}  // namespace boxwright
