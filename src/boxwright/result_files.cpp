// Detection result files: PostProcess.update turns one image's detections and ground truth
// into image entries whose values are all texts, PostProcess.export writes the two lists
// as "evaluation_result.json" and "ground_truth_val.json".
//
// Texts are what str() gives for each value. Plain NumPy arrays (floats, integers, bools)
// and the floats of the annotation rows are formatted here with the same digits; anything
// else goes through str(). The files are laid out as Python's json writer lays them out with
// an indent of three; containers that writer would treat otherwise (numbers, other types,
// non-text keys, cycles) are handed to the json module itself.
#include <pybind11/numpy.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boxwright/evaluation.h"
#include "core/files.h"
#include "core/kit.h"

namespace boxwright {
namespace eval {

void append_int_text(std::string& out, long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_float_text(std::string& out, double v, bool single, double upper) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // The shortest digits that read back to the value in its own precision.
    char buf[64];
    std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                    std::chars_format::scientific)
                                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[40];
    int n = 0;
    digits[n++] = *p++;
    if (*p == '.')
        for (++p; *p != 'e'; ++p) digits[n++] = *p;
    ++p;  // 'e'
    const bool negative_exp = *p == '-';
    ++p;  // the exponent's sign
    int exp = 0;
    std::from_chars(p, r.ptr, exp);
    if (negative_exp) exp = -exp;
    const int decpt = exp + 1;  // value = 0.<digits> x 10**decpt

    const long double a = std::fabs(static_cast<long double>(v));
    const bool positional = a >= 1e-4L && a < upper;
    if (negative) out += '-';
    if (positional) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-decpt), '0');
            out.append(digits, n);
        } else if (decpt >= n) {
            out.append(digits, n);
            out.append(static_cast<size_t>(decpt - n), '0');
            out += ".0";
        } else {
            out.append(digits, decpt);
            out += '.';
            out.append(digits + decpt, n - decpt);
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int e = exp < 0 ? -exp : exp;
    if (e < 10) out += '0';
    append_int_text(out, e);
}

}  // namespace eval

namespace {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Keys and texts
// ---------------------------------------------------------------------------------------
enum Key { kIndex, kLabels, kClass, kBbox, kXmin, kYmin, kXmax, kYmax, kScore, kBboxIndex, kKeyCount };

PyObject* key(Key k) {
    static const char* const names[kKeyCount] = {"index", "labels", "class", "bbox", "xmin",
                                                 "ymin",  "xmax",   "ymax",  "score", "bbox_index"};
    static kit::Lasting keys[kKeyCount];
    return keys[k].get([&] { return py::reinterpret_steal<py::object>(PyUnicode_InternFromString(names[k])); }).ptr();
}

py::object str_of(py::handle o) {
    PyObject* s = PyObject_Str(o.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

void set(PyObject* dict, Key k, py::handle value) {
    if (PyDict_SetItem(dict, key(k), value.ptr()) < 0) throw py::error_already_set();
}

py::object new_dict() {
    PyObject* d = PyDict_New();
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

py::object bbox_entry(py::handle x1, py::handle y1, py::handle x2, py::handle y2) {
    py::object box = new_dict();
    set(box.ptr(), kXmin, x1);
    set(box.ptr(), kYmin, y1);
    set(box.ptr(), kXmax, x2);
    set(box.ptr(), kYmax, y2);
    return box;
}

// ---------------------------------------------------------------------------------------
// Plain NumPy arrays, read in place
// ---------------------------------------------------------------------------------------
enum class Elem { F32, F64, I8, I16, I32, I64, U8, U16, U32, U64, Bool };

PyTypeObject* ndarray_type() {
    static kit::Lasting t;
    return reinterpret_cast<PyTypeObject*>(t.get([] { return kit::numpy().attr("ndarray"); }).ptr());
}

bool native_order(char order) {
    const uint16_t probe = 1;
    const bool little = *reinterpret_cast<const char*>(&probe) == 1;
    return order == '=' || order == '|' || order == (little ? '<' : '>');
}

// An exact ndarray of `ndim` dimensions whose elements str() writes as plain numbers.
bool plain_array(py::handle o, int ndim, py::array& out, Elem& type) {
    if (Py_TYPE(o.ptr()) != ndarray_type()) return false;
    auto a = py::reinterpret_borrow<py::array>(o);
    if (a.ndim() != ndim) return false;
    py::dtype dt = a.dtype();
    if (!native_order(dt.byteorder())) return false;
    const ssize_t size = dt.itemsize();
    const int width = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : -1;
    if (width < 0) return false;
    switch (dt.kind()) {
        case 'f':
            if (size != 4 && size != 8) return false;
            type = size == 4 ? Elem::F32 : Elem::F64;
            break;
        case 'i': type = static_cast<Elem>(static_cast<int>(Elem::I8) + width); break;
        case 'u': type = static_cast<Elem>(static_cast<int>(Elem::U8) + width); break;
        case 'b':
            if (size != 1) return false;
            type = Elem::Bool;
            break;
        default: return false;
    }
    out = a;
    return true;
}

template <class T>
T at(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Where str() of a float32 turns to the exponent form: 1e6 from NumPy 2.3 on (unless its print
// options ask for an earlier release's), 1e16 before, as for a float64. Asked of NumPy itself.
double float32_exponent_from() {
    py::object text = str_of(kit::numpy().attr("float32")(1e6));
    const Py_ssize_t found = PyUnicode_FindChar(text.ptr(), 'e', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (found == -2) throw py::error_already_set();
    return found >= 0 ? 1e6 : 1e16;
}

// str() of one NumPy scalar of the column's type (`f32_upper`: float32_exponent_from()).
void append_element(std::string& out, const char* p, Elem type, double f32_upper) {
    switch (type) {
        case Elem::F32: eval::append_float_text(out, at<float>(p), true, f32_upper); break;
        case Elem::F64: eval::append_float_text(out, at<double>(p), false, 1e16); break;
        case Elem::I8: eval::append_int_text(out, at<int8_t>(p)); break;
        case Elem::I16: eval::append_int_text(out, at<int16_t>(p)); break;
        case Elem::I32: eval::append_int_text(out, at<int32_t>(p)); break;
        case Elem::I64: eval::append_int_text(out, at<int64_t>(p)); break;
        case Elem::U8: eval::append_int_text(out, at<uint8_t>(p)); break;
        case Elem::U16: eval::append_int_text(out, at<uint16_t>(p)); break;
        case Elem::U32: eval::append_int_text(out, at<uint32_t>(p)); break;
        case Elem::U64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, at<uint64_t>(p));
            out.append(buf, r.ptr);
            break;
        }
        case Elem::Bool: out += at<uint8_t>(p) ? "True" : "False"; break;
    }
}

// Texts laid end to end: text k is pool[ends[k-1], ends[k]).
struct Texts {
    std::string pool;
    std::vector<size_t> ends;
    void close() { ends.push_back(pool.size()); }
    py::object get(size_t k) const {
        size_t start = k ? ends[k - 1] : 0;
        return eval::ascii_text(pool.data() + start, ends[k] - start);
    }
};

// The detection entries of `n` boxes: from plain arrays in place when all three are, else
// through the objects (element access, list(row), str()).
py::list detection_entries(py::handle rois, py::handle cls, py::handle scores, size_t n) {
    py::list labels(n);
    if (n == 0) return labels;
    py::array a_rois, a_cls, a_scores;
    Elem t_rois, t_cls, t_scores;
    if (plain_array(rois, 2, a_rois, t_rois) && a_rois.shape(1) >= 4 && plain_array(cls, 1, a_cls, t_cls) &&
        plain_array(scores, 1, a_scores, t_scores) && static_cast<size_t>(a_scores.shape(0)) >= n &&
        static_cast<size_t>(a_rois.shape(0)) == n && static_cast<size_t>(a_cls.shape(0)) == n) {
        Texts texts;
        texts.ends.reserve(6 * n);
        {
            const char* r = static_cast<const char*>(a_rois.data());
            const char* c = static_cast<const char*>(a_cls.data());
            const char* s = static_cast<const char*>(a_scores.data());
            const ssize_t r0 = a_rois.strides(0), r1 = a_rois.strides(1), c0 = a_cls.strides(0),
                          s0 = a_scores.strides(0);
            const double f32_upper =
                t_rois == Elem::F32 || t_cls == Elem::F32 || t_scores == Elem::F32 ? float32_exponent_from() : 1e16;
            py::gil_scoped_release release;
            texts.pool.reserve(64 * n);
            for (size_t i = 0; i < n; ++i) {
                const ssize_t k = static_cast<ssize_t>(i);
                append_element(texts.pool, c + k * c0, t_cls, f32_upper), texts.close();
                for (int j = 0; j < 4; ++j)
                    append_element(texts.pool, r + k * r0 + j * r1, t_rois, f32_upper), texts.close();
                append_element(texts.pool, s + k * s0, t_scores, f32_upper), texts.close();
            }
        }
        for (size_t i = 0; i < n; ++i) {
            py::object entry = new_dict();
            set(entry.ptr(), kClass, texts.get(6 * i));
            set(entry.ptr(), kBbox, bbox_entry(texts.get(6 * i + 1), texts.get(6 * i + 2), texts.get(6 * i + 3),
                                               texts.get(6 * i + 4)));
            set(entry.ptr(), kScore, texts.get(6 * i + 5));
            PyList_SET_ITEM(labels.ptr(), static_cast<Py_ssize_t>(i), entry.release().ptr());
        }
        return labels;
    }
    for (size_t i = 0; i < n; ++i) {
        py::object idx = py::int_(i);
        py::object entry = new_dict();
        set(entry.ptr(), kClass, str_of(kit::get_item(cls, idx)));
        PyObject* row = PySequence_List(kit::get_item(rois, idx).ptr());
        if (!row) throw py::error_already_set();
        py::list values = py::reinterpret_steal<py::list>(row);
        py::object v[4];
        for (int j = 0; j < 4; ++j) v[j] = str_of(kit::get_item(values, py::int_(j)));
        set(entry.ptr(), kBbox, bbox_entry(v[0], v[1], v[2], v[3]));
        set(entry.ptr(), kScore, str_of(kit::get_item(scores, idx)));
        PyList_SET_ITEM(labels.ptr(), static_cast<Py_ssize_t>(i), entry.release().ptr());
    }
    return labels;
}

// str() of a number of an annotation row (a float of tolist, usually).
py::object number_text(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) {
        // The interpreter's own repr of a float, which str() gives.
        std::unique_ptr<char, void (*)(void*)> text(
            PyOS_double_to_string(PyFloat_AS_DOUBLE(v.ptr()), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr), PyMem_Free);
        if (!text) throw py::error_already_set();
        return eval::ascii_text(text.get(), std::strlen(text.get()));
    }
    return str_of(v);
}

// str(int(float(v))): the class of an annotation row, truncated toward zero.
py::object class_text(py::handle v) {
    double d;
    if (PyFloat_CheckExact(v.ptr())) {
        d = PyFloat_AS_DOUBLE(v.ptr());
    } else {
        PyObject* f = PyNumber_Float(v.ptr());
        if (!f) throw py::error_already_set();
        d = PyFloat_AsDouble(f);
        Py_DECREF(f);
    }
    const double t = std::trunc(d);
    if (std::isfinite(t) && std::fabs(t) < 9.0e18) {
        std::string s;
        eval::append_int_text(s, static_cast<long long>(t));
        return eval::ascii_text(s.data(), s.size());
    }
    // NaN, the infinities and integers beyond 64 bits: the interpreter's own int().
    PyObject* i = PyLong_FromDouble(d);
    if (!i) throw py::error_already_set();
    return str_of(py::reinterpret_steal<py::object>(i));
}

py::object item(py::handle seq, Py_ssize_t k) {
    if (PyList_CheckExact(seq.ptr())) {
        if (k < PyList_GET_SIZE(seq.ptr())) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq.ptr(), k));
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
    }
    return kit::get_item(seq, py::int_(k));
}

// The ground-truth entries of the first image of `label`, one per row, padding included.
py::list truth_entries(py::handle label) {
    py::object rows = kit::get_item(label, py::int_(0)).attr("tolist")();
    const size_t m = py::len(rows);
    py::list labels(m);
    for (size_t idx = 0; idx < m; ++idx) {
        py::object val = item(rows, static_cast<Py_ssize_t>(idx));
        py::object entry = new_dict();
        std::string index_text;
        eval::append_int_text(index_text, static_cast<long long>(idx));
        set(entry.ptr(), kBboxIndex, eval::ascii_text(index_text.data(), index_text.size()));
        py::object v[4];
        for (int j = 0; j < 4; ++j) v[j] = number_text(item(val, j));
        set(entry.ptr(), kBbox, bbox_entry(v[0], v[1], v[2], v[3]));
        set(entry.ptr(), kClass, class_text(item(val, 4)));
        PyList_SET_ITEM(labels.ptr(), static_cast<Py_ssize_t>(idx), entry.release().ptr());
    }
    return labels;
}

py::object image_entry(py::handle index_text, py::handle labels) {
    py::object entry = new_dict();
    set(entry.ptr(), kIndex, index_text);
    set(entry.ptr(), kLabels, labels);
    return entry;
}

[[noreturn]] void fail_with_exit(const char* line) {
    kit::print({py::str(line)});
    // A failure: the process ends with status 1 unless the application catches it, and
    // standard input stays open.
    kit::exit(py::int_(1));
}

py::object update(const kit::Args& a) {
    py::handle self = a["self"], post_pred = a["post_pred"], label = a["label"], i = a["i"];
    py::object pred_rois = kit::get_item(post_pred, py::str("rois"));
    py::object pred_cls = kit::get_item(post_pred, py::str("class_ids"));
    py::object pred_scores = kit::get_item(post_pred, py::str("scores"));
    const size_t n = py::len(pred_rois);
    if (py::len(pred_cls) != n) fail_with_exit("ERROR ----------------------");

    // Both entries are built whole before either list grows, so that a failure on the way
    // leaves the two lists as they were, still paired image by image.
    py::object index_text = str_of(i);
    py::object detections = image_entry(index_text, detection_entries(pred_rois, pred_cls, pred_scores, n));
    py::object truth = image_entry(index_text, truth_entries(label));
    py::object append_result = self.attr("_result").attr("append");
    py::object append_truth = self.attr("_gt_label").attr("append");
    append_result(detections);
    append_truth(truth);
    return py::none();
}

// ---------------------------------------------------------------------------------------
// The JSON layout of json.dump(obj, f, indent=3)
// ---------------------------------------------------------------------------------------
void append_json_string(std::string& out, PyObject* s) {
    static const char hex[] = "0123456789abcdef";
    auto escape4 = [&](unsigned c) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
    };
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    if (PyUnicode_IS_ASCII(s)) {
        // Most texts need no escape at all: copied whole.
        const char* c = static_cast<const char*>(data);
        Py_ssize_t k = 0;
        while (k < n && c[k] >= 0x20 && c[k] != 0x7F && c[k] != '"' && c[k] != '\\') ++k;
        if (k == n) {
            out += '"';
            out.append(c, static_cast<size_t>(n));
            out += '"';
            return;
        }
    }
    out += '"';
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, k);
        if (c >= 0x20 && c <= 0x7E && c != '\\' && c != '"') {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x10000) {
                    const unsigned v = c - 0x10000;
                    escape4(0xD800 | ((v >> 10) & 0x3FF));
                    escape4(0xDC00 | (v & 0x3FF));
                } else {
                    escape4(c);
                }
        }
    }
    out += '"';
}

constexpr int kMaxDepth = 100;

// False for anything the json module itself must write (or refuse).
bool append_json(std::string& out, PyObject* o, int level, std::vector<PyObject*>& path) {
    if (PyUnicode_CheckExact(o)) {
        append_json_string(out, o);
        return true;
    }
    const bool list = PyList_CheckExact(o), dict = !list && PyDict_CheckExact(o);
    if (!list && !dict) return false;
    const Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyDict_GET_SIZE(o);
    if (n == 0) {
        out += list ? "[]" : "{}";
        return true;
    }
    if (level >= kMaxDepth) return false;
    for (PyObject* p : path)
        if (p == o) return false;  // a cycle: the json module reports it
    path.push_back(o);
    // ",\n" and the indentation of a level, as one run of characters.
    static const std::string breaks = ",\n" + std::string(3 * (kMaxDepth + 1), ' ');
    const char* first_break = breaks.data() + 1;
    const size_t inner = 1 + 3 * static_cast<size_t>(level + 1);
    out += list ? '[' : '{';
    if (list) {
        for (Py_ssize_t k = 0; k < n; ++k) {
            out.append(k ? breaks.data() : first_break, k ? inner + 1 : inner);
            if (!append_json(out, PyList_GET_ITEM(o, k), level + 1, path)) return false;
        }
    } else {
        Py_ssize_t pos = 0, k = 0;
        PyObject *name, *value;
        while (PyDict_Next(o, &pos, &name, &value)) {
            if (!PyUnicode_CheckExact(name)) return false;
            out.append(k ? breaks.data() : first_break, k ? inner + 1 : inner);
            ++k;
            append_json_string(out, name);
            out += ": ";
            if (!append_json(out, value, level + 1, path)) return false;
        }
    }
    out.append(first_break, 1 + 3 * static_cast<size_t>(level));
    out += list ? ']' : '}';
    path.pop_back();
    return true;
}

void close_after_failure(py::handle f) {
    try {
        f.attr("close")();
    } catch (py::error_already_set&) {
        // The failure that brought us here is the one to report.
    }
}

// A write that fails (a full disk, a file-size limit, an entry json refuses) or is killed
// leaves the file that was there, or none: never a partial one.
void write_result_file(const char* name, py::handle self, const char* attr) {
    kit::write_replacing(py::str(name), [&](py::handle file) {
        py::object f = kit::global("open")(file, "w");
        try {
            py::object data = self.attr(attr);
            std::string text;
            text.reserve(1 << 16);
            std::vector<PyObject*> path;
            if (kit::still_own("json") && append_json(text, data.ptr(), 0, path)) {
                // Every character is ASCII: the writer escaped the rest.
                f.attr("write")(eval::ascii_text(text.data(), text.size()));
            } else {
                kit::global("json").attr("dump")(data, f, py::arg("indent") = 3);
            }
        } catch (...) {
            close_after_failure(f);
            throw;
        }
        f.attr("close")();
    });
}

py::object export_files(const kit::Args& a) {
    py::handle self = a["self"];
    write_result_file("evaluation_result.json", self, "_result");
    write_result_file("ground_truth_val.json", self, "_gt_label");
    if (py::len(self.attr("_result")) != py::len(self.attr("_gt_label"))) fail_with_exit("ERROR");
    return py::none();
}
}  // namespace

void add_result_file_methods(kit::ClassBuilder& cls) {
    cls.method("update", {kit::arg("self"), kit::arg("post_pred"), kit::arg("label"), kit::arg("i")}, update);
    cls.method("export", {kit::arg("self")}, export_files);
}

}  // namespace boxwright
