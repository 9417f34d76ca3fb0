// Result-file statistics: PostProcess.calculate_stat_result reads the two result files back,
// matches every detection with the ground-truth box of its image that it overlaps best, and
// averages per-category average precision, precision and recall over the categories.
//
// Files of texts, as export writes them, are parsed and scored here on plain values with the
// interpreter lock released. Anything else (numbers in the files, keys the matching would
// miss, texts float() would read otherwise) is parsed by the json module and scored on the
// Python objects, through the two local box functions, with Python's own errors.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "boxwright/evaluation.h"
#include "core/kit.h"

namespace boxwright {
namespace eval {
Overlap result_iou(const double* a, const double* b, double& out) {
    const double x1 = b[0] > a[0] ? b[0] : a[0], y1 = b[1] > a[1] ? b[1] : a[1];
    const double x2 = b[2] < a[2] ? b[2] : a[2], y2 = b[3] < a[3] ? b[3] : a[3];
    const double w = x2 - x1 + 1, h = y2 - y1 + 1;
    // Boxes that only touch have a width of 0; a NaN width passes on to a NaN IoU.
    if (w <= 0 || h <= 0) return Overlap::None;
    const double inter = w * h;
    const double area_a = (a[2] - a[0] + 1) * (a[3] - a[1] + 1);
    const double area_b = (b[2] - b[0] + 1) * (b[3] - b[1] + 1);
    const double u = area_a + area_b - inter;
    if (u == 0) return Overlap::ZeroUnion;
    out = inter / u;
    return Overlap::Value;
}
}  // namespace eval

namespace {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// The two local box functions, on the objects of the parsed files
// ---------------------------------------------------------------------------------------
// Python's float() of a coordinate: text is parsed, a number converted.
double coordinate(py::handle bbox, const char* key) {
    PyObject* f = PyNumber_Float(kit::get_item(bbox, py::str(key)).ptr());
    if (!f) throw py::error_already_set();
    const double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

py::object calculate_iou(py::handle target, py::handle comparing) {
    const char* keys[4] = {"xmin", "ymin", "xmax", "ymax"};
    double a[4], b[4];
    for (int k = 0; k < 4; ++k) a[k] = coordinate(target, keys[k]);
    for (int k = 0; k < 4; ++k) b[k] = coordinate(comparing, keys[k]);
    double v = 0;
    switch (eval::result_iou(a, b, v)) {
        case eval::Overlap::None: return py::int_(-1);
        case eval::Overlap::ZeroUnion: kit::errors::float_division_by_zero();
        case eval::Overlap::Value: break;
    }
    return py::float_(v);
}

py::object find_most_similar_box(py::handle target_box, py::handle truth_boxes, py::handle threshold) {
    py::object max_iou = py::int_(-1), max_iou_class = py::int_(-1), max_iou_index = py::int_(-1);
    py::set categories;
    const size_t n = py::len(truth_boxes);
    for (size_t idx = 0; idx < n; ++idx) {
        py::object compare_box = truth_boxes[py::int_(idx)];
        py::object cls = compare_box["class"];
        if (!categories.contains(cls)) categories.add(cls);
        int has_box = PySequence_Contains(compare_box.attr("keys")().ptr(), py::str("bbox").ptr());
        if (has_box < 0) throw py::error_already_set();
        if (!has_box) continue;
        py::object iou = calculate_iou(target_box["bbox"], compare_box["bbox"]);
        if (kit::compare(iou, max_iou, Py_GE) && kit::compare(iou, threshold, Py_GE)) {
            max_iou = iou;
            max_iou_class = cls;
            max_iou_index = py::int_(idx);
        }
    }
    return py::make_tuple(max_iou, max_iou_class, max_iou_index, categories);
}

kit::FunctionSpec local_spec(const char* name, std::vector<kit::Param> params) {
    kit::FunctionSpec spec;
    spec.name = name;
    spec.qualname = std::string("PostProcess.calculate_stat_result.<locals>.") + name;
    spec.module = kit::module_name();
    spec.params = std::move(params);
    return spec;
}
}  // namespace

py::tuple make_result_matchers() {
    py::object iou_fn = kit::function(
        local_spec("calculate_iou", {kit::arg("target_coordinates"), kit::arg("comparing_coordinates")}),
        [](const kit::Args& a) -> py::object {
            return calculate_iou(a["target_coordinates"], a["comparing_coordinates"]);
        });
    py::object match_fn = kit::function(
        local_spec("find_most_similar_box",
                   {kit::arg("target_box"), kit::arg("truth_boxes"), kit::arg("IOU_THRESHOLD", py::float_(0.5))}),
        [](const kit::Args& a) -> py::object {
            return find_most_similar_box(a["target_box"], a["truth_boxes"], a["IOU_THRESHOLD"]);
        });
    return py::make_tuple(iou_fn, match_fn);
}

namespace {
// ---------------------------------------------------------------------------------------
// Per-category average precision from the counts of its ten thresholds
// ---------------------------------------------------------------------------------------
constexpr int kThresholds = 10;
constexpr int kRecallPoints = 11;

// numpy.arange(0.4, 0.9, 0.05): the start, then start + i * (second - start).
double iou_threshold(int i) {
    const double t0 = 0.4, t1 = 0.4 + 0.05;
    return i == 0 ? t0 : i == 1 ? t1 : t0 + i * (t1 - t0);
}

// numpy.linspace(0.0, 1.0, 11): j * 0.1, and the end point itself last.
double recall_point(int j) { return j == kRecallPoints - 1 ? 1.0 : j * 0.1; }

struct CategoryValues {
    double ap = 0, precision = 0, recall = 0;
};

// The counts of one category at the ten thresholds.
struct CategoryCounts {
    long long tp[kThresholds], preds[kThresholds], truths[kThresholds];
};

// Its values; the means are NumPy's (the interpreter lock is held).
CategoryValues category_values(const CategoryCounts& counts) {
    const long long *tp = counts.tp, *preds = counts.preds, *truths = counts.truths;
    double prec[kThresholds], rec[kThresholds], envelope[kThresholds];
    for (int i = 0; i < kThresholds; ++i) {
        prec[i] = static_cast<double>(tp[i]) / (static_cast<double>(preds[i]) + 1e-7);
        rec[i] = static_cast<double>(tp[i]) / (static_cast<double>(truths[i]) + 1e-7);
    }
    // The largest precision from each threshold up to the last.
    envelope[kThresholds - 1] = prec[kThresholds - 1];
    for (int i = kThresholds - 2; i >= 0; --i) envelope[i] = std::max(prec[i], envelope[i + 1]);
    // The left insertion point of every recall point in the recalls as they stand (unsorted),
    // each search starting where the previous one ended.
    double at_points[kRecallPoints];
    int lo = 0;
    for (int j = 0; j < kRecallPoints; ++j) {
        const double r = recall_point(j);
        int hi = kThresholds;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (rec[mid] < r) lo = mid + 1;
            else hi = mid;
        }
        at_points[j] = lo < kThresholds ? envelope[lo] : 0.0;
    }
    CategoryValues v;
    v.ap = eval::numpy_sum(at_points, kRecallPoints) / kRecallPoints;
    v.precision = eval::numpy_sum(prec, kThresholds) / kThresholds;
    v.recall = eval::numpy_sum(rec, kThresholds) / kThresholds;
    return v;
}

struct Statistics {
    std::vector<std::string> names;  // the categories, in the order of their first appearance
    std::vector<CategoryCounts> counts;
};

py::object result_of(const std::vector<py::object>& categories, const std::vector<CategoryValues>& values) {
    py::dict maps, precs, recs;
    double sums[3] = {0, 0, 0};
    for (size_t c = 0; c < categories.size(); ++c) {
        maps[categories[c]] = eval::float64(values[c].ap);
        precs[categories[c]] = eval::float64(values[c].precision);
        recs[categories[c]] = eval::float64(values[c].recall);
        sums[0] += values[c].ap, sums[1] += values[c].precision, sums[2] += values[c].recall;
    }
    py::dict value_for_category;
    value_for_category["mAP"] = maps;
    value_for_category["precision"] = precs;
    value_for_category["recall"] = recs;
    // No category at all (a detector that found nothing): averages of 0.0, not a division
    // by zero.
    const double n = static_cast<double>(categories.size());
    auto mean = [&](double s) { return py::float_(categories.empty() ? 0.0 : s / n); };
    return py::make_tuple(mean(sums[0]), mean(sums[1]), mean(sums[2]), value_for_category);
}

bool is_padding_class(const std::string_view& text) { return text == "-1"; }

// ---------------------------------------------------------------------------------------
// A JSON text of arrays, objects and strings only
// ---------------------------------------------------------------------------------------
class Dom {
public:
    enum Kind : uint8_t { Str, Arr, Obj };
    struct Node {
        Kind kind;
        uint32_t first;  // Str: index into strs; Arr, Obj: index into kids
        uint32_t count;  // Arr: items; Obj: members (key and value ids in turn)
    };

    // False when the text is not JSON, or holds a number, a literal, an escape outside ASCII
    // or nesting deeper than plain result files: the json module reads it then.
    bool parse(const char* text, size_t n) {
        p_ = text, end_ = text + n;
        const int64_t r = value(0);
        if (r < 0) return false;
        skip_space();
        root = static_cast<uint32_t>(r);
        return p_ == end_;
    }

    const Node& node(uint32_t id) const { return nodes_[id]; }
    std::string_view text(const Node& n) const { return strs_[n.first]; }
    uint32_t item(const Node& arr, uint32_t k) const { return kids_[arr.first + k]; }
    // The value of the last member named `key` (the one the json module keeps), or null.
    const Node* member(const Node& obj, std::string_view key) const {
        const Node* found = nullptr;
        for (uint32_t k = 0; k < obj.count; ++k) {
            const Node& name = nodes_[kids_[obj.first + 2 * k]];
            if (strs_[name.first] == key) found = &nodes_[kids_[obj.first + 2 * k + 1]];
        }
        return found;
    }
    bool has(const Node& obj, std::string_view key) const { return member(obj, key) != nullptr; }

    uint32_t root = 0;

private:
    static constexpr int kMaxDepth = 64;

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    int64_t add(Kind kind, size_t first, size_t count) {
        if (first > UINT32_MAX || count > UINT32_MAX || nodes_.size() >= UINT32_MAX) return -1;
        nodes_.push_back(Node{kind, static_cast<uint32_t>(first), static_cast<uint32_t>(count)});
        return static_cast<int64_t>(nodes_.size() - 1);
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    int64_t string() {
        ++p_;  // the opening quote
        const char* start = p_;
        while (p_ < end_ && *p_ != '"' && *p_ != '\\') {
            if (static_cast<unsigned char>(*p_) < 0x20) return -1;
            ++p_;
        }
        if (p_ >= end_) return -1;
        if (*p_ == '"') {
            strs_.emplace_back(start, static_cast<size_t>(p_ - start));
            ++p_;
            return add(Str, strs_.size() - 1, 0);
        }
        std::string out(start, static_cast<size_t>(p_ - start));
        while (true) {
            if (p_ >= end_) return -1;
            const char c = *p_++;
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) return -1;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ >= end_) return -1;
            const char e = *p_++;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (end_ - p_ < 4) return -1;
                    int v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hex(p_[k]);
                        if (h < 0) return -1;
                        v = v * 16 + h;
                    }
                    p_ += 4;
                    if (v >= 0x80) return -1;  // texts outside ASCII: left to the json module
                    out += static_cast<char>(v);
                    break;
                }
                default: return -1;
            }
        }
        decoded_.push_back(std::move(out));
        strs_.emplace_back(decoded_.back());
        return add(Str, strs_.size() - 1, 0);
    }

    int64_t value(int depth) {
        skip_space();
        if (p_ >= end_ || depth > kMaxDepth) return -1;
        if (*p_ == '"') return string();
        const bool arr = *p_ == '[';
        if (!arr && *p_ != '{') return -1;
        ++p_;
        const size_t mark = stack_.size();
        skip_space();
        if (p_ < end_ && *p_ == (arr ? ']' : '}')) {
            ++p_;
        } else {
            while (true) {
                if (!arr) {
                    skip_space();
                    if (p_ >= end_ || *p_ != '"') return -1;
                    const int64_t k = string();
                    if (k < 0) return -1;
                    skip_space();
                    if (p_ >= end_ || *p_ != ':') return -1;
                    ++p_;
                    stack_.push_back(static_cast<uint32_t>(k));
                }
                const int64_t v = value(depth + 1);
                if (v < 0) return -1;
                stack_.push_back(static_cast<uint32_t>(v));
                skip_space();
                if (p_ >= end_) return -1;
                if (*p_ == ',') {
                    ++p_;
                    continue;
                }
                if (*p_ != (arr ? ']' : '}')) return -1;
                ++p_;
                break;
            }
        }
        const size_t first = kids_.size(), count = stack_.size() - mark;
        kids_.insert(kids_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
        stack_.resize(mark);
        return add(arr ? Arr : Obj, first, arr ? count : count / 2);
    }

    const char* p_ = nullptr;
    const char* end_ = nullptr;
    std::vector<Node> nodes_;
    std::vector<uint32_t> kids_, stack_;
    std::vector<std::string_view> strs_;
    std::deque<std::string> decoded_;  // stable: strs_ points into it
};

// float() of a text, for the texts str() writes: [sign] digits [. digits] [exponent], inf or
// nan. False for anything else (float() may still read it: spaces, underscores ...).
bool read_float(std::string_view s, double& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) negative = s[0] == '-', s.remove_prefix(1);
    if (s == "inf" || s == "nan") {
        out = s == "inf" ? HUGE_VAL : std::nan("");
        if (negative) out = -out;
        return true;
    }
    size_t k = 0, digits = 0;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k, ++digits;
    if (k < s.size() && s[k] == '.')
        for (++k; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) ++digits;
    if (digits == 0) return false;
    if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
        ++k;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        size_t e = 0;
        while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k, ++e;
        if (e == 0) return false;
    }
    if (k != s.size()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;  // out of range: left to float()
    if (negative) out = -out;
    return true;
}

// ---------------------------------------------------------------------------------------
// The statistics on plain files
// ---------------------------------------------------------------------------------------
enum class BoxState : uint8_t { Missing, Good, Bad };

struct Entry {
    uint32_t cls = 0;
    BoxState box = BoxState::Missing;
    double b[4] = {0, 0, 0, 0};
    // Detections, after matching: a match with a box of their own class, its IoU and position.
    bool own_match = false;
    double iou = 0;
    uint32_t pos = 0;
};

struct Image {
    size_t det_begin, det_end, gt_begin, gt_end;
};

class PlainFiles {
public:
    PlainFiles(const Dom& det, const Dom& gt) : det_(det), gt_(gt) {}

    // False where the files hold anything the Python road must decide.
    bool score(Statistics& out) {
        if (!read()) return false;
        std::vector<uint32_t> order;
        std::vector<char> seen(names_.size(), 0);
        auto add = [&](uint32_t c) {
            if (!seen[c]) seen[c] = 1, order.push_back(c);
        };
        for (const Image& im : images_) {
            for (size_t d = im.det_begin; d < im.det_end; ++d) {
                Entry& e = entries_[d];
                add(e.cls);
                bool matched = false;
                double best = -1;
                uint32_t best_pos = 0, best_cls = 0;
                for (size_t g = im.gt_begin; g < im.gt_end; ++g) {
                    const Entry& t = entries_[g];
                    add(t.cls);
                    if (t.box == BoxState::Missing) continue;
                    if (e.box != BoxState::Good || t.box != BoxState::Good) return false;
                    double v = -1;
                    const eval::Overlap o = eval::result_iou(e.b, t.b, v);
                    if (o == eval::Overlap::ZeroUnion) return false;
                    if (o == eval::Overlap::None) v = -1;
                    if (v >= best && v >= 0.5) {
                        best = v, best_pos = static_cast<uint32_t>(g - im.gt_begin), best_cls = t.cls;
                        matched = true;
                    }
                }
                if (!matched) continue;
                // The matched box's class as str(int(float(text))), against the detection's.
                double c;
                if (!read_float(names_[best_cls], c) || !std::isfinite(c) || std::fabs(c) >= 9.0e18) return false;
                std::string cate;
                eval::append_int_text(cate, static_cast<long long>(std::trunc(c)));
                e.own_match = cate == names_[e.cls];
                e.iou = best, e.pos = best_pos;
            }
        }

        std::vector<uint32_t> categories;
        for (uint32_t c : order)
            if (!is_padding_class(names_[c])) categories.push_back(c);
        // Counts per class id: predictions and truths at every threshold alike, true positives
        // by threshold. A box of an image is claimed once per threshold, by the first detection
        // of its class matched to it in file order.
        const size_t n_cls = names_.size();
        std::vector<long long> preds(n_cls, 0), truths(n_cls, 0), tp(n_cls * kThresholds, 0);
        std::vector<char> claimed;
        for (const Image& im : images_) {
            for (size_t g = im.gt_begin; g < im.gt_end; ++g) ++truths[entries_[g].cls];
            for (size_t d = im.det_begin; d < im.det_end; ++d) ++preds[entries_[d].cls];
            for (int t = 0; t < kThresholds; ++t) {
                const double thr = iou_threshold(t);
                claimed.assign(im.gt_end - im.gt_begin, 0);
                for (size_t d = im.det_begin; d < im.det_end; ++d) {
                    const Entry& e = entries_[d];
                    if (e.own_match && e.iou >= thr && !claimed[e.pos]) {
                        claimed[e.pos] = 1;
                        ++tp[e.cls * kThresholds + t];
                    }
                }
            }
        }
        for (uint32_t c : categories) {
            CategoryCounts counts;
            std::copy(&tp[c * kThresholds], &tp[c * kThresholds] + kThresholds, counts.tp);
            std::fill(counts.preds, counts.preds + kThresholds, preds[c]);
            std::fill(counts.truths, counts.truths + kThresholds, truths[c]);
            out.names.emplace_back(names_[c]);
            out.counts.push_back(counts);
        }
        return true;
    }

private:
    // A "bbox" that the matching would read as four numbers is Good; one it would fail on, Bad.
    static void box_of(const Dom& dom, const Dom::Node& entry, Entry& e) {
        const Dom::Node* bbox = dom.member(entry, "bbox");
        if (!bbox) return;
        e.box = BoxState::Bad;
        if (bbox->kind != Dom::Obj) return;
        const char* keys[4] = {"xmin", "ymin", "xmax", "ymax"};
        for (int k = 0; k < 4; ++k) {
            const Dom::Node* v = dom.member(*bbox, keys[k]);
            if (!v || v->kind != Dom::Str || !read_float(dom.text(*v), e.b[k])) return;
        }
        e.box = BoxState::Good;
    }

    uint32_t class_id(std::string_view text) {
        auto it = ids_.find(text);
        if (it != ids_.end()) return it->second;
        const uint32_t id = static_cast<uint32_t>(names_.size());
        names_.push_back(text);
        ids_.emplace(text, id);
        return id;
    }

    // The entries of an image entry's "labels"; false unless each is an object with a text
    // "class" (and, for detections, none of the keys the matching adds).
    bool entries_of(const Dom& dom, const Dom::Node& image, bool detection) {
        if (image.kind != Dom::Obj) return false;
        const Dom::Node* labels = dom.member(image, "labels");
        if (!labels || labels->kind != Dom::Arr) return false;
        for (uint32_t k = 0; k < labels->count; ++k) {
            const Dom::Node& entry = dom.node(dom.item(*labels, k));
            if (entry.kind != Dom::Obj) return false;
            const Dom::Node* cls = dom.member(entry, "class");
            if (!cls || cls->kind != Dom::Str) return false;
            if (detection && (dom.has(entry, "iou_score") || dom.has(entry, "max_iou_cate") ||
                              dom.has(entry, "max_iou_index_from_truth")))
                return false;
            Entry e;
            e.cls = class_id(dom.text(*cls));
            box_of(dom, entry, e);
            entries_.push_back(e);
        }
        return true;
    }

    bool read() {
        const Dom::Node& det = det_.node(det_.root);
        const Dom::Node& gt = gt_.node(gt_.root);
        if (det.kind != Dom::Arr || gt.kind != Dom::Arr || gt.count < det.count) return false;
        images_.reserve(det.count);
        for (uint32_t k = 0; k < det.count; ++k) {
            Image im;
            im.det_begin = entries_.size();
            if (!entries_of(det_, det_.node(det_.item(det, k)), true)) return false;
            im.det_end = im.gt_begin = entries_.size();
            if (!entries_of(gt_, gt_.node(gt_.item(gt, k)), false)) return false;
            im.gt_end = entries_.size();
            images_.push_back(im);
        }
        return true;
    }

    const Dom& det_;
    const Dom& gt_;
    std::vector<Entry> entries_;
    std::vector<Image> images_;
    std::vector<std::string_view> names_;
    std::unordered_map<std::string_view, uint32_t> ids_;
};

// ---------------------------------------------------------------------------------------
// The statistics on the Python objects of the parsed files
// ---------------------------------------------------------------------------------------
bool not_minus_one(py::handle v) { return kit::compare(v, py::int_(-1), Py_NE); }

py::object text_of_truncated(py::handle cls) {
    PyObject* f = PyNumber_Float(cls.ptr());
    if (!f) throw py::error_already_set();
    PyObject* i = PyLong_FromDouble(PyFloat_AS_DOUBLE(f));
    Py_DECREF(f);
    if (!i) throw py::error_already_set();
    return py::str(py::reinterpret_steal<py::object>(i));
}

void add_category(py::dict& categories, py::handle c) {
    if (PyDict_SetItem(categories.ptr(), c.ptr(), Py_None) < 0) throw py::error_already_set();
}

CategoryValues category_of_objects(py::handle category, py::handle detections, py::handle truths) {
    CategoryCounts counts;
    long long *tp = counts.tp, *preds = counts.preds, *gts = counts.truths;
    py::str labels_key("labels"), class_key("class"), cate_key("max_iou_cate"), iou_key("iou_score"),
        index_key("max_iou_index_from_truth");
    for (int t = 0; t < kThresholds; ++t) {
        py::float_ thr(iou_threshold(t));
        tp[t] = preds[t] = gts[t] = 0;
        const size_t n = py::len(detections);
        for (size_t k = 0; k < n; ++k) {
            py::object d_list = kit::get_item(kit::get_item(detections, py::int_(k)), labels_key);
            py::object g_list = kit::get_item(kit::get_item(truths, py::int_(k)), labels_key);
            for (auto g : py::iter(g_list))
                if (kit::compare(kit::get_item(g, class_key), category, Py_EQ)) ++gts[t];
            py::set claimed;
            for (auto d : py::iter(d_list)) {
                if (kit::compare(kit::get_item(d, class_key), category, Py_EQ)) {
                    const int has = PySequence_Contains(d.ptr(), cate_key.ptr());
                    if (has < 0) throw py::error_already_set();
                    if (has && kit::compare(kit::get_item(d, class_key), kit::get_item(d, cate_key), Py_EQ) &&
                        kit::compare(kit::get_item(d, iou_key), thr, Py_GE)) {
                        py::object index = kit::get_item(d, index_key);
                        if (!claimed.contains(index)) {
                            claimed.add(index);
                            ++tp[t];
                        }
                    }
                }
                if (kit::compare(kit::get_item(d, class_key), category, Py_EQ)) ++preds[t];
            }
        }
    }
    return category_values(counts);
}

py::object statistics_of_objects(py::handle detections, py::handle truths) {
    py::tuple matchers = make_result_matchers();
    py::object find = matchers[1];
    py::str labels_key("labels"), class_key("class");
    py::dict categories;  // a set that keeps the order of first appearance
    const size_t n = py::len(detections);
    for (size_t k = 0; k < n; ++k) {
        py::object det_image = kit::get_item(detections, py::int_(k));
        py::object gt_image = kit::get_item(truths, py::int_(k));
        for (auto entry : py::iter(kit::get_item(det_image, labels_key))) {
            add_category(categories, kit::get_item(entry, class_key));
            std::vector<py::object> found = kit::unpack(find(entry, kit::get_item(gt_image, labels_key)), 4);
            for (auto c : py::iter(found[3])) add_category(categories, c);
            if (not_minus_one(found[0]) && not_minus_one(found[1]) && not_minus_one(found[2])) {
                entry[py::str("iou_score")] = found[0];
                entry[py::str("max_iou_cate")] = text_of_truncated(found[1]);
                entry[py::str("max_iou_index_from_truth")] = found[2];
            }
        }
    }
    std::vector<py::object> kept;
    std::vector<CategoryValues> values;
    for (auto c : categories) {
        // Padding rows are no category: their class would lower every average.
        if (kit::compare(c.first, py::str("-1"), Py_EQ)) continue;
        kept.push_back(py::reinterpret_borrow<py::object>(c.first));
    }
    for (const py::object& c : kept) values.push_back(category_of_objects(c, detections, truths));
    return result_of(kept, values);
}

// ---------------------------------------------------------------------------------------
// Reading the files
// ---------------------------------------------------------------------------------------
struct Source {
    py::object text;    // the file's text, while the json module has not read it
    py::object parsed;  // the json module's reading
    std::unique_ptr<Dom> dom;

    void parse_with_json() {
        if (!parsed) parsed = kit::global("json").attr("loads")(text);
    }
};

Source read_source(const char* name) {
    Source s;
    py::object f = kit::global("open")(name);
    try {
        if (kit::still_own("json")) s.text = f.attr("read")();
        else s.parsed = kit::global("json").attr("load")(f);  // the application's own json
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    f.attr("close")();
    if (!s.text) return s;
    PyObject* t = s.text.ptr();
    bool plain = false;
    if (PyUnicode_CheckExact(t) && PyUnicode_IS_ASCII(t)) {
        auto dom = std::make_unique<Dom>();
        const char* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(t));
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(t));
        {
            py::gil_scoped_release release;  // the text is immutable and held by `s`
            plain = dom->parse(data, n);
        }
        if (plain) s.dom = std::move(dom);
    }
    if (!plain) s.parse_with_json();  // its errors are the ones to report, before the next file opens
    return s;
}

py::object calculate_stat_result(const kit::Args&) {
    Source det = read_source("evaluation_result.json");
    Source gt = read_source("ground_truth_val.json");
    if (det.dom && gt.dom) {
        Statistics stats;
        bool plain;
        {
            py::gil_scoped_release release;
            plain = PlainFiles(*det.dom, *gt.dom).score(stats);
        }
        if (plain) {
            std::vector<py::object> names;
            std::vector<CategoryValues> values;
            for (const std::string& n : stats.names) names.push_back(eval::ascii_text(n.data(), n.size()));
            for (const CategoryCounts& c : stats.counts) values.push_back(category_values(c));
            return result_of(names, values);
        }
    }
    det.parse_with_json();
    gt.parse_with_json();
    return statistics_of_objects(det.parsed, gt.parsed);
}
}  // namespace

void add_result_statistics(kit::ClassBuilder& cls) {
    cls.method("calculate_stat_result", {kit::arg("self")}, calculate_stat_result);
}

}  // namespace boxwright
