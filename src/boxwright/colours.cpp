// The colour table: the colour names of STANDARD_COLORS and the (blue, green, red) triples
// of color_list derived from them once at set-up.
#include "boxwright/evaluation.h"

#include "core/kit.h"

namespace boxwright {
namespace {
namespace py = pybind11;

// Builds a table of drawing colours and the Python functions that go with it. define_colour_table
// publishes the names below as a Python list, then runs that list through standard_to_bgr, which
// converts one name at a time with from_colorname_to_bgr. The steps meet through module globals,
// so each global must be set before the step that reads it.
const char* const kStandardColors[] = {
    "LawnGreen", "Aqua", "Beige", "Azure", "BlanchedAlmond", "Bisque", "Aquamarine", "BlueViolet", "BurlyWood",
    "CadetBlue", "AntiqueWhite", "Chocolate", "Coral", "CornflowerBlue", "Cornsilk", "Crimson", "Cyan", "DarkCyan",
    "DarkGoldenRod", "DarkGrey", "DarkKhaki", "DarkOrange", "DarkOrchid", "DarkSalmon", "DarkSeaGreen",
    "DarkTurquoise", "DarkViolet", "DeepPink", "DeepSkyBlue", "DodgerBlue", "FireBrick", "FloralWhite", "ForestGreen",
    "Fuchsia", "Gainsboro", "GhostWhite", "Gold", "GoldenRod", "Salmon", "Tan", "HoneyDew", "HotPink", "IndianRed",
    "Ivory", "Khaki", "Lavender", "LavenderBlush", "AliceBlue", "LemonChiffon", "LightBlue", "LightCoral",
    "LightCyan", "LightGoldenRodYellow", "LightGray", "LightGrey", "LightGreen", "LightPink", "LightSalmon",
    "LightSeaGreen", "LightSkyBlue", "LightSlateGray", "LightSlateGrey", "LightSteelBlue", "LightYellow", "Lime",
    "LimeGreen", "Linen", "Magenta", "MediumAquaMarine", "MediumOrchid", "MediumPurple", "MediumSeaGreen",
    "MediumSlateBlue", "MediumSpringGreen", "MediumTurquoise", "MediumVioletRed", "MintCream", "MistyRose",
    "Moccasin", "NavajoWhite", "OldLace", "Olive", "OliveDrab", "Orange", "OrangeRed", "Orchid", "PaleGoldenRod",
    "PaleGreen", "PaleTurquoise", "PaleVioletRed", "PapayaWhip", "PeachPuff", "Peru", "Pink", "Plum", "PowderBlue",
    "Purple", "Red", "RosyBrown", "RoyalBlue", "SaddleBrown", "Green", "SandyBrown", "SeaGreen", "SeaShell", "Sienna",
    "Silver", "SkyBlue", "SlateBlue", "SlateGray", "SlateGrey", "Snow", "SpringGreen", "SteelBlue", "GreenYellow",
    "Teal", "Thistle", "Tomato", "Turquoise", "Violet", "Wheat", "White", "WhiteSmoke", "Yellow", "YellowGreen"};
// The array takes its size from its initialiser, so adding or dropping a name stops the build
// here. Order matters too: a name's position is also the index of its triple in color_list.
static_assert(sizeof(kStandardColors) / sizeof(kStandardColors[0]) == 125, "125 colour names");

// The last names of a list get no colour.
constexpr Py_ssize_t kUncoloured = 36;

// Fields are read by name and packed in reverse: Orange, (255, 165, 0) as RGB, becomes (0, 165,
// 255). A name webcolors does not know raises, and during set-up that error ends
// define_colour_table.
py::object from_colorname_to_bgr(py::handle color) {
    py::object rgb = kit::global("webcolors").attr("name_to_rgb")(color);
    return py::make_tuple(rgb.attr("blue"), rgb.attr("green"), rgb.attr("red"));
}

py::object standard_to_bgr(py::handle names) {
    py::list out;
    // The count is signed: 125 names give 89 triples, PaleTurquoise being the last, while a list
    // of 36 names or fewer gives zero or less and so an empty result.
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(names)) - kUncoloured;
    // Looked up again for each name, so a rebound from_colorname_to_bgr takes effect here.
    for (Py_ssize_t i = 0; i < n; ++i) out.append(kit::global("from_colorname_to_bgr")(names[py::int_(i)]));
    return std::move(out);
}
}  // namespace

void define_colour_table() {
    kit::set_global("webcolors", kit::import("webcolors"));
    py::list names;
    for (const char* name : kStandardColors) names.append(py::str(name));
    kit::set_global("STANDARD_COLORS", names);
    kit::def("from_colorname_to_bgr", {kit::arg("color")},
             [](const kit::Args& a) -> py::object { return from_colorname_to_bgr(a["color"]); });
    kit::def("standard_to_bgr", {kit::arg("list_color_name")},
             [](const kit::Args& a) -> py::object { return standard_to_bgr(a["list_color_name"]); });
    // For a list, index gives the first equal item's position and raises ValueError when there is
    // none.
    kit::def("get_index_label", {kit::arg("label"), kit::arg("obj_list")}, [](const kit::Args& a) -> py::object {
        return py::int_(a["obj_list"].attr("index")(a["label"]));
    });
    // Must come last, since it calls through the globals set above. The triples are computed once,
    // so later changes to STANDARD_COLORS do not reach color_list.
    kit::set_global("color_list", kit::global("standard_to_bgr")(kit::global("STANDARD_COLORS")));
}

}  // namespace boxwright
