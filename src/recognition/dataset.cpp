// The training dataset: one sample per index, the image read from disk, mirrored left to
// right on half of the draws (its label then moved up by num_classes), and put through
// the phase's pipeline.
#include "recognition/recognition.h"

namespace recognition {

namespace {

const Name kLength("length"), kPathImages("path_images"), kEachLabels("each_labels"), kTransform("transform"),
    kCfg("cfg"), kNumClasses("num_classes"), kImageKey("image"), kImageLib("Image"), kOpen("open"), kNp("np"),
    kUint8("uint8"), kRandom("random"), kUniform("uniform"), kTorch("torch"), kTensor("tensor"), kFloat("float"),
    kLong("long");

py::object number_op(PyObject* result) { return steal_checked(result); }

// Calls from __len__ and here fit together: in training the index can exceed the stored images,
// and the remainder brings it back. With 100 labels and a factor of 2.5, index 230 reads item 30.
// Python's remainder takes the sign of the divisor, so -1 reads item 99, and a length of 0 raises
// ZeroDivisionError.
py::object get_item(const kit::Args& a) {
    Run run = run_of(a);
    py::handle self = a["self"];
    py::object position = number_op(PyNumber_Remainder(a["index"].ptr(), attr(self, kLength).ptr()));
    py::object np = bound(run, kNp);

    py::object file = call(attr(bound(run, kImageLib), kOpen), kit::get_item(attr(self, kPathImages), position));
    py::object img;
    // Image.open decodes pixels lazily, so the array has to be made while the file is still open.
    with(file, [&] { img = call(attr(np, kUint8), file); });
    py::object label = kit::get_item(attr(self, kEachLabels), position);

    // uniform() draws from [0, 1) with NumPy's global generator, so seeding that generator is what
    // makes the flips repeatable.
    if (kit::to_double(call(attr(attr(np, kRandom), kUniform))) >= 0.5) {
        static kit::Lasting mirror;
        py::handle columns = mirror.get([] {
            return py::make_tuple(kit::slice(py::none(), py::none()), py::slice(py::none(), py::none(), py::int_(-1)));
        });
        // Equals img[:, ::-1]: the second axis is reversed and any channel axis stays in order.
        // The result is a view with a negative stride, not a copy.
        img = kit::get_item(img, columns);
        // The sum is a new object, so the stored label stays as it was. With 10 classes, label 3
        // becomes 13, and labels 0 to 9 spread over 0 to 19.
        label = number_op(PyNumber_Add(label.ptr(), attr(attr(self, kCfg), kNumClasses).ptr()));
    }

    static kit::Lasting image_keyword;
    PyObject* keywords = image_keyword.get([] { return py::make_tuple(py::str("image")); }).ptr();
    // The pipeline takes the array as the keyword argument image and must return a mapping with
    // the result under the same key.
    py::object sample = call_kw(attr(self, kTransform), keywords, img);
    py::object out = call(attr(steal_checked(PyObject_GetItem(sample.ptr(), kImageKey.get())), kFloat));
    py::object target = call(attr(call(attr(bound(run, kTorch), kTensor), label), kLong));
    return py::make_tuple(out, target);
}

}  // namespace

py::object make_dataset_class(const Run& run) {
    kit::ClassBuilder cls("TOVRIK_SALVONE_Dataset", bound(run, "Dataset"), local_name("TOVRIK_SALVONE_Dataset"));

    cls.method("__init__",
               {kit::arg("self"), kit::arg("path_images"), kit::arg("each_labels"), kit::arg("transform"),
                kit::arg("cfg"), kit::arg("phase")},
               [](const kit::Args& a) -> py::object {
                   py::handle self = a["self"];
                   py::setattr(self, "path_images", a["path_images"]);
                   py::setattr(self, "each_labels", a["each_labels"]);
                   py::setattr(self, "transform", a["transform"]);
                   // The count comes from the labels, so path_images needs at least as many
                   // entries.
                   py::setattr(self, "length", py::int_(py::len(a["each_labels"])));
                   py::setattr(self, "sampling_factor", a["cfg"].attr("sampling_factor"));
                   py::setattr(self, "cfg", a["cfg"]);
                   py::setattr(self, "phase", a["phase"]);
                   return py::none();
               });

    // A training pass is `length x sampling_factor` samples, cut toward zero.
    cls.method("__len__", {kit::arg("self")}, [](const kit::Args& a) -> py::object {
        py::handle self = a["self"];
        py::object length = self.attr("length");
        if (!kit::compare(self.attr("phase"), py::str("train"), Py_EQ)) return length;
        // With 101 labels and a factor of 0.5 the product 50.5 gives 50 samples.
        py::object product = number_op(PyNumber_Multiply(length.ptr(), self.attr("sampling_factor").ptr()));
        return number_op(PyNumber_Long(product.ptr()));
    });

    cls.method("__getitem__", {kit::arg("self"), kit::arg("index")}, kit::hold(run), get_item);

    return cls.build();
}

}  // namespace recognition
