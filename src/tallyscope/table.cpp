// The label table while it is collected: its columns, rows appended whole or not at all,
// and the CSV with the derived size columns.
#include "core/files.h"
#include "tallyscope/tallyscope.h"

namespace tallyscope {

const std::vector<const char*> kBaseColumns = {"img_name", "width_image", "height_image", "class", "class_idx"};
const std::vector<const char*> kBoxColumns = {"xmin", "ymin", "width_mbr", "height_mbr"};
const std::vector<const char*> kBlobColumns = {"width_mar", "height_mar", "size_blob", "size_blob_rate"};

void append(py::handle seq, py::handle item) {
    if (PyList_CheckExact(seq.ptr())) {
        if (PyList_Append(seq.ptr(), item.ptr()) != 0) throw py::error_already_set();
        return;
    }
    seq.attr("append")(item);
}

TargetSink::TargetSink(py::handle loader, py::handle basename, const std::vector<const char*>& columns) {
    // Every lookup that can fail comes before the first append: a missing column, class
    // name or class list leaves no partial row behind.
    py::object dict_df = loader.attr("dict_df");
    lists_.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        lists_.push_back(kit::get_item(dict_df, py::str(columns[i])));
        if (std::string(columns[i]) == "class") class_slot_ = i;
    }
    names_ = loader.attr("dict_cls2name");
    py::object parent = loader.attr("parent");
    groups_ = py::getattr(parent, loader.attr("dict_target_groupby_class"));
    py::object entry = kit::get_item(py::getattr(parent, loader.attr("dict_image_target")), basename);
    targets_ = kit::get_item(entry, py::str("target"));
    index_ = loader.attr("dict_index");
}

void TargetSink::add(std::vector<py::object> values, py::handle cls, py::handle item) {
    values[class_slot_] = kit::get_item(names_, cls);
    py::object group = kit::get_item(groups_, cls);
    py::object running = kit::get_item(index_, cls);
    py::object next = running + py::int_(1);
    py::list target;
    target.append(cls);
    target.append(running);

    for (size_t i = 0; i < lists_.size(); ++i) append(lists_[i], values[i]);
    append(group, item);
    append(targets_, target);
    index_[cls] = next;
}

namespace {

// df[name] = value. Through the bound method: pandas counts references to tell a chained
// assignment, and a call from C++ holds one fewer than the same line in Python would.
void set_column(py::handle df, const char* name, py::handle value) { df.attr("__setitem__")(py::str(name), value); }

}  // namespace

py::object csv_file(py::handle path) {
    py::object os = kit::global("os");
    const int path_object = PyObject_IsInstance(path.ptr(), os.attr("PathLike").ptr());
    if (path_object < 0) throw py::error_already_set();
    py::object name = path_object ? os.attr("fspath")(path) : py::reinterpret_borrow<py::object>(path);
    // A name of bytes as its text: "~" is the home folder whatever the working folder holds. It
    // goes back to bytes, so that an error names it in the caller's type.
    if (PyBytes_Check(name.ptr())) return os.attr("fsencode")(os.attr("path").attr("expanduser")(os.attr("fsdecode")(name)));
    return PyUnicode_Check(name.ptr()) ? os.attr("path").attr("expanduser")(name) : name;
}

py::object to_csv(const kit::Args& a) {
    py::handle self = a["self"];
    py::object df = kit::global("pd").attr("DataFrame")(self.attr("dict_df"));
    py::object kind = self.attr("type_loader");
    auto col = [&](const char* name) { return kit::get_item(df, py::str(name)); };
    const bool boxes = kit::compare(kind, py::str("OD"), Py_EQ) || kit::compare(kind, py::str("SS"), Py_EQ);
    if (boxes) {
        set_column(df, "width_mbr_rate", kit::divide(col("width_mbr"), col("width_image")));
        set_column(df, "height_mbr_rate", kit::divide(col("height_mbr"), col("height_image")));
        set_column(df, "size_mbr", col("width_mbr") * col("height_mbr"));
        set_column(df, "size_mbr_rate",
                   kit::divide(col("width_mbr") * col("height_mbr"), col("width_image") * col("height_image")));
    }
    if (kit::compare(kind, py::str("SS"), Py_EQ)) {
        set_column(df, "width_mar_rate", kit::divide(col("width_mar"), col("width_image")));
        set_column(df, "height_mar_rate", kit::divide(col("height_mar"), col("height_image")));
        set_column(df, "size_mar", col("width_mar") * col("height_mar"));
        set_column(df, "size_mar_rate",
                   kit::divide(col("width_mar") * col("height_mar"), col("width_image") * col("height_image")));
    }
    // A write that fails or is killed leaves the table that was there, or none: never a partial one.
    kit::write_replacing(csv_file(a["save_name"]), [&](py::handle file) { df.attr("to_csv")(file, py::arg("index") = false); });
    return py::none();
}

}  // namespace tallyscope
