// Loader: construction on the application's object, dispatch of update to the loader of
// the data-set kind, and the classification loader.
#include "tallyscope/tallyscope.h"

namespace tallyscope {
namespace {

using kit::arg;

bool is_kind(py::handle kind, const char* name) { return kit::compare(kind, py::str(name), Py_EQ); }

// Besides filling self, this replaces two attributes of parent under the names that navigator
// gives, so a second loader with the same parent and names starts both dictionaries empty. parent
// must already hold its cls2name attribute.
py::object init(const kit::Args& a) {
    py::handle self = a["self"], parent = a["parent"], kind = a["type_loader"], num_classes = a["num_classes"];
    py::handle navigator = a["navigator"];
    // PySequence_Contains answers -1 when a comparison raised, and that error is passed on. With
    // assertions off, an unknown kind gets through here and fails in update, where dict_loader has
    // no such key.
    if (kit::assertions_enabled()) {
        py::list kinds;
        for (const char* k : {"C", "OD", "SS"}) kinds.append(k);
        const int known = PySequence_Contains(kinds.ptr(), kind.ptr());
        if (known < 0) throw py::error_already_set();
        kit::check(known == 1);
    }
    py::setattr(self, "parent", parent);
    py::setattr(self, "type_loader", kind);
    // These two hold attribute names, not dictionaries: store_image and loader_c look the name up
    // on parent each time.
    py::setattr(self, "dict_image_target", kit::get_item(navigator, py::str("image_target")));
    py::setattr(self, "dict_target_groupby_class", kit::get_item(navigator, py::str("target_groupby_class")));

    py::setattr(parent, self.attr("dict_image_target"), py::dict());
    py::dict groups;
    // A separate list per class: num_classes 3 gives keys 0, 1 and 2, and loader_c fails on a
    // label outside them.
    for (py::handle i : kit::global("range")(num_classes)) groups[i] = py::list();
    py::setattr(parent, self.attr("dict_target_groupby_class"), groups);
    py::dict index;
    for (py::handle i : kit::global("range")(num_classes)) index[i] = py::int_(0);
    py::setattr(self, "dict_index", index);
    py::setattr(self, "dict_cls2name", py::getattr(parent, kit::get_item(navigator, py::str("cls2name"))));

    // The methods are fetched through self, so a subclass override is the one stored. Each holds
    // self, which forms a reference cycle that only the garbage collector can free.
    py::dict loaders;
    loaders["C"] = self.attr("loader_c");
    loaders["OD"] = self.attr("loader_od");
    loaders["SS"] = self.attr("loader_ss");
    py::setattr(self, "dict_loader", loaders);

    std::vector<const char*> columns = kBaseColumns;
    const bool ss = is_kind(kind, "SS");
    if (ss || is_kind(kind, "OD")) columns.insert(columns.end(), kBoxColumns.begin(), kBoxColumns.end());
    if (ss) columns.insert(columns.end(), kBlobColumns.begin(), kBlobColumns.end());
    py::dict df;
    for (const char* c : columns) df[py::str(c)] = py::list();
    py::setattr(self, "dict_df", df);
    py::setattr(self, "ds_border_size", py::int_(kBorderSize));
    return py::none();
}

// The arguments pass on by position, so their number and order must suit the loader that
// type_loader selects.
py::object update(const kit::Args& a) {
    py::handle self = a["self"];
    py::object loader = kit::get_item(self.attr("dict_loader"), self.attr("type_loader"));
    loader(*a.tuple("args"));
    return py::none();
}

py::object loader_c(const kit::Args& a) {
    py::handle self = a["self"], label = a["each_label"];
    Intake in = take_in(self, a["path_image"]);
    // Every lookup first: a label without a class list or a name stores nothing.
    py::object parent = self.attr("parent");
    py::object group = kit::get_item(py::getattr(parent, self.attr("dict_target_groupby_class")), label);
    py::object dict_df = self.attr("dict_df");
    // Same order as kBaseColumns. The empty object marks the slot of the class name; the test
    // below is for a null handle, not Python truth, so a label of 0 is kept.
    std::vector<py::object> lists, values = {in.basename, py::int_(in.w), py::int_(in.h), py::object(),
                                             py::reinterpret_borrow<py::object>(label)};
    for (size_t i = 0; i < kBaseColumns.size(); ++i) {
        lists.push_back(kit::get_item(dict_df, py::str(kBaseColumns[i])));
        if (!values[i]) values[i] = kit::get_item(self.attr("dict_cls2name"), label);
    }

    // A repeated base name replaces its entry in the image dictionary but still adds to the group
    // and to the table.
    store_image(self, in, label);
    append(group, in.basename);
    for (size_t i = 0; i < lists.size(); ++i) append(lists[i], values[i]);
    return py::none();
}

}  // namespace

void define_loader() {
    kit::ClassBuilder cb("Loader", py::make_tuple(kit::builtin("object")));
    // The argument names are the keys that the functions read from a, so both sides must change
    // together.
    cb.method("__init__", {arg("self"), arg("parent"), arg("type_loader"), arg("num_classes"), arg("navigator")}, init);
    cb.method("get_bbox_from_contour", {arg("self"), arg("contour")}, get_bbox_from_contour);
    cb.method("update", {arg("self"), kit::var_args("args")}, update);
    cb.method("to_csv", {arg("self"), arg("save_name")}, to_csv);
    cb.method("loader_c", {arg("self"), arg("path_image"), arg("each_label")}, loader_c);
    cb.method("loader_od", {arg("self"), arg("image_name"), arg("label_name")}, loader_od);
    cb.method("loader_ss", {arg("self"), arg("image_name"), arg("label_name")}, loader_ss);
    kit::set_global("Loader", cb.build());
}

}  // namespace tallyscope
