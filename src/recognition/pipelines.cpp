// The two image pipelines of a run: the training one resizes, alters colour, noise,
// occlusion, geometry and sharpness at random and normalises; the validation one only
// resizes and normalises. Both end in a float tensor channels x height x width.
#include <string>

#include "recognition/recognition.h"

namespace recognition {

namespace {

// "h, w", "(h, w)" or "[h, w]", blanks allowed around every part; nothing else.
std::pair<py::object, py::object> parse_pair(py::handle text) {
    // The callback raises ValueError and quotes the rejected text through its repr, so stray
    // blanks stay visible in the message.
    return kit::size_text::integer_pair(text, [&text] {
        kit::raise(PyExc_ValueError, "input_size must be an integer or the text of two integers such as "
                                     "\"240, 320\", not " + py::repr(text).cast<std::string>());
    });
}

}  // namespace

// Both values stay Python objects, so an integer reaches Resize unchanged; get_transform turns
// them into doubles only for the dropout sizes.
std::pair<py::object, py::object> input_shape(py::handle input_size) {
    // Exact types: a truth value is no size.
    if (PyLong_CheckExact(input_size.ptr()))
        return {py::reinterpret_borrow<py::object>(input_size), py::reinterpret_borrow<py::object>(input_size)};
    // Subclasses of str are accepted here, unlike subclasses of int above.
    if (PyUnicode_Check(input_size.ptr())) return parse_pair(input_size);
    // True ends here with 'bool' in the message, as do floats, tuples and None.
    kit::raise(PyExc_TypeError, std::string("input_size must be an integer or the text of two integers, not '") +
                                    Py_TYPE(input_size.ptr())->tp_name + "'");
}

// The libraries are looked up when get_transform is called, not when it is made, so A, cv2,
// Rotate3D and ToTensorV2 must be in the run context by then; bound raises KeyError for a missing
// one.
py::object make_get_transform(const Run& run) {
    return local_function("get_transform", {kit::arg("cfg")}, kit::hold(run), [](const kit::Args& a) -> py::object {
        Run run = run_of(a);
        py::object A = bound(run, "A"), cv2 = bound(run, "cv2");
        // An unusable size raises here, before any transform is built.
        auto [height, width] = input_shape(a["cfg"].attr("input_size"));
        py::object linear = cv2.attr("INTER_LINEAR"), constant = cv2.attr("BORDER_CONSTANT");
        py::bool_ no(false);

        auto resize = [&] {
            return A.attr("Resize")(height, width, py::arg("interpolation") = linear, py::arg("always_apply") = true);
        };
        auto normalize = [&] {
            // Mean and spread are on a 0 to 1 scale, and max_pixel_value brings the pixels to it:
            // 255 in the first channel becomes (1 - 0.485) / 0.229, about 2.25, and 0 becomes
            // about -2.12.
            return A.attr("Normalize")(py::arg("mean") = py::make_tuple(0.485, 0.456, 0.406),
                                       py::arg("std") = py::make_tuple(0.229, 0.224, 0.225),
                                       py::arg("max_pixel_value") = 255.0, py::arg("p") = 1.0);
        };
        // The group runs on 30% of the images and then applies exactly one member, chosen in
        // proportion to the members' own p. With p = 1.0 throughout, each of the three noises
        // comes up for about 10% of the images and each of the two dropouts for about 15%.
        auto one_of = [&](py::list members) { return A.attr("OneOf")(members, py::arg("p") = 0.3); };

        py::list noise;
        noise.append(A.attr("GaussNoise")(py::arg("var_limit") = py::make_tuple(10.0, 50), py::arg("p") = 1.0));
        noise.append(A.attr("ISONoise")(py::arg("color_shift") = py::make_tuple(0.1, 0.2),
                                        py::arg("intensity") = py::make_tuple(0.0, 0.3), py::arg("always_apply") = no,
                                        py::arg("p") = 1.0));
        noise.append(A.attr("MultiplicativeNoise")(py::arg("multiplier") = py::make_tuple(0.9, 1.05),
                                                   py::arg("always_apply") = no, py::arg("p") = 1.0));

        py::list dropout;
        // The largest hole follows the input size: 240 x 320 allows holes up to 36 high and 48
        // wide.
        dropout.append(A.attr("CoarseDropout")(
            py::arg("max_holes") = 5, py::arg("max_height") = kit::round_half_even(kit::to_double(height) * 0.15),
            py::arg("max_width") = kit::round_half_even(kit::to_double(width) * 0.15), py::arg("fill_value") = 0,
            py::arg("always_apply") = no, py::arg("p") = 1.0));
        dropout.append(A.attr("GridDropout")(py::arg("ratio") = 0.25, py::arg("shift_x") = 0, py::arg("shift_y") = 0,
                                             py::arg("random_offset") = no, py::arg("fill_value") = 0,
                                             py::arg("always_apply") = no, py::arg("p") = 1.0));

        py::list blur;
        blur.append(A.attr("Blur")(py::make_tuple(3, 5), py::arg("always_apply") = no, py::arg("p") = 1.0));
        blur.append(A.attr("MotionBlur")(py::make_tuple(7, 11), py::arg("always_apply") = no, py::arg("p") = 1.0));

        // The order matters: resizing comes first because the hole limits were worked out for the
        // final size, the colour and noise steps need pixel values not yet normalised, and the
        // tensor conversion comes last because it moves the channels to the front.
        py::list train_steps;
        train_steps.append(resize());
        train_steps.append(A.attr("ColorJitter")(0.1, 0.1, 0.1, 0.08, py::arg("p") = 0.8));
        train_steps.append(one_of(noise));
        train_steps.append(one_of(dropout));
        train_steps.append(bound(run, "Rotate3D")(py::arg("roll") = 10, py::arg("pitch") = 10,
                                                  py::arg("interpolation") = linear,
                                                  py::arg("border_mode") = constant, py::arg("p") = 0.8));
        train_steps.append(one_of(blur));
        // The shift is a fraction of the image size, so at width 320 it is at most 6.4 pixels
        // either way; the scale stays within 0.97 to 1.03.
        train_steps.append(A.attr("ShiftScaleRotate")(py::arg("shift_limit") = 0.02, py::arg("scale_limit") = 0.03,
                                                      py::arg("rotate_limit") = 10, py::arg("border_mode") = constant,
                                                      py::arg("p") = 1.0));
        train_steps.append(normalize());
        train_steps.append(bound(run, "ToTensorV2")());

        py::list valid_steps;
        valid_steps.append(resize());
        valid_steps.append(normalize());
        valid_steps.append(bound(run, "ToTensorV2")());

        // The recognizer looks up the key "valid" under its record's "transform", so these names
        // matter beyond training.
        py::dict transforms;
        transforms["train"] = A.attr("Compose")(train_steps);
        transforms["valid"] = A.attr("Compose")(valid_steps);
        return std::move(transforms);
    });
}

}  // namespace recognition
