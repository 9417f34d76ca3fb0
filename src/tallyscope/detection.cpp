// Detection-set loading: the label file parsed in one pass (five float32 numbers a line),
// corners in float32, one row, crop view and target entry per box.
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "tallyscope/tallyscope.h"

namespace tallyscope {
namespace {

// Columns in the order a box writes them; the class name fills the empty slot.
const std::vector<const char*> kBoxRow = {"img_name", "width_image", "height_image", "xmin",    "ymin",
                                          "width_mbr", "height_mbr", "class",        "class_idx"};
constexpr size_t kFields = 5;

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// [+-]digits[.digits][(e|E)[+-]digits], at least one digit in the mantissa: the spellings
// that std::from_chars reads exactly as Python's float() does. Anything else goes to Python.
bool plain_decimal(std::string_view s) {
    size_t i = 0, n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == n;
}

bool parse_plain(std::string_view s, double& out) {
    if (!plain_decimal(s)) return false;
    if (s[0] == '+') s.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    // Out-of-range spellings give errc::result_out_of_range; Python's float() answers inf
    // or 0 there, so those go to Python too.
    return ec == std::errc() && ptr == s.data() + s.size();
}

// float(field) with Python's grammar (underscores, nan, inf, surrounding white space).
double parse_python(py::handle field) {
    PyObject* f = PyFloat_FromString(field.ptr());
    if (!f) throw py::error_already_set();
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

struct Line {
    size_t number = 0;  // 1-based, as an editor counts
    std::string_view text;  // the line without its newline
    bool ascii = true;
    std::vector<std::string_view> fields;
    std::vector<bool> parsed;  // field read on the plain path
    double values[kFields] = {0, 0, 0, 0, 0};
};

// Splits the text into box lines (a line that is exactly "\n" is no box line), strips
// each and splits it at every single blank; plain ASCII fields are read on the way.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    size_t start = 0, number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool has_newline = end != std::string_view::npos;
        if (!has_newline) end = text.size();
        ++number;
        std::string_view raw = text.substr(start, end - start);
        start = has_newline ? end + 1 : end;
        if (has_newline && raw.empty()) continue;
        Line line;
        line.number = number;
        line.text = raw;
        for (char c : raw)
            if (static_cast<unsigned char>(c) >= 0x80) line.ascii = false;
        if (line.ascii) {
            size_t b = 0, e = raw.size();
            while (b < e && is_ascii_space(raw[b])) ++b;
            while (e > b && is_ascii_space(raw[e - 1])) --e;
            std::string_view body = raw.substr(b, e - b);
            size_t from = 0;
            while (true) {
                size_t blank = body.find(' ', from);
                if (blank == std::string_view::npos) {
                    line.fields.push_back(body.substr(from));
                    break;
                }
                line.fields.push_back(body.substr(from, blank - from));
                from = blank + 1;
            }
            if (line.fields.size() == kFields)
                for (size_t k = 0; k < kFields; ++k) line.parsed.push_back(parse_plain(line.fields[k], line.values[k]));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

[[noreturn]] void bad_field_count(size_t number, size_t count) {
    kit::raise(PyExc_ValueError, "label line " + std::to_string(number) + ": expected 5 numbers separated by single "
                                 "blanks, found " + std::to_string(count) + " field" + (count == 1 ? "" : "s"));
}

// Every box line as five float32 numbers, or an error before any box is used.
std::vector<std::array<float, kFields>> parse_boxes(std::vector<Line>& lines) {
    std::vector<std::array<float, kFields>> rows;
    rows.reserve(lines.size());
    for (Line& line : lines) {
        if (!line.ascii) {
            py::str text(line.text.data(), line.text.size());
            py::list parts = text.attr("strip")().attr("split")(py::str(" "));
            if (parts.size() != kFields) bad_field_count(line.number, parts.size());
            for (size_t k = 0; k < kFields; ++k) line.values[k] = parse_python(parts[k]);
        } else {
            if (line.fields.size() != kFields) bad_field_count(line.number, line.fields.size());
            for (size_t k = 0; k < kFields; ++k)
                if (!line.parsed[k]) line.values[k] = parse_python(py::str(line.fields[k].data(), line.fields[k].size()));
        }
        std::array<float, kFields> row;
        for (size_t k = 0; k < kFields; ++k) row[k] = static_cast<float>(line.values[k]);
        rows.push_back(row);
    }
    return rows;
}

py::str read_text(py::handle path) {
    py::object f = kit::global("open")(path);
    py::object text;
    try {
        text = f.attr("read")();
    } catch (py::error_already_set&) {
        try {
            f.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    f.attr("close")();
    if (!PyUnicode_Check(text.ptr())) kit::raise(PyExc_TypeError, "label file did not read as text");
    return py::reinterpret_steal<py::str>(text.release());
}

// `index` clipped to [0, size]: a box may begin before the image or end beyond it.
py::ssize_t clip(double index, py::ssize_t size) {
    if (!(index > 0)) return 0;
    if (index >= static_cast<double>(size)) return size;
    return static_cast<py::ssize_t>(index);
}

}  // namespace

py::object loader_od(const kit::Args& a) {
    py::handle self = a["self"];
    Intake in = take_in(self, a["image_name"]);
    store_image(self, in, py::list());

    py::str text = read_text(a["label_name"]);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    std::vector<Line> lines;
    {
        py::gil_scoped_release release;
        lines = split_lines(std::string_view(utf8, static_cast<size_t>(size)));
    }
    if (lines.empty()) return py::none();
    const std::vector<std::array<float, kFields>> boxes = parse_boxes(lines);

    // Corners in float32: the half size in normalised units, then times the image side.
    const float fw = static_cast<float>(in.w), fh = static_cast<float>(in.h);
    std::vector<std::array<float, kFields>> corners(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const float c = boxes[i][0], cx = boxes[i][1], cy = boxes[i][2], bw = boxes[i][3], bh = boxes[i][4];
        corners[i] = {(cx - bw / 2.0f) * fw, (cy - bh / 2.0f) * fh, (cx + bw / 2.0f) * fw, (cy + bh / 2.0f) * fh, c};
    }

    TargetSink sink(self, in.basename, kBoxRow);
    py::int_ width_image(in.w), height_image(in.h);
    for (const auto& box : corners) {
        PyObject* cls_raw = PyLong_FromDouble(static_cast<double>(box[4]));  // int(): toward zero
        if (!cls_raw) throw py::error_already_set();
        py::object cls = py::reinterpret_steal<py::object>(cls_raw);
        double r[4];
        py::object corner[4];
        for (int k = 0; k < 4; ++k) {
            corner[k] = kit::round_half_even(static_cast<double>(box[k]));
            r[k] = kit::round_even(static_cast<double>(box[k]));
        }
        py::object width = corner[2] - corner[0], height = corner[3] - corner[1];
        py::tuple key = py::make_tuple(py::slice(clip(r[1], in.h), clip(r[3], in.h), 1),
                                       py::slice(clip(r[0], in.w), clip(r[2], in.w), 1));
        py::object crop = kit::get_item(in.image, key);
        sink.add({in.basename, width_image, height_image, corner[0], corner[1], width, height, py::object(), cls},
                 cls, crop);
    }
    return py::none();
}

}  // namespace tallyscope
